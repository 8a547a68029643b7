#!/usr/bin/env bash
# Builds the user guide strictly (any warning, such as a broken link or a page
# missing from the navigation, fails the build) into build/docs/site, then runs
# every code example of README.md and the guide exactly as printed.
# Extra arguments go to pytest, e.g. -k lifetime.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m mkdocs build --strict --clean --site-dir build/docs/site
# -rs lists the examples that do not run (those needing a card) with their reasons.
python3 -m pytest tests/docs -rs -q -p no:cacheprovider "$@"
