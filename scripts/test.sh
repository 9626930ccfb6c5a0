#!/usr/bin/env bash
# Sets up, builds the test build (build-test/, with the test hooks, warnings as errors) and runs every suite;
# then builds the unit tests alone with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and
# runs them there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROVALEX_TEST_HOOKS=ON -DTROVALEX_WERROR=ON -DTROVALEX_BUILD_BENCH=ON
cmake --build build-test --parallel "$jobs"
ctest --test-dir build-test --output-on-failure --parallel "$jobs" --timeout 300

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROVALEX_TEST_HOOKS=ON -DTROVALEX_WERROR=ON \
  -DTROVALEX_BUILD_BENCH=OFF -DTROVALEX_SANITIZE=ON
cmake --build build-asan --parallel "$jobs" --target unit_tests
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 300 -L unit
