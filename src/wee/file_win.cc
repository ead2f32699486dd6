// File access on Windows: C runtime descriptors opened through the wide API,
// so that a UTF-8 path reaches the file it names whatever the ANSI code
// page and however long it is, in deny-none share mode, with 64-bit offsets
// on x86 as on x64.
#include "file.h"
#include "file_win.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "file_shared.h"

namespace wee {

namespace {

IoStatus failure(const char* syscall) { return IoStatus{errno, syscall}; }

bool toWide(const char* path, std::wstring& wide) {
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (units <= 0) return false;
  wide.resize(static_cast<std::size_t>(units));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], units);
  wide.resize(static_cast<std::size_t>(units) - 1);  // drop the terminating zero
  return true;
}

bool startsWith(const std::wstring& text, const wchar_t* start) { return text.rfind(start, 0) == 0; }

OVERLAPPED lockRange() {
  OVERLAPPED range{};
  range.Offset = static_cast<DWORD>(kWriterLockOffset & 0xFFFFFFFFu);
  range.OffsetHigh = static_cast<DWORD>(kWriterLockOffset >> 32);
  return range;
}

HANDLE handleOf(const OpenFile& file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file.descriptor)); }

LockTry tryLock(HANDLE handle, OpenMode mode) {
  OVERLAPPED range = lockRange();
  const DWORD kind = mode == OpenMode::ReadShared ? 0 : LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(handle, kind | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) return LockTry::Taken;
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION) return LockTry::Busy;
  // How redirectors and file system drivers without byte-range locks refuse them.
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return LockTry::Unsupported;
  return LockTry::Failed;
}

void pause(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

// Released before the close: Windows frees a closed handle's locks only
// some time later.
void unlock(OpenFile& file) {
  if (!file.locked) return;
  OVERLAPPED range = lockRange();
  UnlockFileEx(handleOf(file), 0, 1, 0, &range);
  file.locked = false;
}

int openFlags(OpenMode mode) {
  const int common = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
    case OpenMode::Read:
    case OpenMode::ReadShared: return common | _O_RDONLY;
    case OpenMode::ReadWrite: return common | _O_RDWR;
    // Not _O_APPEND, which seeks to the end and then writes: another
    // program could write between the two. appendAtEnd asks Windows itself.
    case OpenMode::Append: return common | _O_RDWR;
  }
  return common | _O_RDONLY;
}

// libuv's numbers for the C runtime's errno values, which Node's fs errors
// carry as `errno` on Windows (uv/errno.h).
struct LibuvNumber {
  int error;
  int number;
};
constexpr LibuvNumber kLibuvNumbers[] = {
    {E2BIG, -4093},        {EACCES, -4092},        {EADDRINUSE, -4091},      {EADDRNOTAVAIL, -4090},
    {EAFNOSUPPORT, -4089}, {EAGAIN, -4088},        {EALREADY, -4084},        {EBADF, -4083},
    {EBUSY, -4082},        {ECANCELED, -4081},     {ECONNABORTED, -4079},    {ECONNREFUSED, -4078},
    {ECONNRESET, -4077},   {EDESTADDRREQ, -4076},  {EEXIST, -4075},          {EFAULT, -4074},
    {EHOSTUNREACH, -4073}, {EINTR, -4072},         {EINVAL, -4071},          {EIO, -4070},
    {EISCONN, -4069},      {EISDIR, -4068},        {ELOOP, -4067},           {EMFILE, -4066},
    {EMSGSIZE, -4065},     {ENAMETOOLONG, -4064},  {ENETDOWN, -4063},        {ENETUNREACH, -4062},
    {ENFILE, -4061},       {ENOBUFS, -4060},       {ENODEV, -4059},          {ENOENT, -4058},
    {ENOMEM, -4057},       {ENOSPC, -4055},        {ENOSYS, -4054},          {ENOTCONN, -4053},
    {ENOTDIR, -4052},      {ENOTEMPTY, -4051},     {ENOTSOCK, -4050},        {ENOTSUP, -4049},
    {EPERM, -4048},        {EPIPE, -4047},         {EPROTO, -4046},          {EPROTONOSUPPORT, -4045},
    {EPROTOTYPE, -4044},   {EROFS, -4043},         {ESPIPE, -4041},          {ESRCH, -4040},
    {ETIMEDOUT, -4039},    {ETXTBSY, -4038},       {EXDEV, -4037},           {EFBIG, -4036},
    {ENOPROTOOPT, -4035},  {ERANGE, -4034},        {ENXIO, -4033},           {EMLINK, -4032},
    {ENOTTY, -4029},       {EILSEQ, -4027},        {EOVERFLOW, -4026},       {ENODATA, -4024},
    {ENOEXEC, -4022},
};

// The errno a failed WriteFile stands for, as the C runtime's _write maps it.
int errnoOfWrite(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    default: return EIO;
  }
}

// _read and _write take an unsigned count and return an int.
unsigned int chunkOf(std::size_t length) {
  return static_cast<unsigned int>(length < INT_MAX ? length : INT_MAX);
}

}  // namespace

std::wstring namespacedPath(const std::wstring& fullPath) {
  if (startsWith(fullPath, L"\\\\?\\") || startsWith(fullPath, L"\\\\.\\")) return fullPath;
  if (startsWith(fullPath, L"\\\\")) return L"\\\\?\\UNC\\" + fullPath.substr(2);
  const bool driveRoot = fullPath.size() >= 3 && ((fullPath[0] | 0x20) >= L'a' && (fullPath[0] | 0x20) <= L'z') &&
                         fullPath[1] == L':' && fullPath[2] == L'\\';
  return driveRoot ? L"\\\\?\\" + fullPath : fullPath;
}

bool windowsPath(const char* utf8, std::wstring& path) {
  std::wstring wide;
  if (!toWide(utf8, wide)) return false;
  // Nothing to resolve: the open itself fails as it should.
  if (wide.empty() || startsWith(wide, L"\\\\?\\")) {
    path = wide;
    return true;
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD units = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (units == 0) return false;
    if (units < full.size()) {
      full.resize(units);
      break;
    }
    full.resize(units);  // too small: `units` counts the terminating zero
  }
  path = namespacedPath(full);
  return true;
}

OpenFile::~OpenFile() {
  if (descriptor >= 0) {
    unlock(*this);
    _close(descriptor);
  }
  if (turn) turn->leave();
}

void stopWaiting(Writer& writer) { writer.stopped = true; }

IoStatus openFile(const char* path, OpenMode mode, OpenFile& file, Writer* writer) {
  std::wstring wide;
  if (!windowsPath(path, wide)) return IoStatus{EINVAL, "open"};
  int fd = -1;
  const errno_t opened = _wsopen_s(&fd, wide.c_str(), openFlags(mode), _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (opened != 0) return IoStatus{opened, "open"};
  file.descriptor = fd;

  const HANDLE handle = handleOf(file);
  Writer& waiter = writer ? *writer : file.ownWriter;
  const auto tryOnce = [handle, mode] { return tryLock(handle, mode); };
  const auto block = [](Clock::time_point, const std::atomic<bool>&) { return LockTry::CannotBlock; };
  const auto lockFailed = [] { return IoStatus{EIO, "flock"}; };
  // Which file it is: the volume and the file index (on ReFS a shortened
  // id, where two files sharing it would only share a line too).
  const auto identify = [handle](FileKey& key) {
    BY_HANDLE_FILE_INFORMATION identity;
    if (!GetFileInformationByHandle(handle, &identity)) return IoStatus{EIO, "fstat"};
    key = FileKey{identity.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow};
    return IoStatus{};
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

  struct _stat64 info;
  if (_fstat64(fd, &info) != 0) return failure("fstat");
  if ((info.st_mode & _S_IFMT) == _S_IFDIR) return IoStatus{EISDIR, "open"};
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return IoStatus{EINVAL, "open"};
  file.size = info.st_size;
  return {};
}

IoStatus measureSize(const OpenFile& file, std::int64_t& size) {
  struct _stat64 info;
  if (_fstat64(file.descriptor, &info) != 0) return failure("fstat");
  size = info.st_size;
  return {};
}

// NTFS tells a sparse file's ranges only (FSCTL_QUERY_ALLOCATED_RANGES),
// and a file lengthened by a write past its end is not sparse: zeros
// written out. So no hole is ever known here.
IoStatus unwrittenBefore(const OpenFile&, std::int64_t offset, std::int64_t& start) {
  start = offset;
  return {};
}

IoStatus readAt(const OpenFile& file, std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
  if (_lseeki64(file.descriptor, offset, SEEK_SET) < 0) return failure("read");
  while (length > 0) {
    const int got = _read(file.descriptor, buffer, chunkOf(length));
    if (got < 0) return failure("read");
    if (got == 0) return IoStatus{EIO, "read"};  // the file shrank under us
    buffer += got;
    length -= static_cast<std::size_t>(got);
  }
  return {};
}

IoStatus appendAtEnd(const OpenFile& file, const std::uint8_t* buffer, std::size_t length, std::size_t& appended) {
  appended = 0;
  while (appended < length) {
    // Both halves of the offset all ones: at the end of the file as it is
    // when the write lands, as through a handle with FILE_APPEND_DATA alone.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(chunkOf(length - appended));
    if (!WriteFile(handleOf(file), buffer + appended, chunk, &put, &atEnd)) {
      return IoStatus{errnoOfWrite(GetLastError()), "write"};
    }
    if (put == 0) return IoStatus{ENOSPC, "write"};
    appended += put;
  }
  return {};
}

IoStatus writeAt(const OpenFile& file, std::int64_t offset, const std::uint8_t* buffer, std::size_t length) {
  if (_lseeki64(file.descriptor, offset, SEEK_SET) < 0) return failure("write");
  while (length > 0) {
    const int put = _write(file.descriptor, buffer, chunkOf(length));
    if (put < 0) return failure("write");
    if (put == 0) return IoStatus{ENOSPC, "write"};
    buffer += put;
    length -= static_cast<std::size_t>(put);
  }
  return {};
}

IoStatus truncateTo(const OpenFile& file, std::int64_t size) {
  const errno_t truncated = _chsize_s(file.descriptor, size);
  return truncated == 0 ? IoStatus{} : IoStatus{truncated, "ftruncate"};
}

IoStatus flushToDisk(const OpenFile& file) {
  // _commit is FlushFileBuffers on the descriptor's handle.
  return retryInterrupted([&] { return _commit(file.descriptor); }) == 0 ? IoStatus{} : failure("fsync");
}

IoStatus closeFile(OpenFile& file) {
  unlock(file);
  const int fd = file.descriptor;
  file.descriptor = -1;
  const IoStatus closed = _close(fd) == 0 ? IoStatus{} : failure("close");
  if (file.turn) file.turn->leave();
  file.turn = nullptr;
  return closed;
}

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* context;
};

unsigned __stdcall runThread(void* given) {
  const ThreadStart start = *static_cast<ThreadStart*>(given);
  delete static_cast<ThreadStart*>(given);
  start.body(start.context);
  return 0;
}

}  // namespace

IoStatus startThread(void (*body)(void*), void* context) {
  auto* start = new ThreadStart{body, context};
  // _beginthreadex rather than CreateThread: the thread uses the C runtime.
  const std::uintptr_t thread = _beginthreadex(nullptr, 0, runThread, start, 0, nullptr);
  if (thread == 0) {
    const int error = errno != 0 ? errno : EAGAIN;
    delete start;
    return IoStatus{error, "_beginthreadex"};
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));  // detached
  return {};
}

std::string errorText(int error) {
  char buffer[256] = "";
  strerror_s(buffer, sizeof buffer, error);
  return buffer;
}

const char* errorName(int error) {
  const char* name = listedErrorName(error);
  return name ? name : "UNKNOWN";
}

int nodeErrorNumber(int error) {
  for (const LibuvNumber& entry : kLibuvNumbers) {
    if (entry.error == error) return entry.number;
  }
  return -error;
}

}  // namespace wee
