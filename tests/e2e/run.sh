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
# The X server picks its own free display and tells us which (-displayfd): choosing the number first and
# starting the server after would race with other X servers starting on this machine at the same moment.
# The run's own folder: the X server's display and log, and the crash notes below.
work=$(mktemp -d)
# The X server stamps the input the tests make; as root it runs ahead of a busy machine's load, as a real
# server's input thread does, so that two presses made 300 ms apart reach the page 300 ms apart.
ahead=()
if [[ $(id -u) -eq 0 ]]; then ahead=(nice -n -10); fi
"${ahead[@]}" Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
display=
for _ in $(seq 600); do
  # A whole line: the server writes the number once it listens.
  if read -r display <"$work/display"; then break; fi
  display=
  if ! kill -0 "$xvfb" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$display" ]]; then
  echo "Xvfb did not start:" >&2
  cat "$work/log" >&2
  exit 1
fi
export DISPLAY=":$display"
# The caches every program of the run shares, in the run's own folder rather than each program's home: the
# media framework's plugin registry (made once for the run, as it is once for a user, instead of at every
# start), and the software renderer's compiled shaders (which the page's process may still be writing for a
# while after its program ended, so that a home holding them could not be removed meanwhile).
export GST_REGISTRY="$work/gstreamer-registry.bin" MESA_SHADER_CACHE_DIR="$work/shader-cache"
# The harness notes here each program whose page's process crashed. That process fails now and then on a
# machine without GPU under load, outside our code: Mesa's software GL faults in its GL threads
# (swrast_dri.so, in the compositor's or the video sink's thread) and WebKit stops on assertions of its
# own. A failed run in which the page's process crashed is run once more, saying so.
crashes="$work/crashes"
mkdir "$crashes"
export TROVALEX_E2E_CRASHES="$crashes"
status=0
node --test --test-concurrency=1 --test-force-exit "$@" || status=$?
if ((status != 0)) && [[ -n "$(ls -A "$crashes")" ]]; then
  echo "# the page's process crashed in this failed run: running it once more" >&2
  rm -f "$crashes"/*
  status=0
  node --test --test-concurrency=1 --test-force-exit "$@" || status=$?
fi
for pid in $(pgrep -u "$(id -u)" -f 'at-spi|accessibility\.conf' || true); do
  if { tr "\0" "\n" <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; then
    kill "$pid" 2>/dev/null || true
  fi
done
exit "$status"
