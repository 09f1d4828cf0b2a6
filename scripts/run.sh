#!/usr/bin/env bash
# Builds the launcher and runs it on the bundled sample backend.
# On a fresh Debian 12 machine this first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $BUILD_PACKAGES $RUN_PACKAGES
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_BUILD_TESTS=OFF >/dev/null
cmake --build build
exec build/launcher/tamsel
