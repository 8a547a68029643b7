#!/usr/bin/env bash
# Fuzzes the bitstream parser alone for SECONDS (default 60); kept for old
# callers of this name: fuzz/run_fuzzers.sh builds and runs every target.
set -euo pipefail
exec "$(dirname "$0")/run_fuzzers.sh" "${1:-60}" bitstream
