#!/usr/bin/env bash
# Runs the end-to-end tests: the test build under Xvfb in a session bus of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" \
  node --test --test-concurrency=1 --test-force-exit tests/e2e/
