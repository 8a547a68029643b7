#!/usr/bin/env bash
# Runs the Windows build's tests under wine, each suite in a Windows
# installation made for this run alone (a fresh wine prefix, removed
# afterwards): the C++ suites as built by scripts/build_windows.sh, then the
# Python suite in Windows CPython 3.9 and 3.13 with the built wheel installed.
#
# Both run in an account named "Zoë Lab", so every file the module and the
# tests write lies below a profile or temporary folder with a letter outside
# ASCII and a space, as on many lab PCs. TYVO_SCRATCH_PROFILE=1 tells the tests that this
# profile is a throw-away one they may clear: Windows takes it from the
# account, not from the environment, so it cannot be redirected per test as
# HOME is on POSIX.
set -euo pipefail
cd "$(dirname "$0")/.."

wheel=$(ls dist/tyvo_suite-*-cp39-abi3-win_amd64.whl)
export WINEDEBUG=-all TYVO_SCRATCH_PROFILE=1 LANG=C.UTF-8
prefixes=()
cleanup() {
  for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix scripts/windows/wine_python.sh --stop || true
    rm -rf "$prefix"
  done
}
trap cleanup EXIT

# A fresh prefix; the first start sets it up and leaves a wineserver running.
new_prefix() {
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tyvo-wine-XXXXXX")
  export WINEPREFIX
  prefixes+=("$WINEPREFIX")
  scripts/windows/wine_python.sh 3.13 -c pass
  # Wine 8 makes a new account's profile without AppData\LocalLow, where its
  # certificate revocation check keeps a cache: without the folder that check
  # crashes the process (an HTTPS download with a private CA, in the tests).
  mkdir -p "$WINEPREFIX/drive_c/users/$USER/AppData/LocalLow"
}

scripts/windows/python_env.sh prepare >/dev/null

# Installs the wheel as a user does, with the interpreter's own pip reading the
# wheel's metadata (its tag and requirements), then has pip check every
# installed distribution. The requirements come from the wheels python_env.sh
# installed, not from PyPI: wine has no network to count on. The machine's
# pip settings (PIP_*: Linux paths, extra indexes) are not the user's.
install_as_a_user() {  # VERSION
  local version=$1 wheelhouse pip report
  wheelhouse=$(scripts/windows/wine_python.sh --winpath "$(scripts/windows/python_env.sh wheelhouse "$version")")
  pip=(env $(compgen -e | sed -n 's/^PIP_.*/-u &/p') PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
    scripts/windows/wine_python.sh "$version" -m pip)
  # A copy of the same version from an earlier run would count as installed.
  "${pip[@]}" uninstall --yes --quiet tyvo-suite
  "${pip[@]}" install --quiet --no-warn-script-location --no-index --find-links "$wheelhouse" \
    "$(scripts/windows/wine_python.sh --winpath "$wheel")"
  report=$("${pip[@]}" check 2>&1 | tr -d '\r') || true
  if [[ $report != "No broken requirements found." ]]; then
    echo "pip check in Windows Python $version complains:"$'\n'"$report" >&2
    return 1
  fi
}

# Wine names the account, and its profile folder, after USER at every start.
export USER="Zoë Lab"

echo "== C++ tests under wine"
new_prefix
ctest --test-dir build/windows -j2 --timeout 300 --output-on-failure

status=0
new_prefix
for version in 3.9 3.13; do
  echo "== Python tests in Windows Python $version under wine, profile $(PYTHONIOENCODING=utf-8 scripts/windows/wine_python.sh 3.13 -c "import os; print(os.path.expanduser('~'))")"
  install_as_a_user "$version"
  scripts/windows/wine_python.sh "$version" -m pytest -q -p no:cacheprovider -rs tests/python || status=1
done
exit $status
