#!/usr/bin/env bash
# Sets up, builds the test build (build-test/: the program with the test hooks, warnings as errors) and runs
# every suite but the unit tests; then builds the unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/) and runs them there. The unit tests are compiled once, in that build:
# a second plain build of them would prove nothing the sanitized run does not.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROVALEX_TEST_HOOKS=ON -DTROVALEX_WERROR=ON -DTROVALEX_BUILD_BENCH=ON \
  -DTROVALEX_BUILD_UNIT_TESTS=OFF -DTROVALEX_UNITY_BUILD=ON -DTROVALEX_TEST_PROCESSORS="$jobs"
cmake --build build-test --parallel "$jobs"
ctest --test-dir build-test --output-on-failure --parallel "$jobs" --timeout 300

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTROVALEX_TEST_HOOKS=ON -DTROVALEX_WERROR=ON \
  -DTROVALEX_BUILD_BENCH=OFF -DTROVALEX_SANITIZE=ON -DTROVALEX_UNITY_BUILD=ON
cmake --build build-asan --parallel "$jobs" --target unit_tests
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 300 -L unit
