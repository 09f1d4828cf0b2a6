#!/usr/bin/env bash
# Builds the launcher and runs it on the bundled player backend, which plays
# the music in MUSIC_DIR of server/config.toml (by default the XDG music
# folder, else ~/Music), or the folders chosen in its Preferences page.
#   scripts/run.sh               the folders the settings name
#   scripts/run.sh ~/Other/Music  another folder, for this run only
# A run on another folder leaves the user's own index, data and settings
# alone: it has its own under build/run-folder/ (the index and the data kept
# for the next such run, the settings made anew each time), so the folders
# of the user's settings.toml neither win over the one given nor lose their
# songs from the index.
# On a fresh Debian 12 machine this first installs what it needs.
set -euo pipefail

# $1 as a TOML basic string (backslashes and double quotes escaped); a name
# with a control character (a line break...) has none, and is refused.
toml_string() {
  case $1 in
    *[[:cntrl:]]*)
      echo "run.sh: a folder name with a control character cannot be written to config.toml" >&2
      return 1
      ;;
  esac
  local text=${1//\\/\\\\}
  text=${text//\"/\\\"}
  printf '"%s"' "$text"
}

if [ $# -gt 1 ]; then
  echo "usage: scripts/run.sh [FOLDER]" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  if [ ! -d "$1" ]; then
    echo "run.sh: $1: no such folder" >&2
    exit 1
  fi
  # Before the cd below: a relative name is the caller's.
  music_dir=$(realpath -- "$1")
  music_line="MUSIC_DIR = $(toml_string "$music_dir")"
fi
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES
# The "run" preset of CMakePresets.json: build/ without the tests. Configuring
# puts server/config.toml back into build/server/ as it is.
cmake --preset run >/dev/null
cmake --build --preset run
if [ $# -eq 1 ]; then
  run_dir=$(realpath -- build)/run-folder
  run_lines="INDEX_DIR = $(toml_string "$run_dir/index")
DATA_DIR = $(toml_string "$run_dir/data")
SETTINGS_DIR = $(toml_string "$run_dir/settings")"
  mkdir -p -- "$run_dir"
  # Preferences chosen in an earlier run on another folder are not this one's.
  rm -f -- "$run_dir/settings/settings.toml"
  # The package's settings but for the folders: the build tree's copy.
  grep -v -E '^[[:space:]]*(MUSIC_DIRS?|INDEX_DIR|DATA_DIR|SETTINGS_DIR)[[:space:]]*=' \
    server/config.toml > build/server/config.toml || true
  printf '%s\n%s\n' "$music_line" "$run_lines" >> build/server/config.toml
  echo "Playing $music_dir, with an index, data and settings of its own in $run_dir"
fi
exec build/launcher/tamsel
