#!/usr/bin/env bash
# Checks the toolkit's code, failing on any finding:
#   1. mypy --strict over the toolkit, its tests and the examples (config in pyproject.toml);
#   2. ruff over the toolkit, the Python tests, the examples and the benchmarks;
#   3. the doctests of the toolkit, run against the INSTALLED copy (it carries the
#      compiled placement helper the tree lacks), after checking that copy is the tree's.
# Needs mypy and ruff in this python3 (scripts/bootstrap.sh installs the pinned versions).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in mypy ruff; do
  if ! python3 -m "$tool" --version >/dev/null 2>&1; then
    echo "check_toolkit: $tool is not installed in $(command -v python3) (run scripts/bootstrap.sh)" >&2
    exit 1
  fi
done

# No tool cache goes into the tree.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export MYPY_CACHE_DIR="$scratch/mypy" RUFF_CACHE_DIR="$scratch/ruff"

status=0
echo "== mypy --strict: toolkit, its tests, examples"
python3 -m mypy --no-error-summary || status=1
echo "== ruff: toolkit, Python tests, examples, benchmarks"
python3 -m ruff check --quiet tools/tyvo_tools tests/python examples bench || status=1

echo "== doctests of the installed toolkit"
# From a scratch folder nothing of the tree shadows the installed package; the doctests
# write their own files in temporary folders only.
installed=$(cd "$scratch" && python3 -c "import os, tyvo_tools; print(os.path.dirname(tyvo_tools.__file__))")
# The installed copy must be this tree's, else the doctests check other code than the linters.
stale=$(diff -rq -x __pycache__ -x '*.so' -x '*.pyd' -x '*.dylib' tools/tyvo_tools "$installed" || true)
if [ -n "$stale" ]; then
  echo "check_toolkit: the installed toolkit ($installed) is not this tree's; run scripts/build.sh first:" >&2
  echo "$stale" >&2
  exit 1
fi
(cd "$scratch" && python3 -m pytest -q -p no:cacheprovider --rootdir "$scratch" --doctest-modules \
  --pyargs tyvo_tools) || status=1

if [ "$status" -ne 0 ]; then
  echo "check_toolkit: findings above" >&2
  exit 1
fi
echo "check_toolkit: mypy, ruff and the doctests passed ($(python3 -m mypy --version), ruff $(python3 -m ruff --version | cut -d' ' -f2))"
