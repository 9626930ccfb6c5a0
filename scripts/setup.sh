#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: missing system packages (apt-get, through sudo
# when not root) and the npm packages of the committed lockfile.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  nlohmann-json3-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev libssl-dev libzip-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libgstreamer1.0-dev
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl
  ffmpeg yt-dlp ca-certificates openssl fonts-liberation2 fonts-noto-cjk fonts-noto-color-emoji fonts-dejavu-core python3-fonttools python3-brotli
  pocketsphinx pocketsphinx-en-us libopencv-dev opencv-data
  minisign zip unzip
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev libx11-dev procps xvfb xauth xdotool webkit2gtk-driver dbus dbus-x11 pocketsphinx-testdata espeak-ng flite opencv-doc)
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then missing+=("$p"); fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "setup: Node.js 20 or newer is needed (found $(node --version))" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: npm is missing (it comes with the nodejs package)" >&2
  exit 1
fi

if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
