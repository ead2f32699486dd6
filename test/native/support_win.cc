/*
 * Implements the test helpers on the Win32 file API, converting UTF-8 paths to UTF-16 at each
 * call. Reads and writes pass their position in an OVERLAPPED built by at(), so they need no
 * separate seek. The one-shot helpers close their handle before throwing, while SecondHandle and
 * HeldLock store theirs as an integer and close it on destruction. HeldLock locks the byte at the
 * offset that wee defines.
 */
#include "support.h"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

#include "../../src/wee/file_win.h"

namespace support {

namespace {

std::wstring wide(const std::string& utf8) {
  // Length -1 makes the count include the terminating NUL: "abc" gives 4 units, and the final
  // resize trims the string to 3.
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &out[0], units);
  out.resize(static_cast<std::size_t>(units) - 1);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.c_str(), -1, &out[0], bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(bytes) - 1);
  return out;
}

HANDLE openOrThrow(const std::string& path, DWORD access, DWORD disposition) {
  // Sharing read and write lets several handles be open on one file at once. Delete sharing is not
  // granted, so the file cannot be deleted or renamed while this handle is open.
  const HANDLE file = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return file;
}

// Splits a 64-bit offset into the two 32-bit halves Win32 expects: 0x100000002 becomes Offset 2
// and OffsetHigh 1.
OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xffffffff);
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return where;
}

// The handles here are opened without FILE_FLAG_OVERLAPPED, so WriteFile still blocks until done
// and the OVERLAPPED only supplies the position. A short write counts as failure.
bool writeAt(HANDLE file, std::int64_t offset, const Bytes& bytes) {
  OVERLAPPED where = at(offset);
  DWORD put = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &where) && put == bytes.size();
}

}  // namespace

std::string makeScratchDir() {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  // The process id keeps concurrent runs apart, and the counter steps past folders left by an
  // earlier process with the same id. Any error other than an existing name ends the loop by
  // throwing.
  for (unsigned attempt = 0;; ++attempt) {
    const std::wstring dir = std::wstring(base) + L"signer-native-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(dir.c_str(), nullptr)) return narrow(dir);
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot make a scratch folder");
  }
}

std::string join(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

void writeBytes(const std::string& path, const Bytes& bytes) {
  const HANDLE file = openOrThrow(path, GENERIC_WRITE, CREATE_ALWAYS);
  // CREATE_ALWAYS has already emptied the file, so empty input needs no write.
  const bool ok = bytes.empty() || writeAt(file, 0, bytes);
  CloseHandle(file);
  if (!ok) throw std::runtime_error("short write to " + path);
}

Bytes readRange(const std::string& path, std::int64_t offset, std::size_t length) {
  const HANDLE file = openOrThrow(path, GENERIC_READ, OPEN_EXISTING);
  Bytes bytes(length);
  OVERLAPPED where = at(offset);
  DWORD got = 0;
  // With an OVERLAPPED position, reading at or past the end makes ReadFile fail, which here
  // becomes an empty result. A range that merely crosses the end is shortened to the bytes read.
  if (length && !ReadFile(file, bytes.data(), static_cast<DWORD>(length), &got, &where)) got = 0;
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

Bytes readBytes(const std::string& path) { return readRange(path, 0, static_cast<std::size_t>(sizeOf(path))); }

bool exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::int64_t sizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
    throw std::runtime_error("cannot stat " + path);
  }
  // The low half is unsigned, so it cannot sign-extend over the high one: high 1 and low 5 give
  // 4294967301.
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void makeDir(const std::string& path) {
  if (!CreateDirectoryW(wide(path).c_str(), nullptr)) throw std::runtime_error("cannot make " + path);
}

void resize(const std::string& path, std::int64_t size) {
  const HANDLE file = openOrThrow(path, GENERIC_WRITE, OPEN_EXISTING);
  LARGE_INTEGER end;
  end.QuadPart = size;
  // SetEndOfFile cuts or extends at the current file pointer, so the pointer must be moved first.
  const bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  if (!ok) throw std::runtime_error("cannot resize " + path);
}

SecondHandle::SecondHandle(const std::string& path)
    : handle(reinterpret_cast<std::intptr_t>(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

SecondHandle::~SecondHandle() {
  if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// INVALID_HANDLE_VALUE is -1 as a pointer, which matches the field's default.
bool SecondHandle::isOpen() const { return reinterpret_cast<HANDLE>(handle) != INVALID_HANDLE_VALUE; }

bool SecondHandle::write(std::int64_t offset, const Bytes& bytes) {
  return writeAt(reinterpret_cast<HANDLE>(handle), offset, bytes);
}

HeldLock::HeldLock(const std::string& path)
    : handle(reinterpret_cast<std::intptr_t>(openOrThrow(path, GENERIC_READ, OPEN_EXISTING))) {
  OVERLAPPED range = at(static_cast<std::int64_t>(wee::kWriterLockOffset));
  // Locks one byte, failing at once if another handle holds it, even one in this process.
  held = LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &range);
}

HeldLock::~HeldLock() {
  OVERLAPPED range = at(static_cast<std::int64_t>(wee::kWriterLockOffset));
  // The unlock must name the same range as the lock, and is skipped if the lock was never
  // obtained.
  if (held) UnlockFileEx(reinterpret_cast<HANDLE>(handle), 0, 1, 0, &range);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool limitFileSize(std::int64_t) { return false; }

// Nothing to undo, since limitFileSize sets no limit here.
void unlimitFileSize() {}

}  // namespace support
