#!/usr/bin/env bash
# Builds and runs the native tests of the core (src/wee).
#   run.sh linux     g++ with AddressSanitizer (and its leak checker) and UndefinedBehaviorSanitizer
#   run.sh windows   MinGW-w64 for x86-64 and i686, static, run under Wine
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/native"
mkdir -p "$out"
core=("$root/src/wee/trailer.cc" "$root/src/wee/operations.cc" "$root/src/wee/turns.cc")
tests=("$root/test/native/core_test.cc")
warnings=(-Wall -Wextra -Werror)

linux() {
  # Scratch files go below build/, cleared on each run.
  rm -rf "$out/tmp" && mkdir -p "$out/tmp"
  export TMPDIR="$out/tmp"
  g++ -std=c++17 -g -O1 "${warnings[@]}" -fno-omit-frame-pointer -fsanitize=address,undefined \
    -fno-sanitize-recover=all -D_FILE_OFFSET_BITS=64 -pthread \
    "${core[@]}" "$root/src/wee/file_posix.cc" "${tests[@]}" "$root/test/native/support_posix.cc" \
    -o "$out/core_test"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 "$out/core_test"
}

windows() {
  # Only doctest, never all of /usr/include: glibc's headers break MinGW's.
  mkdir -p "$out/include"
  ln -sfn /usr/include/doctest "$out/include/doctest"
  export WINEPREFIX="$out/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Scratch folders go to the prefix's temporary folder; clear them before and after.
  clear_scratch() {
    [[ -d "$WINEPREFIX/drive_c" ]] || return 0
    find "$WINEPREFIX/drive_c" -maxdepth 6 -type d -name 'signer-native-*' -prune -exec rm -rf {} + 2>/dev/null || true
  }
  clear_scratch
  trap 'wineserver -k 2>/dev/null || true; clear_scratch' EXIT
  local status=0
  local napi_headers
  napi_headers="$(node -p "require('node-api-headers').include_dir" 2>/dev/null || true)"
  for arch in x86_64 i686; do
    # The JavaScript boundary is built and run under Wine by the host tests
    # (npm run test:hosts); here it must at least compile cleanly.
    if [[ -f "$napi_headers/node_api.h" ]]; then
      echo "== the addon's boundary compiles for Windows $arch"
      "$arch-w64-mingw32-g++-posix" -std=c++17 -fsyntax-only "${warnings[@]}" -DNAPI_VERSION=8 \
        -I"$napi_headers" "$root/src/signer.cc" "$root/src/errors.cc" "$root/src/scheduler.cc" "$root/src/batch.cc" || status=1
    fi
    local exe="$out/core_test-$arch.exe"
    # The posix thread model: the core's lines of writers need std::mutex.
    "$arch-w64-mingw32-g++-posix" -std=c++17 -O1 "${warnings[@]}" -static -DDOCTEST_CONFIG_NO_MULTITHREADING \
      -I"$out/include" "${core[@]}" "$root/src/wee/file_win.cc" "${tests[@]}" "$root/test/native/support_win.cc" \
      -o "$exe"
    echo "== Windows $arch under Wine"
    wine "$exe" || status=1
    # Windows has no file-size limit of its own: put one on the Wine process
    # (ignoring SIGXFSZ, so that the write fails instead of the process).
    echo "== Windows $arch under Wine, with a file-size limit"
    local limit=$((64 * 1024 * 1024))
    (trap '' XFSZ; SIGNER_TEST_FSIZE_LIMIT=$limit prlimit --fsize=$limit wine "$exe" --test-case='*cut short*') || status=1
  done
  return $status
}

case "${1:-}" in
  linux) linux ;;
  windows) windows ;;
  *) echo "usage: $0 linux|windows" >&2; exit 2 ;;
esac
