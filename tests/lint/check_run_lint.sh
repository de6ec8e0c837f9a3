#!/usr/bin/env bash
# Checks run_lint.sh itself on small trees made here: that it finds scripts by
# extension and by shebang, in a git checkout only the files git knows and
# outside one every file but those in .git, node_modules and build folders,
# that the page's linter (the page's own package.json, config and ESLint)
# covers the page, its tests and bench/page but not the built page, that a
# finding fails it, and that a missing linter skips (77) but fails with
# CI=true.
#
#   check_run_lint.sh
#
# The cases that run a linter need it installed; without one they are left
# out and the run ends as skipped (77), or failed with CI=true.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
runner="$here/run_lint.sh"
bash_path="$(command -v bash)"
work=$(mktemp -d /tmp/lumaxo-lint.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
left_out=()

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the runner on a tree; its output lands in $work/out, its status in $status.
lint() {
  "$bash_path" "$runner" "$@" >"$work/out" 2>&1
  status=$?
}

# expect STATUS WHAT [TEXT_IN_OUTPUT [TEXT_NOT_IN_OUTPUT]]
expect() {
  local want=$1 what=$2 has=${3:-} lacks=${4:-}
  if [ "$status" -ne "$want" ]; then
    fail "$what: status $status, not $want; output:"
    sed 's/^/    /' "$work/out" >&2
  elif [ -n "$has" ] && ! grep -qF -- "$has" "$work/out"; then
    fail "$what: output lacks '$has':"
    sed 's/^/    /' "$work/out" >&2
  elif [ -n "$lacks" ] && grep -qF -- "$lacks" "$work/out"; then
    fail "$what: output names '$lacks':"
    sed 's/^/    /' "$work/out" >&2
  else
    echo "ok: $what"
  fi
}

# A tree with clean files of both languages, and faulty ones where the runner
# must not look.
make_tree() {
  local t=$1
  mkdir -p "$t/scripts" "$t/tools" "$t/node_modules/pkg" "$t/out-of-tree-build"
  cat >"$t/scripts/clean.sh" <<'END'
#!/usr/bin/env bash
echo "$1"
END
  printf 'import sys\n\nprint(sys.argv)\n' >"$t/tools/clean.py"
  touch "$t/out-of-tree-build/CMakeCache.txt"
  for d in node_modules/pkg out-of-tree-build; do
    cat >"$t/$d/faulty.sh" <<'END'
#!/bin/bash
echo $1
END
    printf 'import os\n' >"$t/$d/faulty.py"
  done
  printf '\x89PNG\r\n\x1a\n\0\0\0binary' >"$t/tools/picture.png"
}

# A faulty shell script without extension, known by its shebang, and a faulty
# Python script the same way.
add_faulty() {
  local t=$1
  mkdir -p "$t/.ci"
  cat >"$t/.ci/run" <<'END'
#!/usr/bin/env bash
rm -rf $1/
END
  printf '#!/usr/bin/env python3\nimport os\n' >"$t/tools/driver"
}

have_shellcheck=0
have_flake8=0
have_eslint=0
command -v shellcheck >/dev/null && have_shellcheck=1
if command -v flake8 >/dev/null || python3 -m flake8 --version >/dev/null 2>&1; then
  have_flake8=1
fi
frontend="$(cd "$here/../../frontend" && pwd)"
if command -v npm >/dev/null && [ -x "$frontend/node_modules/.bin/eslint" ]; then
  have_eslint=1
fi

# Outside a git checkout: every file but those in node_modules and build folders.
plain="$work/plain"
make_tree "$plain"
if ((have_shellcheck)); then
  lint shell "$plain"
  expect 0 "shell, plain tree: clean, node_modules and build folder left out" \
    "1 files clean" "faulty.sh"
else
  left_out+=("ShellCheck")
fi
if ((have_flake8)); then
  lint python "$plain"
  expect 0 "python, plain tree: clean, node_modules and build folder left out" \
    "1 files clean" "faulty.py"
else
  left_out+=("flake8")
fi
add_faulty "$plain"
if ((have_shellcheck)); then
  lint shell "$plain"
  expect 1 "shell, plain tree: a finding in a script known by its shebang fails" ".ci/run:2:"
fi
if ((have_flake8)); then
  lint python "$plain"
  expect 1 "python, plain tree: a finding in a script known by its shebang fails" "tools/driver:2:"
fi

# In a git checkout: the files git knows, not the others.
repo="$work/repo"
make_tree "$repo"
git -C "$repo" init -q
git -C "$repo" add scripts tools
add_faulty "$repo"
if ((have_shellcheck)); then
  lint shell "$repo"
  expect 0 "shell, git checkout: a script git does not know is left out" "1 files clean" ".ci/run"
  git -C "$repo" add .ci/run
  lint shell "$repo"
  expect 1 "shell, git checkout: the same script once added fails" ".ci/run:2:"
fi
if ((have_flake8)); then
  lint python "$repo"
  expect 0 "python, git checkout: a script git does not know is left out" "1 files clean" \
    "tools/driver"
  git -C "$repo" add tools/driver
  lint python "$repo"
  expect 1 "python, git checkout: the same script once added fails" "tools/driver:2:"
fi
# A file deleted but still in git's index is passed over.
rm -f "$repo/.ci/run" "$repo/tools/driver"
if ((have_shellcheck)); then
  lint shell "$repo"
  expect 0 "shell, git checkout: a deleted file still in the index is passed over"
fi

# The page: a tree with the page's package.json and ESLint config, its
# node_modules a link to the page's own.
page="$work/page"
make_page_tree() {
  local t=$1
  mkdir -p "$t/frontend/src/store" "$t/frontend/e2e" "$t/frontend/dist" "$t/bench/page"
  cp "$frontend/package.json" "$frontend/eslint.config.js" "$frontend/jsconfig.json" "$t/frontend/"
  ln -s "$frontend/node_modules" "$t/frontend/node_modules"
  cat >"$t/frontend/src/CleanList.vue" <<'END'
<template>
  <ul>
    <li v-for="item in items" :key="item">{{ item }}</li>
  </ul>
</template>

<script>
export default {
  name: 'CleanList',
  props: { items: { type: Array, default: () => [] } },
}
</script>
END
  printf 'export const title = () => document.title\n' >"$t/frontend/src/title.js"
  # The type check (part of the page's lint) needs a module of the store.
  cat >"$t/frontend/src/store/count.js" <<'END'
// @ts-check
/** @param {number[]} values @returns {number} */
export const total = (values) => values.reduce((a, b) => a + b, 0)
END
  printf 'export const home = () => process.env.HOME\n' >"$t/frontend/e2e/home.js"
  printf 'console.log(process.argv, window === undefined)\n' >"$t/bench/page/bench.js"
  # The built page is left out.
  printf 'const unused = 1\n' >"$t/frontend/dist/built.js"
}
if ((have_eslint)); then
  make_page_tree "$page"
  lint page "$page"
  expect 0 "page: clean tree, the built page left out" "lint_page: ESLint: clean" "built.js"
  sed -e 's/ :key="item"//' -e 's/CleanList/FaultyList/' \
    "$page/frontend/src/CleanList.vue" >"$page/frontend/src/FaultyList.vue"
  lint page "$page"
  expect 1 "page: a v-for without a key fails" "vue/require-v-for-key"
  rm "$page/frontend/src/FaultyList.vue"
  printf 'const unused = 1\n' >"$page/bench/page/faulty.js"
  lint page "$page"
  expect 1 "page: an unused variable in bench/page fails" "bench/page/faulty.js"
  rm "$page/bench/page/faulty.js"
  printf '// @ts-check\n/** @type {number} */\nexport const wrong = %s\n' "'text'" \
    >"$page/frontend/src/store/wrong.js"
  lint page "$page"
  expect 1 "page: a type error in the store fails" "store/wrong.js"
else
  left_out+=("ESLint")
fi

# No file of the language at all: the search is taken as broken.
empty="$work/empty"
mkdir -p "$empty"
if ((have_shellcheck)); then
  lint shell "$empty"
  expect 1 "shell: no file found fails" "no shell files found"
fi

# A linter that is not installed: an empty PATH hides both (and python3).
nothing="$work/empty-path"
mkdir -p "$nothing"
for lang in shell python page; do
  env -u CI PATH="$nothing" "$bash_path" "$runner" "$lang" "$plain" >"$work/out" 2>&1
  status=$?
  expect 77 "$lang: missing linter skips" "skipped"
  env PATH="$nothing" CI=true "$bash_path" "$runner" "$lang" "$plain" >"$work/out" 2>&1
  status=$?
  expect 1 "$lang: missing linter with CI=true fails" "CI=true"
done

# Bad arguments.
lint ruby "$plain"
expect 2 "an unknown language is a usage error" "usage"

if ((failures > 0)); then
  echo "$failures checks failed" >&2
  exit 1
fi
if ((${#left_out[@]})); then
  if [ "${CI:-}" = true ]; then
    echo "not installed, and CI=true: ${left_out[*]}" >&2
    exit 1
  fi
  echo "skipped: the cases that run ${left_out[*]} (not installed)"
  exit 77
fi
echo "all checks passed"
