#!/usr/bin/env bash
# Fails when a tracked C/C++ file is not formatted as the committed
# .clang-format says, or when a tracked shell script has a shellcheck finding.
# Run by scripts/test.sh before anything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
# The tracked files; outside a git checkout, the same names found on disk.
tracked() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files "$@"
  else
    local args=() pattern
    for pattern in "$@"; do args+=(-o -path "./$pattern" -o -name "$pattern"); done
    find . \( -path './build*' -o -path ./.git \) -prune -o -type f \( -false "${args[@]}" \) \
      -print | sed 's|^\./||'
  fi
}
mapfile -t sources < <(tracked '*.c' '*.cpp' '*.h' '*.hpp')
if [ ${#sources[@]} -gt 0 ] && ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "clang-format: the files above need 'clang-format -i'" >&2
  status=1
fi
mapfile -t scripts < <(tracked '*.sh' .ci/run)
if [ ${#scripts[@]} -gt 0 ] && ! shellcheck "${scripts[@]}"; then
  echo "shellcheck: findings above" >&2
  status=1
fi
exit "$status"
