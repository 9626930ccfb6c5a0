#!/usr/bin/env bash
# The folders of src/, lowest first. A file may include its own folder and folders of a lower rank, never
# one of its own rank or above: what a lower folder needs of a higher one at run time, the program hands
# down (a struct of functions, a hook) when it starts.
#
#   rank folder      owns                                                        may include
#   0    core        application state, paths, clocks, JSON and UTF-8 helpers,    nothing else
#                    atomic files, the thread pool, child processes
#   1    net         the one HTTP transfer layer on libcurl                       core
#   2    host        the Host interface through which everything reaches the     core, net
#                    window, the web views, dialogs and the tray
#   3    app         the window's own rules: dispatcher, window/close/quit        core, net, host
#                    rules, window state, local files, media server, watchdog,
#                    assets, languages, the program's own commands, start checks
#   4    session     device identity, session store, service requests, refresh,  app and below
#                    sign-in, the opener, the site view
#   5    report      error reports, their sending, statistics                    session and below
#   6    clips       clip jobs, library, editing, previews, link import,         report and below
#                    dialogs and folders, the downloader
#   7    live        the live clipper                                            clips and below
#   7    publish     publishing to the platforms and the site                    clips and below
#   7    update      update checks, downloads, installs, restart                 clips and below
#   8    workspace   workspace, cloud sending, scenes, the AI commands           live, publish, update and below
#   9    platform    the Linux host on GTK and WebKitGTK                         workspace and below
#   10   program     the wiring: the command table's assembly, start-up, what    everything
#                    the program hands down (main.cpp counts as program)
#
# The headers the build generates from config/ (app_config.hpp, pipeline_digest.hpp, update_key.hpp) hold
# constants only and may be included anywhere. A folder that is not in this table fails the check: a new
# folder is placed here first.
#
# Usage: check_layers.sh [src folder]. Prints each include that points up (file:line and the two folders)
# and exits 1 when there is one.
set -euo pipefail

src=${1:-"$(dirname "$0")/../src"}
cd "$src"

declare -A rank=(
  [core]=0 [net]=1 [host]=2 [app]=3 [session]=4 [report]=5 [clips]=6
  [live]=7 [publish]=7 [update]=7 [workspace]=8 [platform]=9 [program]=10
)
declare -A generated=([app_config.hpp]=1 [pipeline_digest.hpp]=1 [update_key.hpp]=1)

faults=0
fail() {
  echo "$1"
  faults=$((faults + 1))
}

while IFS= read -r -d '' file; do
  file=${file#./}
  if [[ $file == */* ]]; then folder=${file%%/*}; else folder=program; fi
  if [[ -z ${rank[$folder]+set} ]]; then
    fail "src/$file: folder '$folder' has no place in the layers (add it to scripts/check_layers.sh)"
    continue
  fi
  line_number=0
  while IFS= read -r line || [[ -n $line ]]; do
    line_number=$((line_number + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ $target != */* ]]; then
      [[ -n ${generated[$target]+set} || -e "$(dirname "$file")/$target" ]] && continue
      fail "src/$file:$line_number: '$target' names no folder and is not a generated header"
      continue
    fi
    to=${target%%/*}
    [[ $to == "$folder" ]] && continue
    if [[ -z ${rank[$to]+set} ]]; then
      fail "src/$file:$line_number: $folder includes '$target' of folder '$to', which has no place in the layers"
    elif ((rank[$to] >= rank[$folder])); then
      fail "src/$file:$line_number: $folder (rank ${rank[$folder]}) includes $to (rank ${rank[$to]}): \"$target\""
    fi
  done <"$file"
done < <(find . -type f -print0 | sort -z)

if ((faults > 0)); then
  echo "$faults include(s) against the layers"
  exit 1
fi
echo "layers: no include points up"
