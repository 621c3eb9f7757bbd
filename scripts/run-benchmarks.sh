#!/usr/bin/env bash
# Runs every built benchmark program (bench/bench_*, executables only: the
# *_autogen folders beside them are not programs) and prints its figures.
# Exits 1 when a benchmark fails, after running the others.
set -uo pipefail
build=${1:-build}
status=0
found=0
for b in "$build"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  if ! "$b"; then
    echo "!! $(basename "$b") failed"
    status=1
  fi
done
[ "$found" -eq 1 ] || { echo "no benchmark programs in $build/bench"; exit 1; }
exit $status
