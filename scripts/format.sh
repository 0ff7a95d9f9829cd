#!/usr/bin/env bash
# Formats every C++ source of the project with .clang-format, or, with --check, lists the
# files that differ from it and fails. Generated files are left as their generators write them.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-write}
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' \
  | grep -v -x -e 'src/manifest/permission_data.cpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)

if [ "$mode" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if [ "${#bad[@]}" -ne 0 ]; then
    echo "format: these files differ from .clang-format (run scripts/format.sh):"
    printf '  %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" clang-format -i
fi
