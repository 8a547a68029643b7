#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need. Safe to run again:
# packages already present are skipped, so a warm machine pays only the checks.
set -euo pipefail

apt_packages=(
  g++ pkg-config
  libgtest-dev          # C++ unit tests
  libbenchmark-dev      # C++ benchmarks
  nlohmann-json3-dev    # JSON reader
  libcurl4-openssl-dev  # HTTPS client for firmware downloads
  libtbb-dev            # concurrent queue, data-parallel pool
  libusb-1.0-0-dev      # the card driver's USB access on Linux
  umockdev libumockdev-dev  # emulated USB device for the libusb backend's tests
  clang-format          # code style check
  g++-mingw-w64-x86-64-posix wine64  # Windows: objdump for the module's imports, and the tests under wine
  osslsigncode          # checks the PSF's signatures on the Windows interpreters the tests run in
  clang libclang-rt-14-dev  # fuzz targets: clang and its libFuzzer runtime (clang is clang-14 on Debian 12)
)
pip_packages=(
  "cmake>=3.26" ninja "scikit-build-core>=0.10"  # build
  "pytest>=7" "numpy>=1.24"                      # tests and tools
  "tqdm>=4.60" "matplotlib>=3.5" "h5py>=3"       # the toolkit: progress bars, plots, Photon-HDF5
  "tifffile>=2023.7"                             # the toolkit: FLIM images as OME-TIFF
  "scipy>=1.10"                                  # the toolkit: FCS and decay fits
  trustme                                        # test certificate authority for the HTTPS tests
  abi3audit                                      # checks the module keeps to the 3.9 stable ABI
  "mypy==2.4.1"                                  # stubtest checks the stubs; the toolkit's gate type-checks it
  "ruff==0.17.7"                                 # the toolkit's gate: lint and docstring rules
  "types-tqdm==4.70.0.20261201"                  # the toolkit's gate: tqdm's types for mypy
  "mkdocs==1.6.1"                                # builds the user guide (docs/), warnings as errors
  multipletau                                    # third-party FCS correlator, a baseline of bench/fcs_benchmark.py
  "phconvert==0.10.2"                            # Photon-HDF5 reference library: validates the files the tools write
  "phasorpy==0.7"                                # the field's phasor library: cross-checks the toolkit's phasors
  "fretbursts==0.9.2"                            # the field's smFRET analysis: loads the Photon-HDF5 files the tools write
  "ziglang==0.15.2"                              # the Windows cross-compiler: clang, lld and libc++ for the UCRT
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

python3 - "${pip_packages[@]}" <<'PY' || python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${pip_packages[@]}"
import sys
from importlib.metadata import version, PackageNotFoundError
import re
for requirement in sys.argv[1:]:
    name = re.split(r"[<>=!~ ]", requirement, 1)[0]
    try:
        installed = version(name)
    except PackageNotFoundError:
        sys.exit(1)
    # An exact pin must be met exactly: the linters' findings change from version to version.
    pinned = requirement.partition("==")[2]
    if pinned and installed != pinned:
        sys.exit(1)
PY
