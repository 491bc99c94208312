#!/usr/bin/env bash
# Checks the formatting and lint of the files a change touches: the files that
# differ from the merge base with main (on main itself: from the last commit).
#   C++ (.cpp .h .hpp .cc): the changed lines, with clang-format and the
#     nearest .clang-format (the repository's, or desktop/.clang-format);
#   desktop/ui (.js .jsx .mjs): whole files, with Prettier and ESLint (no
#     warnings allowed).
# Prints what is wrong and exits 1; exits 0 when everything is clean.
# Usage: scripts/lint-changed.sh [BASE]   (BASE: a commit to compare with)
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if ! git rev-parse --git-dir > /dev/null 2>&1; then
  echo "lint-changed: not a git checkout; nothing to compare with"
  exit 0
fi

base="${1:-}"
if [[ -z "$base" ]]; then
  branch="$(git rev-parse --abbrev-ref HEAD)"
  main_ref=""
  for ref in main origin/main; do
    if git rev-parse --verify -q "$ref^{commit}" > /dev/null; then main_ref="$ref"; break; fi
  done
  if [[ "$branch" == "main" || -z "$main_ref" ]] || [[ "$(git rev-parse HEAD)" == "$(git rev-parse "$main_ref")" ]]; then
    base="HEAD~1"
  else
    base="$(git merge-base HEAD "$main_ref")"
  fi
fi
if ! git rev-parse --verify -q "$base^{commit}" > /dev/null; then
  echo "lint-changed: no commit $base to compare with; nothing checked"
  exit 0
fi

# Changed files that still exist (added, copied, modified, renamed), and new
# files not yet added.
mapfile -t changed < <({
  git diff --name-only --diff-filter=ACMR "$base" --
  git ls-files --others --exclude-standard
} | sort -u)
echo "lint-changed: ${#changed[@]} file(s) changed since $(git rev-parse --short "$base")"

# Paths clang-format leaves alone (.clang-format-ignore: one path a line).
ignored=()
[[ -f .clang-format-ignore ]] && mapfile -t ignored < <(grep -v '^[[:space:]]*\(#\|$\)' .clang-format-ignore)
is_ignored() {
  local p
  for p in "${ignored[@]}"; do [[ "$1" == "$p" ]] && return 0; done
  return 1
}

failed=0
cxx=()
ui=()
for f in "${changed[@]}"; do
  case "$f" in
    *.cpp | *.h | *.hpp | *.cc) is_ignored "$f" || cxx+=("$f") ;;
    desktop/ui/*.js | desktop/ui/*.jsx | desktop/ui/*.mjs) ui+=("${f#desktop/ui/}") ;;
  esac
done

if ((${#cxx[@]})); then
  if ! command -v git-clang-format > /dev/null || ! command -v clang-format > /dev/null; then
    echo "lint-changed: clang-format is not installed (scripts/apt-packages.txt lists it)"
    failed=1
  else
    out="$(git clang-format --binary "$(command -v clang-format)" --diff "$base" -- "${cxx[@]}" 2>&1)"
    if grep -q '^diff ' <<< "$out"; then
      echo "C++ lines not formatted as .clang-format says (scripts/format.sh, or git clang-format $base):"
      echo "$out"
      failed=1
    else
      echo "clang-format: ${#cxx[@]} C++ file(s) clean"
    fi
  fi
fi

if ((${#ui[@]})); then
  bin="desktop/ui/node_modules/.bin"
  if [[ ! -x "$bin/prettier" || ! -x "$bin/eslint" ]]; then
    echo "lint-changed: Prettier and ESLint are not installed (cd desktop/ui && npm ci)"
    failed=1
  else
    if ! (cd desktop/ui && node_modules/.bin/prettier --check -- "${ui[@]}"); then
      echo "front-end files not formatted as .prettierrc.json says (cd desktop/ui && npx prettier --write FILE)"
      failed=1
    fi
    if ! (cd desktop/ui && node_modules/.bin/eslint --max-warnings 0 -- "${ui[@]}"); then
      echo "front-end lint failed"
      failed=1
    else
      echo "eslint: ${#ui[@]} front-end file(s) clean"
    fi
  fi
fi

((failed)) && { echo "lint-changed: FAILED"; exit 1; }
echo "lint-changed: clean"
