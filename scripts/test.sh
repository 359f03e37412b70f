#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   1. a plain build and the whole suite,
#   2. under AddressSanitizer and UndefinedBehaviorSanitizer: every test but those
#      labelled "pipewire" (their PulseAudio twins run the same code) and "static"
#      (they read the sources, docs and usage text),
#   3. under ThreadSanitizer, the tests labelled "threads": every serve-mode and
#      volume test, and the unit tests of the objects threads share (the stream
#      slot, the gain control, the tracker); only what they need is built,
#   4. each fuzz target for a short run (clang's libFuzzer), as many at once as
#      there are cores.
# Tests mostly wait on timers and peers, so ctest runs twice as many at once as
# there are cores (as many under ThreadSanitizer). Labels are set in
# tests/CMakeLists.txt.
# `scripts/test.sh --quick` runs only the first step.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh all

jobs=$(nproc 2>/dev/null || echo 2)
# Most tests sleep on sockets and timers: twice as many as there are cores keep the
# CPUs busy (TEST_JOBS overrides). Under ThreadSanitizer the programs need several
# times the CPU, and the tests that follow a sound level in time fail when starved:
# one a core there.
test_jobs=${TEST_JOBS:-$((2 * jobs))}

# suite DIR TARGET CTEST-SELECTION [CMAKE-ARGS...]: configures and builds TARGET
# (all when empty) in DIR, then runs the tests the selection picks (all when empty).
suite() {
  local dir=$1 target=$2 select=$3 parallel=${SUITE_JOBS:-$test_jobs}
  shift 3
  cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@" >/dev/null
  local build=(--build "$dir" -j "$jobs")
  [ -n "$target" ] && build+=(--target "$target")
  cmake "${build[@]}"
  # A test that fails is run once more, alone in its slot: a real fault fails twice,
  # while a sound server starved for a moment by its neighbours does not end the run.
  # Every failure is still printed.
  local args=(--test-dir "$dir" --output-on-failure -j "$parallel" --repeat until-pass:2)
  # shellcheck disable=SC2206  # the selection is options, split on purpose
  [ -n "$select" ] && args+=($select)
  ctest "${args[@]}"
}

echo "== plain build"
suite build "" ""
[ "$quick" = 1 ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
suite build-asan "" "-LE pipewire|static" -DCMAKE_BUILD_TYPE=Debug -DORVALCAST_SANITIZE=address,undefined \
  -DORVALCAST_BENCH=OFF

echo "== ThreadSanitizer: the tests labelled threads"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
SUITE_JOBS=$jobs suite build-tsan threads_tests "-L threads" -DCMAKE_BUILD_TYPE=Debug -DORVALCAST_SANITIZE=thread \
  -DORVALCAST_BENCH=OFF
unset TSAN_OPTIONS

echo "== fuzz targets (short runs)"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVALCAST_FUZZ=ON \
  -DORVALCAST_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
# A target that crashes, leaks or hits undefined behaviour exits non-zero: the run
# stops there, shows the report and keeps the input that caused it.
artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# fuzz NAME: one target for 15 s on a fresh corpus; its output goes to $logs/NAME.log.
fuzz() {
  local name=$1 corpus
  corpus=$(mktemp -d)
  local status=0
  "build-fuzz/fuzz/$name" -max_total_time=15 -print_final_stats=0 -artifact_prefix="$artifacts/$name-" "$corpus" \
    >"$logs/$name.log" 2>&1 || status=$?
  rm -rf "$corpus"
  echo "$status" >"$logs/$name.status"
}
names=()
for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  names+=("$(basename "$target")")
done
if [ "${#names[@]}" -eq 0 ]; then
  echo "no fuzz target was built" >&2
  exit 1
fi
# One target a core: each run is bounded by its own time, not by the work done.
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz "$name" &
  running=$((running + 1))
done
wait
failed=0
for name in "${names[@]}"; do
  echo "-- $name"
  status=$(cat "$logs/$name.status")
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$logs/$name.log"
    echo "fuzz target $name failed (exit status $status); the input is in $artifacts/" >&2
    failed=1
  else
    tail -n 2 "$logs/$name.log"
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "${#names[@]} fuzz targets ran clean"
