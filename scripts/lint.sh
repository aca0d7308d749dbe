#!/usr/bin/env bash
# The checks that need no build, over the whole tree:
#   - clang-format: every C++ source and header has the layout of .clang-format;
#   - eslint: the page script (site/*.js) and the page tests (tests/web/**/*.mjs), eslint.config.mjs;
#   - tsc: the type check of site/app.js with the types in site/types.d.ts, tsconfig.json.
# The tools: clang-format from Debian (scripts/deps/test.apt), eslint and TypeScript from the
# package.json at the top (npm ci, as scripts/install-deps.sh does).
#   scripts/lint.sh          checks; fails naming what does not pass
#   scripts/lint.sh --fix    first applies clang-format and eslint's own fixes, then checks
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fix=false
case "${1:-}" in
  "") ;;
  --fix) fix=true ;;
  *) echo "usage: scripts/lint.sh [--fix]" >&2; exit 2 ;;
esac
bin="$top/node_modules/.bin"
for tool in "$bin/eslint" "$bin/tsc"; do
  [ -x "$tool" ] || { echo "lint: $tool is missing; run npm ci in $top (scripts/install-deps.sh test)" >&2; exit 1; }
done
command -v clang-format >/dev/null || { echo "lint: clang-format is missing (scripts/install-deps.sh test)" >&2; exit 1; }

# Every C++ file git knows or would add (new files before their first commit too).
cxx() { git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h'; }
jobs=$(nproc)
failed=()

if $fix; then
  cxx | xargs -0 -r -n 16 -P "$jobs" clang-format -i
fi
cxx | xargs -0 -r -n 16 -P "$jobs" clang-format --dry-run -Werror --ferror-limit=1 || failed+=("clang-format (scripts/lint.sh --fix applies it)")

eslint_args=(--cache --cache-location "$top/build/lint/eslint-cache" site tests/web)
$fix && eslint_args=(--fix "${eslint_args[@]}")
"$bin/eslint" "${eslint_args[@]}" || failed+=(eslint)

"$bin/tsc" -p tsconfig.json || failed+=("tsc (site/app.js)")

if [ ${#failed[@]} -gt 0 ]; then
  printf 'lint: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "lint: clang-format, eslint and tsc pass"
