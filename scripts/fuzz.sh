#!/usr/bin/env bash
# Builds the fuzzing harnesses of tests/fuzz (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs them.
#
#   scripts/fuzz.sh [seconds] [harness...]   a campaign: each harness fuzzes for `seconds` (default 600),
#                                            its corpus kept in build-fuzz/corpus/<harness> between runs
#   scripts/fuzz.sh --smoke [harness...]     every seed of tests/fuzz/corpus, then a few seconds of fuzzing
#                                            (FUZZ_SMOKE_SECONDS, default 4) from a throw-away corpus
#
# FUZZ_JOBS=N runs N harnesses side by side (default 1); FUZZ_BUILD_DIR names the build directory
# (default build-fuzz). A crash, leak, undefined behaviour, an input
# that takes over 1 s or needs over 2 GB fails the run; the input is saved in <build>/artifacts/<harness>/
# and the log in <build>/logs/<harness>.log. A table of executions and coverage per harness is printed
# and kept in <build>/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Line tables would otherwise tie each cached object to one build directory.
export CCACHE_NOHASHDIR=1

mode=campaign
seconds=600
if [ "${1:-}" = "--smoke" ]; then
  mode=smoke
  seconds=${FUZZ_SMOKE_SECONDS:-4}
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCORVANTIS_FUZZ=ON -DCORVANTIS_BUILD_TESTS=OFF >/dev/null
if [ $# -gt 0 ]; then
  harnesses=("$@")
  targets=("${harnesses[@]/#/fuzz_}")
else
  harnesses=()
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    harnesses+=("$name")
  done
  targets=(fuzzers)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/logs" "$build/artifacts"
run_one() {
  local name=$1 mode=$2 seconds=$3 build=$4
  local seeds="tests/fuzz/corpus/$name" dict="tests/fuzz/dict/$name.dict" work
  if [ "$mode" = smoke ]; then
    work=$(mktemp -d)
  else
    work="$build/corpus/$name"
    mkdir -p "$work"
  fi
  mkdir -p "$build/artifacts/$name"
  local args=(-max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$build/artifacts/$name/" -close_fd_mask=1)
  [ -f "$dict" ] && args+=(-dict="$dict")
  local status=0
  # The harness's own writes to standard output are dropped (-close_fd_mask=1); libFuzzer reports on
  # standard error.
  "$build/fuzz/fuzz_$name" "${args[@]}" "$work" "$seeds" >"$build/logs/$name.log" 2>&1 || status=$?
  [ "$mode" = smoke ] && rm -rf "$work"
  local execs cov ft corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$build/logs/$name.log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$build/logs/$name.log" | tail -1 | cut -d' ' -f2)
  corpus=$(grep -oE 'corp: [0-9]+' "$build/logs/$name.log" | tail -1 | cut -d' ' -f2)
  local result=ok
  [ "$status" -ne 0 ] && result="FAILED (exit $status, see $build/logs/$name.log)"
  printf '%-24s %12s %8s %8s %8s %6ss  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$seconds" "$result"
  [ "$status" -eq 0 ]
}
export -f run_one

summary="$build/summary.txt"
printf '%-24s %12s %8s %8s %8s %7s  %s\n' harness executions cov features corpus time result | tee "$summary"
status=0
printf '%s\n' "${harnesses[@]}" |
  xargs -P "${FUZZ_JOBS:-1}" -I{} bash -c 'run_one "$@"' _ {} "$mode" "$seconds" "$build" | tee -a "$summary" || status=$?
if [ "$status" -ne 0 ]; then
  for name in "${harnesses[@]}"; do
    if grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|property violated' "$build/logs/$name.log"; then
      echo "---- $name ----"
      grep -E -A30 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|property violated' "$build/logs/$name.log" | head -60
    fi
  done
  echo "fuzzing found a fault (inputs in $build/artifacts)" >&2
  exit 1
fi
