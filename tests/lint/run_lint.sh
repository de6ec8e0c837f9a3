#!/usr/bin/env bash
# Runs one linter over every file of one language in the project:
#
#   run_lint.sh shell  SOURCE_DIR   ShellCheck over each *.sh, *.bash and file
#                                   whose first line is a sh/bash/dash shebang
#   run_lint.sh python SOURCE_DIR   flake8 (configured by SOURCE_DIR/.flake8) over
#                                   each *.py and file with a python shebang
#   run_lint.sh page   SOURCE_DIR   ESLint with the Vue plugin over the page, its
#                                   tests and bench/page: the page's own `npm run
#                                   lint` (frontend/package.json), whose config,
#                                   frontend/eslint.config.js, names the files
#
# For shell and python the files are the ones git knows in SOURCE_DIR, so a
# script is checked from the moment it is added; outside a git checkout, a find
# over the tree that leaves out .git, node_modules, test-artifacts and build
# folders.
#
# Exits 0 when the files are clean, 1 on findings (or when no file is found,
# which means the search itself broke), 77 when the linter is not installed
# (for page: no npm, or no ESLint in frontend/node_modules): CTest reports that
# as skipped. With CI=true a missing linter fails instead, so a CI machine
# without it cannot pass unchecked.
set -uo pipefail
export LC_ALL=C

lang=${1:-}
src=${2:-}
case "$lang" in
  shell) tool=ShellCheck from="the Debian package shellcheck" ;;
  python) tool=flake8 from="the Debian package flake8" ;;
  page) tool=ESLint from="a devDependency of frontend/, which npm ci installs there" ;;
  *) lang="" ;;
esac
if [ -z "$lang" ] || [ ! -d "$src" ]; then
  echo "usage: run_lint.sh shell|python|page SOURCE_DIR" >&2
  exit 2
fi
cd "$src" || exit 2

linter=()
if [ "$lang" = page ]; then
  if command -v npm >/dev/null && [ -x frontend/node_modules/.bin/eslint ]; then
    linter=(npm run --silent lint)
  fi
elif [ "$lang" = shell ]; then
  command -v shellcheck >/dev/null && linter=(shellcheck --format=gcc)
else
  if command -v flake8 >/dev/null; then
    linter=(flake8)
  elif command -v python3 >/dev/null && python3 -m flake8 --version >/dev/null 2>&1; then
    linter=(python3 -m flake8)
  fi
fi
if ((${#linter[@]} == 0)); then
  if [ "${CI:-}" = true ]; then
    echo "lint_$lang: $tool is not installed, and CI=true: failing" \
      "(scripts/setup.sh installs it: $from)" >&2
    exit 1
  fi
  echo "lint_$lang: skipped: $tool is not installed ($from;" \
    "scripts/setup.sh installs it)"
  exit 77
fi

# The page's linter picks its files itself (frontend/eslint.config.js).
if [ "$lang" = page ]; then
  (cd frontend && "${linter[@]}")
  status=$?
  if ((status == 0)); then
    echo "lint_page: $tool: clean"
    exit 0
  fi
  echo "lint_page: $tool found problems (above), or could not run (exit status $status)" >&2
  exit 1
fi

# Every candidate path, one per line, relative to SOURCE_DIR.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files
  else
    # Build folders are told apart by their CMakeCache.txt, whatever their name.
    find . \( -name .git -o -name node_modules -o -name test-artifacts \
      -o \( -type d -exec test -e '{}/CMakeCache.txt' \; \) \) -prune -o -type f -print |
      sed 's|^\./||'
  fi
}

# The first line of a file without an extension of its language, when it is a
# shebang (at most 128 bytes read, so binary files cost nothing).
shebang() {
  head -c 128 -- "$1" 2>/dev/null | tr -d '\0' | head -n 1
}

shell_shebang='^#![[:space:]]*[^[:space:]]*/(env[[:space:]]+)?(sh|bash|dash)([[:space:]]|$)'
python_shebang='^#![[:space:]]*[^[:space:]]*/(env[[:space:]]+)?python[0-9.]*([[:space:]]|$)'
files=()
while IFS= read -r f; do
  # A file deleted from the working tree but still in git's index.
  [ -f "$f" ] || continue
  case "$lang:${f##*/}" in
    shell:*.sh | shell:*.bash | python:*.py) files+=("$f") ;;
    shell:*.* | python:*.*) ;; # another language's file, or data
    shell:*) [[ "$(shebang "$f")" =~ $shell_shebang ]] && files+=("$f") ;;
    python:*) [[ "$(shebang "$f")" =~ $python_shebang ]] && files+=("$f") ;;
  esac
done < <(list_files | sort)

if ((${#files[@]} == 0)); then
  echo "lint_$lang: no $lang files found in $src: the file search is broken" >&2
  exit 1
fi

"${linter[@]}" -- "${files[@]}"
status=$?
if ((status == 0)); then
  echo "lint_$lang: $tool: ${#files[@]} files clean"
  exit 0
fi
echo "lint_$lang: $tool found problems in the files above (exit status $status)" >&2
exit 1
