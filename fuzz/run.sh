#!/usr/bin/env bash
# Builds the libFuzzer target and runs it for a bounded time.
#   run.sh [seconds]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
seconds="${1:-60}"
mkdir -p "$out/corpus"
rm -rf "$out/tmp" && mkdir -p "$out/tmp"
export TMPDIR="$out/tmp"  # the target's scratch file
clang++ -std=c++17 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -D_FILE_OFFSET_BITS=64 \
  "$root/fuzz/operations_fuzz.cc" "$root/src/wee/trailer.cc" "$root/src/wee/operations.cc" "$root/src/wee/turns.cc" \
  "$root/src/wee/file_posix.cc" "$root/test/native/support_posix.cc" -o "$out/operations_fuzz"
# libFuzzer reports every new input; keep that in a log and show the end.
log="$out/fuzz.log"
echo "fuzzing for ${seconds}s (log: $log)"
if ! "$out/operations_fuzz" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "the fuzzer found a failure; the input is in $out/" >&2
  exit 1
fi
tail -n 6 "$log"
