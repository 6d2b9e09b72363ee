#!/usr/bin/env bash
# Runs the fuzz targets of the sanitizer tree (clang) for SECONDS each (default 60), after
# replaying the regression inputs of fuzz/regressions/TARGET/. Seeds come from the repository's
# conformance data (tools/fuzz_seeds.py) and fuzz/seeds/TARGET/; inputs that reach new code are
# kept in build/sanitize/fuzz/corpus/TARGET/ for the next run. A finding is saved as
# build/sanitize/fuzz/findings/TARGET-* and the script fails.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 url_fuzz cookie_fuzz
#   FUZZ_JOBS=3 scripts/fuzz.sh 600            three targets at a time
#   FUZZ_BIN=DIR                               the targets from another folder (a copy, say)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
bin="${FUZZ_BIN:-$root/build/sanitize/fuzz}"
work="$root/build/sanitize/fuzz-run"
[ -d "$bin" ] || { echo "fuzz: no fuzz targets in build/sanitize (configure it with: cmake --preset sanitize)" >&2; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$bin"/*_fuzz; do targets+=("$(basename "$t")"); done
fi

rm -rf "$work/seeds"
python3 tools/fuzz_seeds.py testdata "$work/seeds"
mkdir -p "$work/findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

one() {
  local t=$1 log="$work/$1.log"
  local corpus="$work/corpus/$t"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  for d in "$work/seeds/$t" "$root/fuzz/seeds/$t"; do [ -d "$d" ] && dirs+=("$d"); done
  if [ -d "$root/fuzz/regressions/$t" ] && [ -n "$(ls -A "$root/fuzz/regressions/$t")" ]; then
    if ! "$bin/$t" "$root/fuzz/regressions/$t"/* >"$log" 2>&1; then
      echo "fuzz: $t fails on a regression input (see $log)"; return 1
    fi
  fi
  if "$bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$work/findings/$t-" "${dirs[@]}" >"$log" 2>&1; then
    echo "fuzz: $t ran ${seconds}s: $(grep -a -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') inputs, no finding"
  else
    echo "fuzz: $t found a fault after $(grep -a -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') inputs (see $log):"
    grep -a -m3 -E 'ERROR|runtime error|deadly signal|Test unit written' "$log" || true
    return 1
  fi
}

rc=0
running=0
for t in "${targets[@]}"; do
  if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
    one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$FUZZ_JOBS" ]; then wait -n || rc=1; running=$((running - 1)); fi
  else
    one "$t" || rc=1
  fi
done
while [ "$running" -gt 0 ]; do wait -n || rc=1; running=$((running - 1)); done
exit $rc
