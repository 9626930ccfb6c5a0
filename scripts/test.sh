#!/usr/bin/env bash
# Sets up, builds the test build (build-test/: the program with the test hooks, warnings as errors) and runs
# every suite but the unit tests; meanwhile builds the unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), then runs them there. The unit tests are compiled once, in that
# build: a second plain build of them would prove nothing the sanitized run does not.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROVALEX_TEST_HOOKS=ON -DTROVALEX_WERROR=ON -DTROVALEX_BUILD_BENCH=ON \
  -DTROVALEX_BUILD_UNIT_TESTS=OFF -DTROVALEX_UNITY_BUILD=ON -DTROVALEX_TEST_PROCESSORS="$jobs"
cmake --build build-test --parallel "$jobs"

# The sanitized build compiles at the lowest priority while the suites run: the suites wait on their programs
# much of the time, and it takes only the processor time they leave, so their loads stay theirs. It runs in a
# session of its own, so that a failed run ends the compilers with it; where the kernel shares the processor
# between sessions first (autogroups), that session is given the lowest priority too, else it would take half.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROVALEX_TEST_HOOKS=ON -DTROVALEX_WERROR=ON \
  -DTROVALEX_BUILD_BENCH=OFF -DTROVALEX_SANITIZE=ON -DTROVALEX_UNITY_BUILD=ON
setsid bash -c 'if [[ -w /proc/self/autogroup ]]; then echo 19 >/proc/self/autogroup; fi
  exec nice -n 19 cmake --build build-asan --parallel "$1" --target unit_tests' _ "$jobs" >build-asan/build.log 2>&1 &
asan_build=$!
trap 'kill -- -"$asan_build" 2>/dev/null || true' EXIT

ctest --test-dir build-test --output-on-failure --parallel "$jobs" --timeout 300

built=0
wait "$asan_build" || built=$?
trap - EXIT
cat build-asan/build.log
if ((built != 0)); then
  echo "the sanitized build failed" >&2
  exit "$built"
fi
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 300 -L unit
