#!/usr/bin/env bash
# Checks that every C++ file of the repository is laid out as .clang-format
# says; with --fix, lays them out so.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
fi
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "format: the files above drift from .clang-format; ./scripts/format.sh --fix lays them out" >&2
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
