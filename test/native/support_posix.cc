/*
 * Implements the test helpers on raw POSIX calls with no user-space buffering. The one-shot file
 * helpers open a descriptor, make a single transfer and close it again, while SecondHandle and
 * HeldLock keep theirs until destruction. Most failures surface as std::runtime_error, but
 * SecondHandle reports through its return values. limitFileSize changes state of the whole
 * process, so it affects later writes through any descriptor.
 */
#include "support.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

namespace {

int openOrThrow(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

}  // namespace

std::string makeScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
  // returned pattern is the real path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/signer-native-XXXXXX";
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

void writeBytes(const std::string& path, const Bytes& bytes) {
  const int fd = openOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC);
  // A partial write counts as failure; the result is kept so the descriptor is closed before the
  // throw.
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("short write to " + path);
}

Bytes readRange(const std::string& path, std::int64_t offset, std::size_t length) {
  const int fd = openOrThrow(path, O_RDONLY);
  Bytes bytes(length);
  const ssize_t got = ::pread(fd, bytes.data(), length, offset);
  ::close(fd);
  // A range crossing the end comes back shorter: 10 bytes asked at offset 95 of a 100-byte file
  // give 5. A read error gives an empty result.
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

Bytes readBytes(const std::string& path) { return readRange(path, 0, static_cast<std::size_t>(sizeOf(path))); }

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::int64_t sizeOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  return info.st_size;
}

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
}

void resize(const std::string& path, std::int64_t size) {
  if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("cannot resize " + path);
}

// A failed open does not throw; it leaves -1 for isOpen to report.
SecondHandle::SecondHandle(const std::string& path) : handle(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}

SecondHandle::~SecondHandle() {
  if (isOpen()) ::close(static_cast<int>(handle));
}

bool SecondHandle::isOpen() const { return handle >= 0; }

bool SecondHandle::write(std::int64_t offset, const Bytes& bytes) {
  return ::pwrite(static_cast<int>(handle), bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

bool limitFileSize(std::int64_t limit) {
  std::signal(SIGXFSZ, SIG_IGN);  // so the write fails with EFBIG instead of killing us
  struct rlimit rl;
  ::getrlimit(RLIMIT_FSIZE, &rl);
  // Only the soft limit moves, so unlimitFileSize can raise it again without privileges.
  rl.rlim_cur = static_cast<rlim_t>(limit);
  return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

void unlimitFileSize() {
  struct rlimit rl;
  ::getrlimit(RLIMIT_FSIZE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &rl);
}

HeldLock::HeldLock(const std::string& path) : handle(openOrThrow(path, O_RDONLY)) {
  // flock ties the lock to this separate open, so it conflicts even with a lock taken elsewhere in
  // the same process. If the lock is taken, LOCK_NB leaves held false instead of waiting.
  held = ::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0;
}

HeldLock::~HeldLock() { ::close(static_cast<int>(handle)); }

}  // namespace support
