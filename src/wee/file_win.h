// The Windows specifics of the file access that other code (the native
// tests) must agree with: how a UTF-8 path becomes the UTF-16 path that
// Windows opens, and where the writers' lock lies.
#pragma once

#include <cstdint>
#include <string>

namespace wee {

// The one byte that writers lock with LockFileEx: far past the end of any
// real file, so that the lock never blocks a read or write of the file's data.
constexpr std::uint64_t kWriterLockOffset = 0x7FFFFFFFFFFFFFF0ULL;

// Paths are converted the way Node's fs hands them to Windows: resolved to a
// full path, then put in the \\?\ namespace so that paths longer than
// MAX_PATH open too.

// A full path in the \\?\ namespace: "C:\a" becomes "\\?\C:\a" and
// "\\server\share\a" becomes "\\?\UNC\server\share\a". Paths already in a
// namespace ("\\?\...", "\\.\...") and anything else stay as they are.
std::wstring namespacedPath(const std::wstring& fullPath);

// The path to open for `utf8`: relative paths resolved against the current
// folder, '/' turned into '\', '.' and '..' resolved (GetFullPathNameW),
// then namespacedPath. A path already in the \\?\ namespace is taken as it
// is, since Windows resolves nothing in it. False for text that is not
// UTF-8 or a path Windows cannot resolve.
bool windowsPath(const char* utf8, std::wstring& path);

}  // namespace wee
