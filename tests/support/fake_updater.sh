#!/bin/sh
# Stands in for the updater. Started with the hand-off folder as its only
# argument; QUILLORA_FAKE_UPDATER picks what it answers:
#   ready         writes "ready"
#   result_first  writes a failed "result" and no "ready"
#   silent        writes nothing
#   record        writes "invocation" (arguments and working folder), then "ready"
dir="$1"
case "${QUILLORA_FAKE_UPDATER:-ready}" in
ready)
    : > "$dir/ready.tmp" && mv "$dir/ready.tmp" "$dir/ready"
    ;;
result_first)
    printf 'failed\n' > "$dir/result.tmp" && mv "$dir/result.tmp" "$dir/result"
    ;;
silent)
    ;;
record)
    { printf '%s\n' "$#"; for arg in "$@"; do printf '%s\n' "$arg"; done; pwd; } > "$dir/invocation.tmp"
    mv "$dir/invocation.tmp" "$dir/invocation"
    : > "$dir/ready.tmp" && mv "$dir/ready.tmp" "$dir/ready"
    ;;
esac
exit 0
