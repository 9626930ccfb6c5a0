#!/usr/bin/env bash
# Runs end-to-end test files (all of them without arguments): the test build under Xvfb, in a session bus of
# its own. What that bus started on demand (the accessibility bus) is ended with it.
set -euo pipefail
cd "$(dirname "$0")/../.."
export NO_AT_BRIDGE=1 GTK_A11Y=none
if [[ "${1:-}" != "--in-session" ]]; then
  if (($# == 0)); then set -- tests/e2e/*.test.mjs; fi
  exec dbus-run-session -- bash "$0" --in-session "$@"
fi
shift
status=0
xvfb-run -a -s "-screen 0 1400x1000x24" node --test --test-concurrency=1 --test-force-exit "$@" || status=$?
for pid in $(pgrep -u "$(id -u)" -f 'at-spi|accessibility\.conf' || true); do
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; then
    kill "$pid" 2>/dev/null || true
  fi
done
exit "$status"
