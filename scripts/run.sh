#!/usr/bin/env bash
# Builds the launcher and runs it on the bundled player backend, which plays
# the music in MUSIC_DIR of server/config.toml (by default the XDG music
# folder, else ~/Music).
#   scripts/run.sh               the folder the settings name
#   scripts/run.sh ~/Other/Music  another folder, for this run only
# On a fresh Debian 12 machine this first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES
# The "run" preset of CMakePresets.json: build/ without the tests.
cmake --preset run >/dev/null
cmake --build --preset run
if [ $# -gt 0 ]; then
  music_dir=$(realpath -- "$1")
  case $music_dir in
    *"'"* | *$'\n'*) echo "run.sh: a folder name with ' or a line break cannot be written to config.toml" >&2; exit 1 ;;
  esac
  # The build tree's copy of the settings names the folder given; the next
  # cmake run puts server/config.toml back.
  grep -v '^MUSIC_DIR' server/config.toml > build/server/config.toml
  printf "MUSIC_DIR = '%s'\n" "$music_dir" >> build/server/config.toml
fi
exec build/launcher/tamsel
