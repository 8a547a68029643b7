#!/usr/bin/env bash
# Builds the user guide strictly (any warning, such as a broken link or a page
# missing from the navigation, fails the build) into build/docs/site, then runs
# every code example of README.md and the guide exactly as printed: each page's
# blocks in order in one terminal (one bash process, so a `cd` or a variable
# carries over to the next block), in a fresh HOME and folder, and each page
# twice there, so a second run meets the first one's files.
# Extra arguments go to pytest, e.g. -k lifetime.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m mkdocs build --strict --clean --site-dir build/docs/site
# -rs lists the examples that do not run (those needing a card) with their reasons.
python3 -m pytest tests/docs -rs -q -p no:cacheprovider "$@"
