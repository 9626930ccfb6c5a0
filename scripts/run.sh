#!/usr/bin/env bash
# Sets up, builds the program as shipped (build/) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"
exec ./build/src/trovalex-desktop "$@"
