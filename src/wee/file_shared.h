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
// Later: a Once writer is to try again after writer.pause.
// CannotBlock: this wait cannot be ended at its deadline once blocked, so
// it polls instead.
enum class LockTry { Taken, Busy, Unsupported, Failed, Later, CannotBlock };

// The writers' lock, as `writer` says (file.h). tryOnce() -> LockTry, not
// blocking; block(deadline, stopped) -> LockTry blocks in the kernel until
// the lock is taken, the deadline passes or `stopped` is set (Busy), or
// answers CannotBlock at once; pause(milliseconds) sleeps; busySince() is
// the time the wait counts from, asked once the lock is first found busy.
// Busy when the wait ran out.
template <typename TryOnce, typename Block, typename Pause, typename Since>
LockTry waitForLock(Writer& writer, TryOnce tryOnce, Block block, Pause pause, Since busySince) {
  for (;;) {
    const LockTry tried = tryOnce();
    if (tried != LockTry::Busy) return tried;
    std::chrono::milliseconds step{0};
    if (!writer.backoff.next(step, busySince()) || writer.stopped) return LockTry::Busy;
    if (writer.wait == LockWait::Once) {
      writer.pause = step;
      return LockTry::Later;
    }
    const LockTry blocked = block(writer.backoff.deadline(), writer.stopped);
    if (blocked != LockTry::CannotBlock) return blocked;
    pause(step);
  }
}

// The status an open ends with, by how its wait for the lock went.
template <typename Failed>
IoStatus lockStatus(OpenFile& file, LockTry locked, Failed failed) {
  constexpr const char* lockCall = "flock";
  switch (locked) {
    case LockTry::Later: return IoStatus{EAGAIN, lockCall, Later::Pause};
    case LockTry::Busy: return IoStatus{EAGAIN, lockCall};
    case LockTry::Failed: return failed();
    case LockTry::Taken: file.locked = true; return {};
    case LockTry::Unsupported: return {};
    case LockTry::CannotBlock: break;  // never the end of a wait
  }
  return {};
}

// A reader's open (ReadShared): the lock shared, with no turn, so that
// readers never wait for one another; its pauses counted from its own first
// busy try. identify(FileKey&) -> IoStatus tells which file it is, asked
// only when a reader that waits its own way is to try again.
template <typename TryOnce, typename Block, typename Pause, typename Failed, typename Identify>
IoStatus takeSharedLock(OpenFile& file, Writer& reader, TryOnce tryOnce, Block block, Pause pause, Failed failed,
                        Identify identify) {
  const LockTry locked = waitForLock(reader, tryOnce, block, pause, [] { return Clock::now(); });
  if (locked == LockTry::Later) {
    const IoStatus identified = identify(reader.awaited);
    if (identified.failed()) return identified;
    reader.awaitsShared = true;
  }
  return lockStatus(file, locked, failed);
}

// What a writer's open does once it knows which file it has: its turn in
// this process, then the lock (through `tryOnce`, `block` and `pause`, as
// for waitForLock; failed() is the status of a lock that failed). Returns the
// status to fail with, or a success once both are held. `file.turn` is set
// whenever the turn is to be handed on when the file is closed.
template <typename TryOnce, typename Block, typename Pause, typename Failed>
IoStatus takeTurnAndLock(OpenFile& file, Writer& writer, const FileKey& key, TryOnce tryOnce, Block block,
                         Pause pause, Failed failed) {
  if (!writer.turn.take(key, writer.wait)) return IoStatus{EAGAIN, "flock", Later::Turn};
  file.turn = &writer.turn;
  const LockTry locked = waitForLock(writer, tryOnce, block, pause, [&] { return writer.turn.lockBusySince(); });
  if (locked == LockTry::Taken || locked == LockTry::Unsupported) writer.turn.tookLock();
  if (locked == LockTry::Later) {
    file.turn = nullptr;  // kept through the pause
    writer.awaited = key;
    writer.awaitsShared = false;
  }
  return lockStatus(file, locked, failed);
}

}  // namespace wee
