#!/usr/bin/env bash
# Builds the libFuzzer target and runs it for a bounded time.
#   run.sh [seconds]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
seconds="${1:-60}"
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -D_FILE_OFFSET_BITS=64 \
  "$root/fuzz/operations_fuzz.cc" "$root/src/wee/trailer.cc" "$root/src/wee/operations.cc" \
  "$root/src/wee/file_posix.cc" "$root/test/native/support_posix.cc" -o "$out/operations_fuzz"
"$out/operations_fuzz" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus"
