#!/usr/bin/env bash
# Builds the abi3 wheel (the extension module and the tools package), proves it
# keeps to the Python 3.9 stable ABI, and installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -rf build/wheel
python3 -m pip wheel --no-build-isolation --no-deps -q -w build/wheel .
abi3audit --strict build/wheel/*.whl
python3 -m pip install -q --force-reinstall --no-deps build/wheel/*.whl
python3 -m pip install -q build/wheel/*.whl  # dependencies, if any are missing
