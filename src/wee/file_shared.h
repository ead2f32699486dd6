// What the two platform files (file_posix.cc, file_win.cc) share.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "errno_names.h"
#include "file.h"

namespace wee {

// A call interrupted by a signal is tried again, but not forever: a FUSE
// daemon that answers EINTR to everything, or a storm of signals, would
// otherwise hang the caller (and leave a promise unsettled). Up to
// kInterruptedRetries more tries, none begun once kInterruptedWait has
// passed since the first interruption; then the call fails with EINTR.
constexpr int kInterruptedRetries = 32;
constexpr std::chrono::milliseconds kInterruptedWait{100};

// Calls `call` again while it fails (a negative result) with EINTR, within
// the bounds above. Not for close, whose descriptor is gone either way.
template <typename Call>
auto retryInterrupted(Call call) {
  using Clock = std::chrono::steady_clock;
  auto result = call();
  if (!(result < 0 && errno == EINTR)) return result;
  // The clock is read only once a call was interrupted.
  const Clock::time_point deadline = Clock::now() + kInterruptedWait;
  for (int retries = 0; retries < kInterruptedRetries && Clock::now() < deadline; ++retries) {
    result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
  errno = EINTR;
  return result;
}

// Unsupported: the file system has no such locks (see openFile in file.h).
enum class LockTry { Taken, Busy, Unsupported, Failed };

// The writers' lock, as `wait` says (file.h). tryOnce() -> LockTry;
// pause(milliseconds) sleeps. Busy when the wait ran out.
template <typename TryOnce, typename Pause>
LockTry waitForLock(LockWait wait, TryOnce tryOnce, Pause pause) {
  LockBackoff backoff;
  for (;;) {
    const LockTry tried = tryOnce();
    if (tried != LockTry::Busy || wait == LockWait::Once) return tried;
    std::chrono::milliseconds step{0};
    if (!backoff.next(step)) return LockTry::Busy;
    pause(step);
  }
}

}  // namespace wee
