// File access on Linux and macOS: descriptors, positioned reads and writes.
#include "file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

namespace wee {

namespace {

IoStatus failure(const char* syscall) { return IoStatus{errno, syscall}; }

int openFlags(OpenMode mode) {
  // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
  const int common = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case OpenMode::Read: return common | O_RDONLY;
    case OpenMode::ReadWrite: return common | O_RDWR;
    case OpenMode::ReadWriteCreate: return common | O_RDWR | O_CREAT;
  }
  return common | O_RDONLY;
}

// glibc's strerror_r returns its text; the POSIX one (macOS) fills the buffer.
[[maybe_unused]] const char* chooseText(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* chooseText(int, const char* buffer) { return buffer; }

}  // namespace

OpenFile::~OpenFile() {
  if (descriptor >= 0) ::close(descriptor);
}

IoStatus openFile(const char* path, OpenMode mode, OpenFile& file) {
  int fd;
  do {
    fd = ::open(path, openFlags(mode), 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure("open");
  file.descriptor = fd;

  struct stat info;
  if (::fstat(fd, &info) != 0) return failure("fstat");
  if (S_ISDIR(info.st_mode)) return IoStatus{EISDIR, "open"};
  if (!S_ISREG(info.st_mode)) return IoStatus{EINVAL, "open"};
  file.size = info.st_size;
  return {};
}

IoStatus readAt(const OpenFile& file, std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t got = ::pread(file.descriptor, buffer, length, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure("read");
    if (got == 0) return IoStatus{EIO, "read"};  // the file shrank under us
    buffer += got;
    offset += got;
    length -= static_cast<std::size_t>(got);
  }
  return {};
}

IoStatus writeAt(const OpenFile& file, std::int64_t offset, const std::uint8_t* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t put = ::pwrite(file.descriptor, buffer, length, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return failure("write");
    if (put == 0) return IoStatus{EIO, "write"};
    buffer += put;
    offset += put;
    length -= static_cast<std::size_t>(put);
  }
  return {};
}

IoStatus truncateTo(const OpenFile& file, std::int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(file.descriptor, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? IoStatus{} : failure("ftruncate");
}

IoStatus flushToDisk(const OpenFile& file) {
#if defined(F_FULLFSYNC)
  // macOS: fsync alone leaves the data in the drive's cache. Some file
  // systems do not support F_FULLFSYNC; fall back to fsync there.
  if (::fcntl(file.descriptor, F_FULLFSYNC) == 0) return {};
  return ::fsync(file.descriptor) == 0 ? IoStatus{} : failure("fsync");
#else
  return ::fdatasync(file.descriptor) == 0 ? IoStatus{} : failure("fdatasync");
#endif
}

IoStatus closeFile(OpenFile& file) {
  const int fd = file.descriptor;
  file.descriptor = -1;
  // Never retried: after close returns, even with EINTR, the descriptor is gone.
  return ::close(fd) == 0 ? IoStatus{} : failure("close");
}

std::string errorText(int error) {
  char buffer[256] = "";
  return chooseText(::strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace wee
