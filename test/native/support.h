// Platform helpers for the native tests: scratch files built and inspected
// without going through the code under test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// A new empty folder; paths below are UTF-8.
std::string makeScratchDir();
std::string join(const std::string& dir, const std::string& name);

void writeBytes(const std::string& path, const Bytes& bytes);
Bytes readBytes(const std::string& path);
Bytes readRange(const std::string& path, std::int64_t offset, std::size_t length);
bool exists(const std::string& path);
std::int64_t sizeOf(const std::string& path);
void makeDir(const std::string& path);

// Sets the length of a file, extending it without writing the new bytes.
void resize(const std::string& path, std::int64_t size);

// A second handle on a file, open for reading and writing, that writes
// `bytes` at `offset` while it is held.
struct SecondHandle {
  explicit SecondHandle(const std::string& path);
  ~SecondHandle();
  bool isOpen() const;
  bool write(std::int64_t offset, const Bytes& bytes);
  std::intptr_t handle = -1;  // a descriptor, or a Windows HANDLE
};

// Holds the writers' lock on `path` through a handle of its own, as another
// process would, until destroyed.
struct HeldLock {
  explicit HeldLock(const std::string& path);
  ~HeldLock();
  bool held = false;
  std::intptr_t handle = -1;  // a descriptor, or a Windows HANDLE
};

// Makes every later write that would grow a file past `limit` bytes fail,
// or returns false where the process cannot do that to itself (Windows: the
// limit is then set from outside, see fileSizeLimitFromOutside).
bool limitFileSize(std::int64_t limit);
void unlimitFileSize();

// The limit that the test runner put on this process from outside (with
// prlimit), announced in SIGNER_TEST_FSIZE_LIMIT; 0 when there is none.
inline std::int64_t fileSizeLimitFromOutside() {
  const char* limit = std::getenv("SIGNER_TEST_FSIZE_LIMIT");
  return limit ? std::strtoll(limit, nullptr, 10) : 0;
}

}  // namespace support
