// The file access the operations need, one implementation per platform
// (file_posix.cc, file_win.cc). Every step reports the C library's errno and
// the name of the call that failed; nothing here throws.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wee {

struct IoStatus {
  int error = 0;                  // errno value; 0 when the step succeeded
  const char* syscall = nullptr;  // the call that failed, as Node names it
  bool lockBusy = false;          // EAGAIN from openFile: another holds the writers' lock
  bool failed() const { return error != 0; }
};

// The writers' lock is waited for the same way everywhere: tried without
// blocking, again and again with growing pauses (kFirstLockPause, doubling
// up to kLongestLockPause), for about kLockWait at most. A blocking wait
// could hang for good (a caller holding the lock itself through another
// descriptor would deadlock).
constexpr std::chrono::milliseconds kLockWait{2000};
constexpr std::chrono::milliseconds kFirstLockPause{1};
constexpr std::chrono::milliseconds kLongestLockPause{50};

// The pauses of one wait, for whoever sleeps them: a thread of its own, or
// the promise path's timer.
class LockBackoff {
 public:
  // After a try that found the lock busy: the pause before the next try,
  // or false once the wait, counted from the first busy try, is over.
  bool next(std::chrono::milliseconds& pause) {
    const Clock::time_point now = Clock::now();
    if (step_.count() == 0) {
      deadline_ = now + kLockWait;
      step_ = kFirstLockPause;
    } else {
      step_ = std::min(step_ * 2, kLongestLockPause);
    }
    if (now >= deadline_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
    pause = std::min(step_, left + std::chrono::milliseconds{1});
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline_{};
  std::chrono::milliseconds step_{0};
};

enum class LockWait {
  Patient,  // pauses on this thread between tries, for up to kLockWait
  Once,     // one try: a busy lock fails at once, its caller waits its own way
};

enum class OpenMode {
  Read,             // reading only; the file must exist
  ReadWrite,        // reading and writing; the file must exist
  // Reading and writing, appendAtEnd to grow the file; the file must exist.
  // (On Linux and macOS the descriptor is opened O_APPEND; writeAt turns
  // that off before its first write, one fcntl, since Linux would append a
  // positioned write too.)
  Append,
  // Reading only, holding the writers' lock shared: no writer of this
  // library is halfway through its write while the file is open, and
  // readers do not keep one another out.
  ReadShared,
};

// An open regular file and its length, measured once when it was opened.
// Closed by closeFile, or quietly on destruction on every other path.
struct OpenFile {
  int descriptor = -1;
  std::int64_t size = 0;
  bool locked = false;  // holds the writers' lock
  // Opened O_APPEND and not yet turned back (see OpenMode::Append); a
  // detail of the descriptor, which writeAt changes through a const file.
  mutable bool appending = false;

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

// Opens `path` (UTF-8) and measures it. Never truncates, never blocks on a
// FIFO, and refuses anything but a regular file: a directory with EISDIR,
// other kinds with EINVAL.
//
// The writing modes also take the writers' lock before measuring, so that
// the length and everything read after it hold until the file is closed:
// an exclusive advisory lock that belongs to the open file (flock; on
// Windows LockFileEx on one byte at kWriterLockOffset, far past any real
// file's end, so programs that take no lock are never blocked). It is
// waited for as `wait` says; while another still holds it, the open fails
// with EAGAIN, syscall "flock" and lockBusy. Closing releases it. A file
// system that has no such locks (flock answers ENOLCK, ENOTSUP, ENOSYS or
// EINVAL; LockFileEx ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION) leaves
// the file open without it (`locked` false): the lock only orders this
// library's callers. ReadShared takes the same lock shared (LOCK_SH; a
// shared LockFileEx), waited for alike.
//
// Every step but the close is tried again when interrupted (EINTR), a
// bounded number of times (file_shared.h), then fails with EINTR.
IoStatus openFile(const char* path, OpenMode mode, OpenFile& file, LockWait wait = LockWait::Patient);

// Reads or writes exactly `length` bytes at `offset`, or fails. A read that
// meets the end of the file early fails with EIO.
IoStatus readAt(const OpenFile& file, std::int64_t offset, std::uint8_t* buffer, std::size_t length);
IoStatus writeAt(const OpenFile& file, std::int64_t offset, const std::uint8_t* buffer, std::size_t length);

// Writes `length` bytes at the end of an Append file, wherever the end is
// when each write lands: a program that grew the file meanwhile keeps its
// bytes, and ours go after them (O_APPEND; on Windows WriteFile at
// FILE_WRITE_TO_END_OF_FILE, as FILE_APPEND_DATA does). `appended` counts
// the bytes written, also when it fails part-way.
IoStatus appendAtEnd(const OpenFile& file, const std::uint8_t* buffer, std::size_t length, std::size_t& appended);

// The file's length now (fstat), which another program may have changed
// since the open measured it.
IoStatus measureSize(const OpenFile& file, std::int64_t& size);

IoStatus truncateTo(const OpenFile& file, std::int64_t size);

// Returns once the file's data written so far is on stable storage.
IoStatus flushToDisk(const OpenFile& file);

// Releases the lock and closes. The descriptor is gone even when this
// fails, EINTR included.
IoStatus closeFile(OpenFile& file);

// The C library's text for an errno value.
std::string errorText(int error);

// The errno value's own name, as Node's fs errors give it as `code`
// ("ENOENT"; where two names share a number, the one libuv uses: ENOTSUP,
// EAGAIN), or "UNKNOWN" for a number that has none.
const char* errorName(int error);

// The errno value as Node's fs errors give it as `errno`: negated on Unix;
// on Windows libuv's own number (-4058 for ENOENT), or the negated value
// for one that libuv does not know.
int nodeErrorNumber(int error);

}  // namespace wee
