#!/usr/bin/env bash
# Runs clang-tidy with the repo's .clang-tidy over every translation unit of src/ and tools/, using the
# compile commands of a configured build (build-test/ unless given). Fails on the first finding of any kind:
# the config turns every warning into an error.
#   scripts/tidy.sh [build-dir] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-test}
jobs=${2:-$(nproc)}
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "tidy: no $build/compile_commands.json; configure the build first (scripts/test.sh does)" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
"$runner" -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" -quiet "^$root/(src|tools)/.*\.cpp$"
