#!/usr/bin/env bash
# Formats the whole tree: every tracked C++ file with clang-format (each under
# its nearest .clang-format: desktop/ indents by 2, the rest by 4) and the
# front-end's sources with Prettier. Run once after merging, then commit.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

command -v clang-format > /dev/null || { echo "clang-format is not installed (scripts/apt-packages.txt lists it)"; exit 1; }
# Every tracked C++ file but those .clang-format-ignore lists.
ignore_list="$(mktemp)"
trap 'rm -f "$ignore_list"' EXIT
[[ -f .clang-format-ignore ]] && grep -v '^[[:space:]]*\(#\|$\)' .clang-format-ignore > "$ignore_list" || true
mapfile -t cxx < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' | grep -vxF -f "$ignore_list")
((${#cxx[@]})) && clang-format -i --style=file -- "${cxx[@]}"
echo "clang-format: ${#cxx[@]} C++ file(s)"

if [[ -f desktop/ui/package.json ]]; then
  [[ -x desktop/ui/node_modules/.bin/prettier ]] || (cd desktop/ui && npm ci --no-audit --no-fund --loglevel=error)
  (cd desktop/ui && node_modules/.bin/prettier --write --log-level warn .)
  echo "prettier: desktop/ui"
fi
git status --short
