#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   1. a plain build and the whole suite,
#   2. the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the serve-mode and volume tests under ThreadSanitizer (the stream slot and the
#      gain control are the objects threads share),
#   4. each fuzz target for a short run (clang's libFuzzer).
# `scripts/test.sh --quick` runs only the first step.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh all

jobs=$(nproc 2>/dev/null || echo 2)

suite() {
  local dir=$1 labels=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs")
  [ -n "$labels" ] && args+=(-L "$labels")
  ctest "${args[@]}"
}

echo "== plain build"
suite build ""
[ "$quick" = 1 ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DORVALCAST_SANITIZE=address,undefined -DORVALCAST_BENCH=OFF

echo "== ThreadSanitizer: serve mode and volume"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# The programs' serve-mode and volume tests, then the unit tests of the shared objects
# (the gain control, the tracker, the stream slot and the rest of the entry command).
suite build-tsan "serve|volume" -DCMAKE_BUILD_TYPE=Debug -DORVALCAST_SANITIZE=thread -DORVALCAST_BENCH=OFF
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(gain|osvol|sender)\.'
unset TSAN_OPTIONS

echo "== fuzz targets (short runs)"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVALCAST_FUZZ=ON \
  -DORVALCAST_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
# A target that crashes, leaks or hits undefined behaviour exits non-zero: the run
# stops there, shows the report and keeps the input that caused it.
artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"
fuzzed=0
for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  echo "-- $name"
  status=0
  "$target" -max_total_time=15 -print_final_stats=0 -artifact_prefix="$artifacts/$name-" "$corpus" \
    >"$corpus.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$corpus.log"
    rm -rf "$corpus" "$corpus.log"
    echo "fuzz target $name failed (exit status $status); the input is in $artifacts/" >&2
    exit 1
  fi
  tail -n 2 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
  fuzzed=$((fuzzed + 1))
done
if [ "$fuzzed" -eq 0 ]; then
  echo "no fuzz target was built" >&2
  exit 1
fi
echo "$fuzzed fuzz targets ran clean"
