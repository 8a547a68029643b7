#!/usr/bin/env bash
# Runs the Python test suite under the oldest and the newest Python that the one
# abi3 wheel serves, each a pyenv interpreter, with the given wheel installed.
#
#   scripts/linux_pythons.sh WHEEL [SERIES...]     (SERIES defaults to: 3.9 3.13)
#
# Per series it takes the newest installed pyenv version (3.9.x, 3.13.x), or has
# pyenv build one when none is there; installs the test dependencies that are
# missing or too old; reinstalls the wheel; runs pytest. A warm machine needs no
# network. Fails when any series fails, after running them all.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 WHEEL [SERIES...]" >&2
  exit 2
fi
wheel=$(realpath "$1")
shift
series_list=("$@")
[ ${#series_list[@]} -gt 0 ] || series_list=(3.9 3.13)

repo=$(cd "$(dirname "$0")/.." && pwd)
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}

# What tests/python imports, besides the module and its toolkit. PyTables, under
# phconvert, has for Python 3.9 only builds against numpy 1 that fail to import
# under numpy 2; so 3.9 also runs the suite on numpy 1.
test_requirements=(
  "pytest>=7" "numpy>=1.24" "scipy>=1.10" "tqdm>=4.60" "matplotlib>=3.5" "h5py>=3" "tifffile>=2023.7" trustme
  "phconvert==0.10.2" multipletau
  'numpy<2; python_version < "3.10"'
)

newest_installed() {  # newest pyenv version of a series, e.g. 3.9 -> 3.9.18; empty when none
  local series=$1
  find "$pyenv_root/versions" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null |
    grep -E "^${series//./\\.}\.[0-9]+$" | sort -V | tail -n 1 || true
}

interpreter_for() {
  local series=$1 version
  version=$(newest_installed "$series")
  if [ -z "$version" ]; then
    local pyenv_bin
    pyenv_bin=$(command -v pyenv || echo "$pyenv_root/bin/pyenv")
    echo "== pyenv has no Python $series: building the newest it knows (takes minutes)" >&2
    "$pyenv_bin" install --skip-existing "$series" >&2
    version=$(newest_installed "$series")
    [ -n "$version" ] || { echo "pyenv install $series left no $series.x" >&2; return 1; }
  fi
  echo "$pyenv_root/versions/$version/bin/python3"
}

# Exit 0 when every requirement that applies to this Python is installed at a
# version it allows; pytest brings the packaging library that reads them.
requirements_met() {
  "$1" - "${test_requirements[@]}" <<'PY'
import sys
from importlib.metadata import PackageNotFoundError, version

try:
    from packaging.requirements import Requirement
except ImportError:
    sys.exit(1)

for text in sys.argv[1:]:
    requirement = Requirement(text)
    if requirement.marker is not None and not requirement.marker.evaluate():
        continue
    try:
        installed = version(requirement.name)
    except PackageNotFoundError:
        sys.exit(1)
    if not requirement.specifier.contains(installed, prereleases=True):
        sys.exit(1)
PY
}

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
failed=()
summary=()
for series in "${series_list[@]}"; do
  python=$(interpreter_for "$series")
  echo "== $("$python" --version) ($python)"
  requirements_met "$python" || "$python" -m pip install -q "${test_requirements[@]}"
  # The version number stays the same from build to build, so only a forced reinstall takes the new wheel.
  "$python" -m pip install -q --no-deps --force-reinstall "$wheel"
  start=$SECONDS
  status=0
  (cd "$repo" && "$python" -m pytest -q -p no:cacheprovider tests/python) || status=$?
  summary+=("$series: exit $status in $((SECONDS - start)) s")
  [ "$status" -eq 0 ] || failed+=("$series")
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed on Python ${failed[*]}" >&2
  exit 1
fi
