#!/usr/bin/env bash
# Runs every test: the C++ tests (plain, and under AddressSanitizer +
# UndefinedBehaviorSanitizer), the Python tests against the installed module
# (on the default Python, 3.9 and 3.13) and against a sanitized build of it,
# the Windows wheel's tests under wine, the toolkit's type, lint and doctest gate, and the code-style check.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
./scripts/build.sh

echo "== C++ tests, warnings as errors"
cmake -S . -B build/cpp -G Ninja -DTYVO_BUILD_MODULE=OFF -DTYVO_BUILD_TESTS=ON -DTYVO_BUILD_BENCHMARKS=ON \
  -DTYVO_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTYVO_BUILD_TESTS=ON \
  -DTYVO_SANITIZE=address,undefined -DTYVO_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/asan
# allocator_may_return_null: tests ask for impossible buffers to check the engine copes.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure

echo "== Threaded engine tests under ThreadSanitizer"
# The libusb backend's tests are left out here: their USB emulator (umockdev on
# glib) is not built for the thread checker and trips it in its own threads.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTYVO_BUILD_MODULE=OFF -DTYVO_BUILD_TESTS=ON \
  -DTYVO_SANITIZE=thread -DTYVO_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/tsan
TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1" ctest --test-dir build/tsan --output-on-failure \
  -R 'CardProcess|BufferPool|Simulation|RecordingReadAhead|PendingFile|ResultQueue|PoisonableMutex|IntensityTracing|ZestDriver|ZestCard|CardEngine'

echo "== Python tests"
python3 -m pytest -q -p no:cacheprovider tests/python

echo "== Toolkit: mypy --strict, ruff, and the installed toolkit's doctests"
./scripts/check_toolkit.sh

echo "== Type stubs against the installed module"
./scripts/check_stubs.sh

echo "== User guide: built strictly, every example of it and of the README run as printed"
./scripts/check_docs.sh

echo "== Python tests on the oldest and the newest Python the abi3 wheel serves"
./scripts/linux_pythons.sh build/wheel/*.whl 3.9 3.13

echo "== Python tests on the sanitized module"
# CPython itself is not instrumented, so the sanitizer runtime is preloaded;
# leak checking stays off because the interpreter keeps objects until exit.
# The C++ runtime is preloaded with it: extensions of other packages that the
# toolkit imports (matplotlib's) otherwise load it after the sanitizer and abort.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" PYTHONPATH="$PWD/build/asan" python3 -c \
  "import tyvo_suite, sys; sys.exit(0 if tyvo_suite.__file__.startswith('$PWD/build/asan') else 'wrong module')"
LD_PRELOAD="$preload" PYTHONPATH="$PWD/build/asan" python3 -m pytest -q -p no:cacheprovider tests/python/module
# The toolkit's compiled scan placement of the same build, in place of the installed one: the FLIM tests
# run both placements, the compiled one against the numpy one to the bit.
export TYVO_TOOLS_NATIVE_DIR="$PWD/build/asan"
LD_PRELOAD="$preload" python3 -c "import sys; from tyvo_tools.flim import _native; library = _native.scan_placement(); \
sys.exit(0 if library is not None and str(library.path).startswith('$PWD/build/asan') else 'wrong placement library')"
LD_PRELOAD="$preload" PYTHONPATH="$PWD/build/asan" python3 -m pytest -q -p no:cacheprovider tests/python/toolkit/flim
# Its lag sums likewise: the FCS tests compare the compiled sums, path by path, with numpy's curves.
LD_PRELOAD="$preload" python3 -c "import sys; from tyvo_tools.fcs import _native; library = _native.lag_sums_library(); \
sys.exit(0 if library is not None and str(library.path).startswith('$PWD/build/asan') else 'wrong lag-sums library')"
LD_PRELOAD="$preload" PYTHONPATH="$PWD/build/asan" python3 -m pytest -q -p no:cacheprovider tests/python/toolkit/fcs
unset ASAN_OPTIONS UBSAN_OPTIONS TYVO_TOOLS_NATIVE_DIR

echo "== Fuzzing the readers of untrusted input, 20 s each"
./fuzz/run_fuzzers.sh 20

echo "== Windows wheel (cross-built with zig on the Universal C runtime)"
./scripts/build_windows.sh

echo "== Windows tests under wine: C++ suites, Python suite in Windows Python 3.9 and 3.13"
./scripts/test_windows.sh

echo "== Code style"
git ls-files -co --exclude-standard '*.cc' '*.h' | xargs clang-format --dry-run --Werror
echo "all tests passed"
