#!/usr/bin/env bash
# The main job: builds and installs the module, then two simulated
# acquisitions from recordings the project generates: an intensity trace
# replayed exactly as a live acquisition runs, and a lifetime measurement
# calibrated against a reference (phasors), printing the recovered lifetime
# beside the true one; then a FLIM scan of a 1 ns disk on a 4 ns background,
# calibrated against a reference scan, imaged from the scanner's markers. It
# ends by plotting what the acquisitions wrote (build/plots): the intensity
# trace, the sample's decay histogram and its calibrated phasors on the
# universal semicircle, and the scan's intensity, lifetime map and phasors.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
./scripts/build.sh
python3 examples/demo.py --out build/recordings --plots build/plots
python3 examples/phasor_demo.py --out build/recordings --plots build/plots
python3 examples/flim_demo.py --out build/recordings --plots build/plots
