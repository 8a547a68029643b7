#!/usr/bin/env bash
# Checks the type stubs of tyvo_suite (stubs/tyvo_suite.pyi):
#   1. stubtest compares them with the module installed in this python3
#      (every name, signature, default and positional/keyword rule);
#   2. mypy --strict checks a usage sample (tests/typing/usage.py), so a type
#      too loose or too narrow for the way the module is called fails.
# Needs mypy in this python3 (pip install mypy).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! python3 -c "import mypy.stubtest" 2>/dev/null; then
  echo "check_stubs: mypy is not installed in $(command -v python3) (pip install mypy)" >&2
  exit 1
fi

# The stubs in the tree win over any copy an installed wheel put beside the module.
export MYPYPATH="$PWD/stubs"
# Both tools keep a cache; none goes into the tree. stubtest takes no cache
# setting and writes .mypy_cache into its working folder, so it runs in the scratch one.
MYPY_CACHE_DIR=$(mktemp -d)
export MYPY_CACHE_DIR
trap 'rm -rf "$MYPY_CACHE_DIR"' EXIT

(cd "$MYPY_CACHE_DIR" && python3 -m mypy.stubtest tyvo_suite --allowlist "$MYPYPATH/stubtest_allowlist.txt")
# mypy checks no target older than 3.10; the stubs spell everything the 3.9 way.
python3 -m mypy --strict --python-version 3.10 --no-error-summary tests/typing/usage.py
echo "check_stubs: stubtest and mypy --strict passed ($(python3 -m mypy --version))"
