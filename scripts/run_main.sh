#!/usr/bin/env bash
# The main job: builds and installs the module, generates a recording and
# shows what it holds.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
./scripts/build.sh
python3 -m tyvo_tools.demo --out build/recordings
