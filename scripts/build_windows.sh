#!/usr/bin/env bash
# Builds the Windows wheel from this Linux machine:
#   dist/tyvo_suite-<version>-cp39-abi3-win_amd64.whl
# (the module's .pyd and the toolkit), installable with `pip install` on a
# 64-bit Windows machine with Python 3.9 or later and no compiler. Also builds
# the C++ tests for Windows into build/windows (run them with ctest under
# wine: scripts/test_windows.sh).
#
# The compiler is zig (clang, lld and libc++ with the mingw-w64 headers),
# linking against the Universal C runtime, the C runtime of Windows CPython:
# the module shares stdio, the environment and the math library with the
# interpreter. The dependencies are cross-built from Debian's source packages
# and the Python headers come from the PSF's Windows build; both are cached
# outside the clone (scripts/windows/).
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip show -q ziglang >/dev/null 2>&1 ||
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "ziglang==0.15.2"

prefix=$(scripts/windows/build_dependencies.sh | tail -1)
kit=$(scripts/windows/python_env.sh build-kit | tail -1)

build=build/windows
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/zig-windows-x86_64.cmake \
  -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release \
  -DTYVO_BUILD_MODULE=ON -DTYVO_BUILD_TESTS=ON -DTYVO_WARNINGS_AS_ERRORS=ON \
  -DPython_INCLUDE_DIR="$kit/include" -DPython_SABI_LIBRARY="$kit/libs/python3.lib" >/dev/null
cmake --build "$build"

# The module, and the toolkit's libraries (scan placement, lag sums), may import only the
# stable ABI's python3.dll, the Universal C runtime and Windows' own
# libraries: anything else would be missing on a lab PC (a C++ runtime DLL,
# the old msvcrt, one Python version's DLL).
allowed='^(python3\.dll|api-ms-win-crt-[a-z0-9-]+\.dll|kernel32\.dll|advapi32\.dll|shell32\.dll|ole32\.dll|ws2_32\.dll|crypt32\.dll|bcrypt\.dll|winmm\.dll|secur32\.dll|user32\.dll)$'
for binary in tyvo_suite.pyd tyvo_scan_placement.dll tyvo_lag_sums.dll; do
  imports=$(x86_64-w64-mingw32-objdump -p "$build/$binary" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  unexpected=$(grep -Ev "$allowed" <<<"$imports" || true)
  if [[ -n "$unexpected" ]]; then
    echo "$binary imports libraries a Windows machine may lack: $unexpected" >&2
    exit 1
  fi
done

rm -f dist/tyvo_suite-*-win_amd64.whl
wheel=$(python3 scripts/windows/make_wheel.py "$build/tyvo_suite.pyd" dist | tail -1)
abi3audit --strict "$wheel"
echo "$wheel"
