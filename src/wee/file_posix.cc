// File access on Linux and macOS: descriptors, positioned reads and writes.
#include "file.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "file_shared.h"

// glibc names its errno values itself since 2.32 (strerrorname_np).
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 32)
#define WEE_HAS_STRERRORNAME 1
#endif
#endif

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

namespace wee {

namespace {

IoStatus failure(const char* syscall) { return IoStatus{errno, syscall}; }

int openFlags(OpenMode mode) {
  // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
  const int common = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case OpenMode::Read:
    case OpenMode::ReadShared: return common | O_RDONLY;
    case OpenMode::ReadWrite: return common | O_RDWR;
    case OpenMode::Append: return common | O_RDWR;
  }
  return common | O_RDONLY;
}

// How file systems without flock refuse it: NFS without its lock daemon
// (ENOLCK), some FUSE and network file systems (ENOTSUP, ENOSYS, EINVAL).
bool locksUnsupported(int error) {
  return error == ENOLCK || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

int lockKind(OpenMode mode) { return mode == OpenMode::ReadShared ? LOCK_SH : LOCK_EX; }

LockTry tryLock(int fd, OpenMode mode) {
  const int kind = lockKind(mode);
  if (retryInterrupted([fd, kind] { return ::flock(fd, kind | LOCK_NB); }) == 0) return LockTry::Taken;
  if (errno == EWOULDBLOCK) return LockTry::Busy;
  return locksUnsupported(errno) ? LockTry::Unsupported : LockTry::Failed;
}

// ---------------------------------------------------------------------------
// A wait blocked in flock, ended at its deadline. flock has no timeout and
// only a signal gets a thread out of it: the waiting thread lets the wake
// signal through while it waits, and the watchdog, a thread of the
// library's own, sends it that signal once the deadline has passed (or the
// wait was stopped), and again every kResendWake until the wait is over,
// since a signal that lands just before the thread enters flock wakes
// nothing. The handler does nothing and has no SA_RESTART, so flock
// returns EINTR. It is installed once, and only where the signal has no
// handler: a wait that finds it is not ours any more (the host took the
// signal since) polls instead. The check is made as a wait begins: a host
// that takes the signal while a wait is blocked gets the wakes in its own
// handler, and one installed with SA_RESTART keeps flock going past the
// deadline, until the lock is let go. Where there are no real-time signals
// (macOS), every wait polls.
#if defined(SIGRTMIN)
#define WEE_HAS_WAKE_SIGNAL 1
#endif

#if WEE_HAS_WAKE_SIGNAL
constexpr std::chrono::milliseconds kResendWake{1};

// High in the real-time range: the libraries that take one count up from
// SIGRTMIN, and emulators keep the very top for themselves.
int wakeSignal() { return SIGRTMAX - 8; }

void onWake(int) {}

bool wakeSignalIsOurs() {
  static const bool installed = [] {
    struct sigaction before {};
    if (::sigaction(wakeSignal(), nullptr, &before) != 0) return false;
    if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) return false;
    struct sigaction mine {};
    mine.sa_handler = onWake;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = 0;
    return ::sigaction(wakeSignal(), &mine, nullptr) == 0;
  }();
  struct sigaction now {};
  return installed && ::sigaction(wakeSignal(), nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == onWake;
}

// Whether a signal surely ends a flock blocked on `fd`: on the local file
// systems, whose locks the kernel keeps itself. FUSE hands a blocking flock
// to its daemon, where the interrupt a signal sends may be ignored (libfuse
// ignores it unless mounted with -o intr), and network file systems to
// their server: there the wait would outlast its deadline, for good when
// the holder never lets go. Anything not known to be local polls.
bool signalEndsFlock(int fd) {
#if defined(__linux__)
  struct statfs info {};
  if (retryInterrupted([&] { return ::fstatfs(fd, &info); }) != 0) return false;
  // The kernel's magic numbers of those file systems (linux/magic.h; ZFS's own).
  static constexpr unsigned long kLocal[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0x794C7630,  // overlayfs: the lock is the overlay's own
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x4D44,      // vfat, msdos
      0x2011BAB0,  // exfat
  };
  const unsigned long type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
  return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
#else
  (void)fd;
  return false;
#endif
}

struct BlockedWait {
  pthread_t thread;
  Clock::time_point deadline;
  const std::atomic<bool>* stopped;
};

// One for the process, started when first needed, never stopped.
class Watchdog {
 public:
  // False, with nothing watched, where its thread cannot be started.
  bool watch(BlockedWait* wait) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (!started_ && startThread([](void* self) { static_cast<Watchdog*>(self)->loop(); }, this).failed()) {
        return false;
      }
      started_ = true;
      waits_.push_back(wait);
    }
    wake_.notify_one();
    return true;
  }

  // Once this returns, no more signals are sent for `wait`.
  void unwatch(BlockedWait* wait) {
    const std::lock_guard<std::mutex> guard(mutex_);
    waits_.erase(std::find(waits_.begin(), waits_.end(), wait));
  }

  // A wait was stopped: taken under the lock, so that the loop either saw
  // it when it looked, or is asleep and wakes now.
  void look() {
    { const std::lock_guard<std::mutex> guard(mutex_); }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      if (waits_.empty()) {
        wake_.wait(guard);
        continue;
      }
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      bool due = false;
      for (const BlockedWait* wait : waits_) {
        if (*wait->stopped || now >= wait->deadline) {
          ::pthread_kill(wait->thread, wakeSignal());
          due = true;
        } else {
          next = std::min(next, wait->deadline);
        }
      }
      if (due) {
        wake_.wait_for(guard, kResendWake);
      } else {
        wake_.wait_until(guard, next);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<BlockedWait*> waits_;
  bool started_ = false;
};

Watchdog& watchdog() {
  static Watchdog* const only = new Watchdog();  // its thread may outlive every static
  return *only;
}
#endif

// The lock, blocking in flock until it is taken, `deadline` passes or
// `stopped` is set (Busy); CannotBlock where the wait could not be ended.
LockTry blockForLock(int fd, OpenMode mode, Clock::time_point deadline, const std::atomic<bool>& stopped) {
#if WEE_HAS_WAKE_SIGNAL
  if (!signalEndsFlock(fd) || !wakeSignalIsOurs()) return LockTry::CannotBlock;
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wakeSignal());
  sigset_t before;
  if (::pthread_sigmask(SIG_UNBLOCK, &wake, &before) != 0) return LockTry::CannotBlock;
  BlockedWait wait{::pthread_self(), deadline, &stopped};
  if (!watchdog().watch(&wait)) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return LockTry::CannotBlock;
  }
  LockTry result = LockTry::Busy;
  int error = 0;
  // Any other signal's EINTR (a profiler's, say) only begins the wait again.
  while (!stopped && Clock::now() < deadline) {
    if (::flock(fd, lockKind(mode)) == 0) {
      result = LockTry::Taken;
      break;
    }
    if (errno == EINTR) continue;
    error = errno;
    result = locksUnsupported(error) ? LockTry::Unsupported : LockTry::Failed;
    break;
  }
  ::pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  watchdog().unwatch(&wait);
  // A wake sent as the wait ended is taken here, not left to interrupt the host's next call.
  sigset_t pending;
  while (::sigpending(&pending) == 0 && sigismember(&pending, wakeSignal()) == 1) {
    int taken = 0;
    ::sigwait(&wake, &taken);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return result;
#else
  (void)fd;
  (void)mode;
  (void)deadline;
  (void)stopped;
  return LockTry::CannotBlock;
#endif
}
// ---------------------------------------------------------------------------

void pause(std::chrono::milliseconds duration) {
  const struct timespec span = {static_cast<time_t>(duration.count() / 1000),
                                static_cast<long>(duration.count() % 1000) * 1000000L};
  ::nanosleep(&span, nullptr);
}

// glibc's strerror_r returns its text; the POSIX one (macOS) fills the buffer.
[[maybe_unused]] const char* chooseText(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* chooseText(int, const char* buffer) { return buffer; }

}  // namespace

void stopWaiting(Writer& writer) {
  writer.stopped = true;
#if WEE_HAS_WAKE_SIGNAL
  watchdog().look();
#endif
}

OpenFile::~OpenFile() {
  if (descriptor >= 0) ::close(descriptor);
  if (turn) turn->leave();
}

IoStatus openFile(const char* path, OpenMode mode, OpenFile& file, Writer* writer) {
  const int fd = retryInterrupted([&] { return ::open(path, openFlags(mode), 0666); });
  if (fd < 0) return failure("open");
  file.descriptor = fd;
  file.path = path;

  struct stat info;
  const auto measure = [&]() -> IoStatus {
    if (retryInterrupted([&] { return ::fstat(fd, &info); }) != 0) return failure("fstat");
    if (S_ISDIR(info.st_mode)) return IoStatus{EISDIR, "open"};
    if (!S_ISREG(info.st_mode)) return IoStatus{EINVAL, "open"};
    return {};
  };
  Writer& waiter = writer ? *writer : file.ownWriter;
  const auto tryOnce = [fd, mode] { return tryLock(fd, mode); };
  const auto block = [fd, mode](Clock::time_point deadline, const std::atomic<bool>& stopped) {
    return blockForLock(fd, mode, deadline, stopped);
  };
  const auto lockFailed = [] { return failure("flock"); };
  // Which file it is; measured again once the lock is held.
  const auto identify = [&](FileKey& key) {
    const IoStatus identified = measure();
    key = FileKey{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return identified;
  };
  if (mode == OpenMode::ReadShared) {
    const IoStatus shared = takeSharedLock(file, waiter, tryOnce, block, pause, lockFailed, identify);
    if (shared.failed()) return shared;
  } else if (mode != OpenMode::Read) {
    // For its line of writers.
    FileKey key;
    const IoStatus identified = identify(key);
    if (identified.failed()) return identified;
    const IoStatus turned = takeTurnAndLock(file, waiter, key, tryOnce, block, pause, lockFailed);
    if (turned.failed()) return turned;
  }
  const IoStatus measured = measure();
  if (measured.failed()) return measured;
  file.size = info.st_size;
  return {};
}

IoStatus measureSize(const OpenFile& file, std::int64_t& size) {
  struct stat info;
  if (retryInterrupted([&] { return ::fstat(file.descriptor, &info); }) != 0) return failure("fstat");
  size = info.st_size;
  return {};
}

IoStatus readAt(const OpenFile& file, std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t got = retryInterrupted([&] { return ::pread(file.descriptor, buffer, length, offset); });
    if (got < 0) return failure("read");
    if (got == 0) return IoStatus{EIO, "read"};  // the file shrank under us
    buffer += got;
    offset += got;
    length -= static_cast<std::size_t>(got);
  }
  return {};
}

namespace {

#if defined(__linux__) && defined(RWF_APPEND)
// A kernel or file system without RWF_APPEND answers one of these.
bool appendFlagRefused(int error) { return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }
#endif

// Writes through `fd` at its position, or at the end for an O_APPEND one.
IoStatus writeAll(int fd, const std::uint8_t* buffer, std::size_t length, std::size_t& appended) {
  while (appended < length) {
    const ssize_t put = retryInterrupted([&] { return ::write(fd, buffer + appended, length - appended); });
    if (put < 0) return failure("write");
    if (put == 0) return IoStatus{EIO, "write"};
    appended += static_cast<std::size_t>(put);
  }
  return {};
}

// Where the kernel cannot append through our own descriptor: a second one,
// O_APPEND, so that the file system itself (its server too) puts the bytes
// at the end. A positioned write at the measured end would overwrite
// whatever another program appended in between; this cannot. The path is
// opened again, so it must still name our file (an identity check);
// otherwise nothing is written. Closing it leaves our lock alone: a flock
// belongs to the first descriptor's open file.
IoStatus appendThroughSecondDescriptor(const OpenFile& file, const std::uint8_t* buffer, std::size_t length,
                                       std::size_t& appended) {
  const int fd = retryInterrupted([&] { return ::open(file.path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return failure("open");
  struct stat ours, theirs;
  IoStatus status;
  if (retryInterrupted([&] { return ::fstat(file.descriptor, &ours); }) != 0 ||
      retryInterrupted([&] { return ::fstat(fd, &theirs); }) != 0) {
    status = failure("fstat");
  } else if (ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino) {
    status = IoStatus{ENOENT, "open"};  // the path names another file now
  } else {
    status = writeAll(fd, buffer, length, appended);
  }
  ::close(fd);
  return status;
}

}  // namespace

IoStatus appendAtEnd(const OpenFile& file, const std::uint8_t* buffer, std::size_t length, std::size_t& appended) {
  appended = 0;
#if defined(__linux__) && defined(RWF_APPEND)
  while (appended < length) {
    struct iovec rest = {const_cast<std::uint8_t*>(buffer) + appended, length - appended};
    // Offset -1: the file's position, which RWF_APPEND moves to the end first.
    const ssize_t put = retryInterrupted([&] { return ::pwritev2(file.descriptor, &rest, 1, -1, RWF_APPEND); });
    if (put < 0 && appended == 0 && appendFlagRefused(errno)) break;
    if (put < 0) return failure("write");
    if (put == 0) return IoStatus{EIO, "write"};
    appended += static_cast<std::size_t>(put);
  }
  if (appended == length) return {};
#endif
  return appendThroughSecondDescriptor(file, buffer, length, appended);
}

IoStatus writeAt(const OpenFile& file, std::int64_t offset, const std::uint8_t* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t put = retryInterrupted([&] { return ::pwrite(file.descriptor, buffer, length, offset); });
    if (put < 0) return failure("write");
    if (put == 0) return IoStatus{EIO, "write"};
    buffer += put;
    offset += put;
    length -= static_cast<std::size_t>(put);
  }
  return {};
}

IoStatus unwrittenBefore(const OpenFile& file, std::int64_t offset, std::int64_t& start) {
  start = offset;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  std::int64_t size = 0;
  const IoStatus measured = measureSize(file, size);
  if (measured.failed()) return measured;
  const int fd = file.descriptor;
  // Whether the written stretch that comes next from `at` is the last one
  // (it runs to the end): true from the hole's start on, false before it.
  // A seek that fails (a file system that does not tell) finds nothing.
  bool unknown = false;
  const auto lastStretchFrom = [&](std::int64_t at) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    const off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) unknown = true;
    return hole >= size;
  };
  if (!lastStretchFrom(offset) || unknown) return {};
  std::int64_t low = 0, high = offset;  // lastStretchFrom(high) holds
  while (low < high && !unknown) {
    const std::int64_t middle = low + (high - low) / 2;
    if (lastStretchFrom(middle)) high = middle;
    else low = middle + 1;
  }
  if (unknown) return {};
  // Only a hole's start: where the last stretch begins at once, there is none.
  const off_t data = ::lseek(fd, high, SEEK_DATA);
  if (data > high) start = high;
#endif
  return {};
}

IoStatus truncateTo(const OpenFile& file, std::int64_t size) {
  return retryInterrupted([&] { return ::ftruncate(file.descriptor, size); }) == 0 ? IoStatus{} : failure("ftruncate");
}

IoStatus flushToDisk(const OpenFile& file) {
  const int fd = file.descriptor;
#if defined(F_FULLFSYNC)
  // macOS: fsync alone leaves the data in the drive's cache. Some file
  // systems do not support F_FULLFSYNC; fall back to fsync there.
  if (retryInterrupted([fd] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return {};
  return retryInterrupted([fd] { return ::fsync(fd); }) == 0 ? IoStatus{} : failure("fsync");
#else
  return retryInterrupted([fd] { return ::fdatasync(fd); }) == 0 ? IoStatus{} : failure("fdatasync");
#endif
}

IoStatus closeFile(OpenFile& file) {
  const int fd = file.descriptor;
  file.descriptor = -1;
  file.locked = false;  // the lock goes with the descriptor
  // Never retried: after close returns, even with EINTR, the descriptor is gone.
  const IoStatus closed = ::close(fd) == 0 ? IoStatus{} : failure("close");
  if (file.turn) file.turn->leave();
  file.turn = nullptr;
  return closed;
}

IoStatus startThread(void (*body)(void*), void* context) {
  struct Start {
    void (*body)(void*);
    void* context;
  };
  auto* start = new Start{body, context};
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    error = ::pthread_create(
        &thread, &attributes,
        [](void* given) -> void* {
          const Start begun = *static_cast<Start*>(given);
          delete static_cast<Start*>(given);
          begun.body(begun.context);
          return nullptr;
        },
        start);
    ::pthread_attr_destroy(&attributes);
  }
  if (error == 0) return {};
  delete start;
  return IoStatus{error, "pthread_create"};
}

std::string errorText(int error) {
  char buffer[256] = "";
  return chooseText(::strerror_r(error, buffer, sizeof buffer), buffer);
}

const char* errorName(int error) {
  // glibc names 95 EOPNOTSUPP; libuv, and so Node's fs, ENOTSUP.
  if (error == ENOTSUP) return "ENOTSUP";
#ifdef WEE_HAS_STRERRORNAME
  const char* name = ::strerrorname_np(error);
#else
  const char* name = listedErrorName(error);
#endif
  return name ? name : "UNKNOWN";
}

int nodeErrorNumber(int error) { return -error; }

}  // namespace wee
