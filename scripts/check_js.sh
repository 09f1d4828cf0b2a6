#!/usr/bin/env bash
# Fails when ESLint has a finding in the player interface's JavaScript
# (server/web/) or its tests (tests/web/), as eslint.config.js configures it.
# ESLint and its two helpers come from the npm registry at the versions
# package-lock.json pins, installed into node_modules/ by `npm ci`.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# npm comes with some builds of Node.js; Debian ships it as a package of its own.
command -v npm >/dev/null 2>&1 || install_packages $JS_PACKAGES
# The pinned tools, installed again only when the lock file changed.
stamp=node_modules/.installed-from-package-lock.json
if ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
exec node_modules/.bin/eslint --max-warnings 0 server/web tests/web eslint.config.js
