#!/usr/bin/env bash
# Builds the fuzz targets of the readers of untrusted input with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each (or only the
# TARGETs named) for SECONDS over its kept seed corpus; fails if any crashed.
#
#   fuzz/run_fuzzers.sh SECONDS [TARGET...]
#
# Targets: bitstream, intensity_trace, fcs_calculation, reference_file,
# simulation_config, scan_placement, lag_sums (the toolkit's compiled helpers).
# Output goes to $TYVO_FUZZ_OUT (default build/fuzz):
# inputs that crash as <target>-crash-*, which belong in fuzz/corpus/<target>/
# once fixed; new inputs found go to the scratch corpus <out>/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
out=${TYVO_FUZZ_OUT:-build/fuzz}
clangxx=${CLANGXX:-clang++}
jobs=${TYVO_FUZZ_JOBS:-$(nproc)}

# The library sources each target links besides common/, which every target
# takes from one archive, only the objects it needs: a new dependency within
# common/ then needs no change here.
declare -A sources=(
  [bitstream]="zest/driver/bitstream.cc"
  [intensity_trace]="experiments/fcs/intensity_trace_file.cc experiments/fcs/buffered_input.cc experiments/fcs/json_tree_reader.cc"
  [fcs_calculation]="experiments/fcs/fcs_calculation_json.cc experiments/fcs/json_tree_reader.cc"
  [reference_file]="experiments/spectroscopy/phasors.cc"
  [simulation_config]="process/simulation_config.cc"
  [scan_placement]="tools/native/scan_placement.cc"
  [lag_sums]="tools/native/lag_sums.cc tools/native/lag_sums_avx2.cc"
)
# Long enough for the inputs' structure: intensity files must reach past the
# reader's 8 KiB buffer.
declare -A max_len=([bitstream]=4096 [intensity_trace]=16384 [fcs_calculation]=8192 [reference_file]=4096
  [simulation_config]=1024 [scan_placement]=4096 [lag_sums]=8192)
# The intensity reader prints a line for every file without the magic.
declare -A run_options=([intensity_trace]=-close_fd_mask=1)
all_targets=(bitstream intensity_trace fcs_calculation reference_file simulation_config scan_placement lag_sums)

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  if [[ -z ${sources[$target]+set} ]]; then
    echo "unknown fuzz target: $target (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

# Every source is compiled once for all the targets, in parallel; the objects
# carry the coverage counters, libFuzzer's main comes in at link time.
compile_object() {
  mkdir -p "$out/obj/$(dirname "$1")"
  "$clangxx" -std=c++20 -g -O1 -ffp-contract=off -fsanitize=fuzzer-no-link,address,undefined \
    -fno-sanitize-recover=all -I. -c "$1" -o "$out/obj/${1%.cc}.o"
}
export -f compile_object
export out clangxx

object_of() { echo "$out/obj/${1%.cc}.o"; }

echo "== Building fuzz targets (${targets[*]}) into $out"
common_sources=(common/*.cc)
all_sources=("${common_sources[@]}")
# shellcheck disable=SC2206  # the lists are words and patterns
for target in "${targets[@]}"; do all_sources+=("fuzz/${target}_fuzzer.cc" ${sources[$target]}); done
# shellcheck disable=SC2016  # compile_object expands its argument itself
printf '%s\n' "${all_sources[@]}" | sort -u | xargs -P "$jobs" -I{} bash -c 'compile_object "$1"' _ {}

common_objects=()
for source in "${common_sources[@]}"; do common_objects+=("$(object_of "$source")"); done
rm -f "$out/common.a"
ar rcs "$out/common.a" "${common_objects[@]}"
for target in "${targets[@]}"; do
  objects=()
  for source in "fuzz/${target}_fuzzer.cc" ${sources[$target]}; do objects+=("$(object_of "$source")"); done
  "$clangxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" "$out/common.a" -o "$out/${target}_fuzzer"
done

failed=()
for target in "${targets[@]}"; do
  echo "== Fuzzing $target for $seconds s"
  mkdir -p "$out/corpus/$target"
  dictionary=()
  [[ -f fuzz/$target.dict ]] && dictionary=(-dict="fuzz/$target.dict")
  # New inputs go to the scratch corpus (first folder); the kept seeds are only
  # read. An input running 10 s is a hang, not a slow machine.
  # shellcheck disable=SC2086  # the options are separate words
  if ! "$out/${target}_fuzzer" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
    "${dictionary[@]}" ${run_options[$target]:-} -print_final_stats=1 -artifact_prefix="$out/$target-" \
    "$out/corpus/$target" "fuzz/corpus/$target"; then
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $out/)" >&2
  exit 1
fi
echo "fuzz targets passed: ${targets[*]}"
