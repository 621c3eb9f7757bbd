#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in their own build folder and runs each for a set time, a few at a time, at
# low priority. Reports per target: executions, coverage, and every finding
# (crash, hang, memory blow-up, leak or sanitizer report). Exits 1 on a finding.
#
#   scripts/run-fuzzers.sh [-t seconds] [-j parallel] [-T hang-seconds] [-b build-dir] [target...]
#
# Defaults: 600 s per target, 2 at a time, an input running over 60 s is a
# hang (generous: the targets run at the lowest priority on a shared
# machine), build-fuzz, every target.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=2
hang=60
build=build-fuzz
while getopts "t:j:T:b:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    T) hang=$OPTARG ;;
    b) build=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

for tool in clang++; do
  command -v $tool >/dev/null || { echo "$tool is missing (Debian: apt-get install clang libclang-rt-dev)"; exit 2; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DQUILLORA_FUZZ=ON >/dev/null || exit 2
fi
cmake --build "$build" -j "${JOBS:-3}" --target quillora_fuzzers || exit 2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/fuzz/fuzz_*; do
    [ -f "$program" ] && [ -x "$program" ] && targets+=("$(basename "$program" | sed 's/^fuzz_//')")
  done
fi

out="$build/fuzz-results"
mkdir -p "$out"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
# The targets write scratch files: a memory file system keeps each run fast.
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm

run_one() {
  local name=$1
  local corpus="$out/$name/corpus" artifacts="$out/$name/artifacts/"
  mkdir -p "$corpus" "$artifacts"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null
  local dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  nice -n 19 "$build/fuzz/fuzz_$name" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout="$hang" -report_slow_units="$hang" \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=1048576 -print_final_stats=1 \
    -artifact_prefix="$artifacts" >"$out/$name/log" 2>&1
  echo $? >"$out/$name/status"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  rm -rf "$out/$name/artifacts" "$out/$name/status"
  run_one "$name" &
done
wait

failed=0
printf '%-18s %12s %8s %8s  %s\n' target executions cov ft result
for name in "${targets[@]}"; do
  log="$out/$name/log"
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
  findings=$(ls "$out/$name/artifacts" 2>/dev/null | tr '\n' ' ')
  reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log")
  result=ok
  if [ "$(cat "$out/$name/status" 2>/dev/null)" != 0 ] || [ -n "$findings" ] || [ "$reports" -gt 0 ]; then
    result="FINDING $findings(see $log)"
    failed=1
  fi
  printf '%-18s %12s %8s %8s  %s\n' "$name" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $failed
