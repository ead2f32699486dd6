// The file access the operations need, one implementation per platform
// (file_posix.cc, file_win.cc). Every step reports the C library's errno and
// the name of the call that failed; nothing here throws.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wee {

// When a writer that waits its own way (LockWait::Once) is to try again.
enum class Later {
  No,     // not: the step's outcome stands
  Pause,  // after Writer::pause: another process holds the writers' lock
  Turn,   // once its turn comes (Turn::callWhenHeld): another writer of this process is ahead
};

struct IoStatus {
  int error = 0;                  // errno value; 0 when the step succeeded
  const char* syscall = nullptr;  // the call that failed, as Node names it
  Later later = Later::No;        // set with EAGAIN by openFile, for LockWait::Once
  bool failed() const { return error != 0; }
};

// The writers' lock is tried without blocking first; while another process
// holds it, it is waited for in the kernel (flock without LOCK_NB), which
// wakes the wait as soon as the lock is let go (to race with other new
// tries: the kernel keeps no queue), for about kLockWait at most, counted
// from the first busy try: a poll's pauses would lose to the other
// processes' short holds far more often. The blocked call is ended at the
// deadline by a signal of the library's own (file_posix.cc), so a caller
// holding the lock itself through another descriptor fails instead of
// deadlocking. Where a blocked wait cannot be ended so (Windows, systems
// without real-time signals, a host that took the signal, a file system
// that may carry the wait elsewhere, such as FUSE or a network one, where
// a signal need not end it, a watchdog thread that cannot be started), the
// lock is tried again after growing pauses (kFirstLockPause, doubling up
// to kLongestLockPause) until the deadline.
constexpr std::chrono::milliseconds kLockWait{2000};  // JavaScript's lockWaitMs (signer.cc)
constexpr std::chrono::milliseconds kFirstLockPause{1};
constexpr std::chrono::milliseconds kLongestLockPause{50};

using Clock = std::chrono::steady_clock;

// The deadline of one wait, and its pauses where it polls, for whoever
// sleeps them: a thread of its own, or the promise path's waiter.
class LockBackoff {
 public:
  // After a try that found the lock busy: the pause before the next try,
  // or false once the wait, counted from `since` (the first busy try, or
  // earlier: see Turn::lockBusySince), is over.
  bool next(std::chrono::milliseconds& pause, Clock::time_point since) {
    const Clock::time_point now = Clock::now();
    if (step_.count() == 0) {
      deadline_ = since + kLockWait;
      step_ = kFirstLockPause;
    } else {
      step_ = std::min(step_ * 2, kLongestLockPause);
    }
    if (now >= deadline_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
    pause = std::min(step_, left + std::chrono::milliseconds{1});
    return true;
  }

  // Once next() was asked: when the wait ends.
  Clock::time_point deadline() const { return deadline_; }

 private:
  Clock::time_point deadline_{};
  std::chrono::milliseconds step_{0};
};

enum class LockWait {
  Patient,  // waits on this thread: for its turn, and in the kernel for the lock, up to kLockWait
  Once,     // never waits: the open comes back with IoStatus::later, and its caller waits its own way
};

// Which file an open handle is, by whatever path it was reached: the
// device and inode; on Windows the volume's serial number and the file index.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileKey& other) const { return device == other.device && inode == other.inode; }
};

// A writer's place among this process's writers of one file, whatever
// thread or worker they run on: one line per file for the whole process
// (turns.cc), in the order they came. Only the writer whose turn it is
// tries the writers' lock, which so orders this process's writers against
// other processes only: a sibling's hold is never taken for a stranger's,
// and writers still take turns where the file system has no such lock.
class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { leave(); }

  // Joins the line of `key` (or stays in it, when already there), and
  // returns whether the turn is this writer's. Patient: waits for it first.
  bool take(const FileKey& key, LockWait wait);

  // Once an open came back with Later::Turn: false when the turn came
  // meanwhile (try again now); else true, and `ready(context)` is called,
  // once, from whichever thread hands the turn on.
  bool callWhenHeld(void (*ready)(void*), void* context);

  // The lock was found busy while this writer held the turn: the time its
  // wait counts from. A writer that got its turn while another process held
  // the lock has waited since it came or since the writer ahead of it found
  // the lock busy, whichever is later, so that writers queued behind a
  // stranger's hold are not each given the whole wait anew.
  Clock::time_point lockBusySince();

  // The lock was taken (or the file system has none): whoever comes next
  // starts a wait of its own.
  void tookLock() { tookLock_ = true; }

  // Hands the turn on to the next writer in line, or gives up the place in line.
  void leave();

 private:
  FileKey key_;
  std::uint64_t ticket_ = 0;  // 0: in no line
  Clock::time_point arrived_{};
  bool tookLock_ = false;
};

// One writer's wait for a file, kept across the tries of a writer that
// waits its own way: how it waits, its place in line, its pauses for the lock.
struct Writer {
  LockWait wait = LockWait::Patient;
  Turn turn;
  LockBackoff backoff;
  std::chrono::milliseconds pause{0};  // Later::Pause: how long before the next try
  // Later::Pause: the file whose lock is awaited, and whether shared (a
  // reader's), so that a caller waiting its own way can give the readers
  // of one file one wait between them.
  FileKey awaited{};
  bool awaitsShared = false;
  std::atomic<bool> stopped{false};  // set by stopWaiting
};

// Ends `writer`'s wait for the lock now, from any thread, whether it is
// blocked in the kernel or pausing: its open fails with EAGAIN as at the
// end of the wait, and so does every later try of it. For a caller that is
// gone (a worker ended) while its writer waits.
void stopWaiting(Writer& writer);

enum class OpenMode {
  Read,             // reading only; the file must exist
  ReadWrite,        // reading and writing; the file must exist
  // Reading and writing, appendAtEnd to grow the file; the file must exist.
  // Opened without O_APPEND: a file system that serves the file from
  // elsewhere (sshfs, a FUSE daemon opening with the caller's flags) keeps
  // that flag on its own descriptor, where turning ours off changes
  // nothing, and would append every positioned write too.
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
  // The path it was opened by (for the life of the open), which
  // appendAtEnd may open again to append through a descriptor of its own.
  const char* path = nullptr;
  Turn* turn = nullptr;  // a writer's turn, handed on once the file is closed
  Writer ownWriter;      // the writer of an open given none

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

// Opens `path` (UTF-8) and measures it. Never truncates, never blocks on a
// FIFO, and refuses anything but a regular file: a directory with EISDIR,
// other kinds with EINVAL.
//
// The writing modes also take the writer's turn in this process (Turn),
// then the writers' lock, before measuring, so that the length and
// everything read after it hold until the file is closed: an exclusive
// advisory lock that belongs to the open file (flock; on Windows
// LockFileEx on one byte at kWriterLockOffset, far past any real file's
// end, so programs that take no lock are never blocked). Both are waited
// for as `writer` says (a Patient writer of its own when null). While
// another process still holds the lock past the wait, the open fails with
// EAGAIN and syscall "flock". A Once writer that is to try again gets
// EAGAIN with `later` set; it keeps its turn while it pauses for the lock.
// Closing releases the lock, then hands the turn on. A file system that has
// no such locks (flock answers ENOLCK, ENOTSUP, ENOSYS or EINVAL; LockFileEx
// ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION) leaves the file open
// without it (`locked` false): the turns still order this process's writers.
// ReadShared takes no turn, only the same lock shared (LOCK_SH; a shared
// LockFileEx), waited for alike: readers never keep one another out.
//
// Every step but the close is tried again when interrupted (EINTR), a
// bounded number of times (file_shared.h), then fails with EINTR.
IoStatus openFile(const char* path, OpenMode mode, OpenFile& file, Writer* writer = nullptr);

// Reads or writes exactly `length` bytes at `offset`, or fails. A read that
// meets the end of the file early fails with EIO.
IoStatus readAt(const OpenFile& file, std::int64_t offset, std::uint8_t* buffer, std::size_t length);
IoStatus writeAt(const OpenFile& file, std::int64_t offset, const std::uint8_t* buffer, std::size_t length);

// Writes `length` bytes at the end of an Append file, wherever the end is
// when each write lands: a program that grew the file meanwhile keeps its
// bytes, and ours go after them. On Linux pwritev2 with RWF_APPEND; where
// that is refused (macOS, a kernel before 4.16), through a second
// descriptor opened O_APPEND on the same file for this write alone; on
// Windows WriteFile at FILE_WRITE_TO_END_OF_FILE, as FILE_APPEND_DATA does.
// `appended` counts the bytes written, also when it fails part-way.
IoStatus appendAtEnd(const OpenFile& file, const std::uint8_t* buffer, std::size_t length, std::size_t& appended);

// The file's length now (fstat), which another program may have changed
// since the open measured it.
IoStatus measureSize(const OpenFile& file, std::int64_t& size);

// Where the unwritten blocks (a hole) begin that run up to the file's last
// written stretch, which holds byte `offset`: `start` is that hole's first
// byte, or `offset` where no hole lies before it, or where the file system
// does not tell (Windows here). Found by halving with SEEK_DATA and
// SEEK_HOLE, a few dozen seeks whatever the file's size; nothing is read.
IoStatus unwrittenBefore(const OpenFile& file, std::int64_t offset, std::int64_t& start);

IoStatus truncateTo(const OpenFile& file, std::int64_t size);

// Returns once the file's data written so far is on stable storage.
IoStatus flushToDisk(const OpenFile& file);

// Releases the lock and closes. The descriptor is gone even when this
// fails, EINTR included.
IoStatus closeFile(OpenFile& file);

// Starts `body(context)` on a thread of its own, detached. Fails where the
// system starts no more threads (EAGAIN under a process or thread limit,
// syscall pthread_create; on Windows _beginthreadex): the caller then does
// without it.
IoStatus startThread(void (*body)(void*), void* context);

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
