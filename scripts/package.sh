#!/usr/bin/env bash
# Packs an update: installs a build into a staging tree, marks its executable as a packed install
# ("appimage": a self-contained tree the updater replaces whole), zips the tree, signs the ZIP with minisign
# (the trusted comment names the version) and writes the manifest the updater reads.
#
#   scripts/package.sh --build DIR --key SECRET_KEY --url-base https://download.trovalex.com/desktop
#                      [--out DIR] [--version X.Y.Z] [--program FILE] [--notes TEXT]
#
# --program puts another build of the executable in the tree (the test build's trovalex-desktop-next).
# Out: <out>/trovalex-<version>.zip, its .minisig, and latest.json.
set -euo pipefail
cd "$(dirname "$0")/.."

build="" key="" url_base="" out="" version="" program="" notes=""
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --url-base) url_base="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    *) echo "package: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$build" || -z "$key" || -z "$url_base" ]]; then
  echo "package: --build, --key and --url-base are needed" >&2
  exit 2
fi
[[ -n "$out" ]] || out="$build/package"
[[ -n "$version" ]] || version=$(node -p 'require("./config/app.json").version')
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package: version '$version' is not major.minor.patch" >&2
  exit 2
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage="$out/stage-$version"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/trovalex" >/dev/null
if [[ -n "$program" ]]; then
  install -m 0755 "$program" "$stage/trovalex/trovalex-desktop"
fi

# The marker the program reads its installer kind from.
node - "$stage/trovalex/trovalex-desktop" <<'NODE'
const fs = require('node:fs');
const file = process.argv[2];
const bytes = fs.readFileSync(file);
const tag = Buffer.from('@@TROVALEX-INSTALLER-KIND@@');
const at = bytes.indexOf(tag);
if (at < 0 || bytes.indexOf(tag, at + 1) >= 0) {
  console.error('package: the executable has no single installer marker');
  process.exit(1);
}
const kind = Buffer.from('appimage\0');
kind.copy(bytes, at + tag.length);
fs.writeFileSync(file, bytes);
NODE

zip_name="trovalex-$version.zip"
rm -f "$out/$zip_name" "$out/$zip_name.minisig"
(cd "$stage/trovalex" && zip -q -r -y -X "$out/$zip_name" .)
minisign -S -s "$key" -m "$out/$zip_name" -x "$out/$zip_name.minisig" \
  -t "timestamp:$(date +%s) file:$zip_name version:$version" >/dev/null

signature=$(base64 -w0 "$out/$zip_name.minisig")
VERSION="$version" NOTES="$notes" URL="${url_base%/}/$zip_name" SIGNATURE="$signature" \
  PUB_DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)" node -e '
const e = process.env;
const manifest = {
  version: e.VERSION,
  notes: e.NOTES || null,
  pub_date: e.PUB_DATE,
  platforms: { "linux-x86_64": { url: e.URL, signature: e.SIGNATURE } },
};
process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
' > "$out/latest.json"
rm -rf "$stage"
echo "$out/$zip_name"
