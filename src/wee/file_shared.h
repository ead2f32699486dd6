// What the two platform files (file_posix.cc, file_win.cc) share.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "file.h"

namespace wee {

// Calls `call` again for as long as a signal interrupts it (a negative
// result with EINTR). Not for close, whose descriptor is gone either way.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

enum class LockTry { Taken, Busy, Failed };

// The writers' lock, as `wait` says (file.h). tryOnce() -> LockTry;
// pause(milliseconds) sleeps. Busy when the wait ran out.
template <typename TryOnce, typename Pause>
LockTry waitForLock(LockWait wait, TryOnce tryOnce, Pause pause) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kLockWait;
  std::chrono::milliseconds step = kFirstLockPause;
  for (;;) {
    const LockTry tried = tryOnce();
    if (tried != LockTry::Busy || wait == LockWait::Once) return tried;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return LockTry::Busy;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds{1};
    pause(std::min(step, left));
    step = nextLockPause(step);
  }
}

}  // namespace wee
