// How a UTF-8 path becomes the UTF-16 path that Windows opens, the way
// Node's fs hands paths to Windows: resolved to a full path, then put in the
// \\?\ namespace so that paths longer than MAX_PATH open too.
#pragma once

#include <string>

namespace wee {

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
