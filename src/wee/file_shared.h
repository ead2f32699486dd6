// What the two platform files (file_posix.cc, file_win.cc) share.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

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

// The writers' lock is waited for the same way on every platform: tried
// without blocking, again and again with growing pauses, for about two
// seconds at most. A blocking wait could hang for good (a caller holding
// the lock itself through another descriptor would deadlock).
constexpr std::chrono::milliseconds kLockWait{2000};

enum class LockTry { Taken, Busy, Failed };

// tryOnce() -> LockTry; pause(milliseconds) sleeps. Busy when the wait ran out.
template <typename TryOnce, typename Pause>
LockTry waitForLock(TryOnce tryOnce, Pause pause) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kLockWait;
  std::chrono::milliseconds step{1};
  for (;;) {
    const LockTry tried = tryOnce();
    if (tried != LockTry::Busy) return tried;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return LockTry::Busy;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds{1};
    pause(std::min(step, left));
    step = std::min(step * 2, std::chrono::milliseconds{50});
  }
}

}  // namespace wee
