#!/usr/bin/env bash
# Builds the tests listed in tests/sanitizers.txt with their sanitizers, one
# build folder per sanitizer set, and runs them. Usage: sanitized-tests.sh [build-prefix]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
list="$root/tests/sanitizers.txt"
prefix=${1:-$root/build-san}
jobs=${JOBS:-$(nproc)}

entries=$(sed -e 's/#.*//' "$list" | awk 'NF == 2 {print $1, $2}')
[ -n "$entries" ] || exit 0

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

for set in $(echo "$entries" | awk '{print $1}' | sort -u); do
  targets=$(echo "$entries" | awk -v s="$set" '$1 == s {print $2}')
  dir="$prefix-${set//,/-}"
  echo "== sanitizers $set: $(echo $targets)"
  cmake -S "$root" -B "$dir" -G Ninja -DQUILLORA_SANITIZE="$set" >/dev/null
  cmake --build "$dir" -j "$jobs" --target $targets
  pattern="^($(echo $targets | tr ' ' '|'))\$"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R "$pattern"
done
