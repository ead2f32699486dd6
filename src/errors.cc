// Strings and errors: every error is made here, whole, from its failure's row.
#include "errors.h"

#include <algorithm>
#include <initializer_list>

namespace boundary {

namespace {

// Every message is kPrefix, the function's name, kSeparator and a case text.
constexpr char kPrefix[] = "KelvoSigner-->";
constexpr char kSeparator[] = " >> ";
constexpr char kErrorJoint[] = " - ERROR: ";
constexpr char kFileQuoted[] = "File: '";
// Follows the write's OS text when a failed append could not be undone.
constexpr char kNotCutBack[] = "; the file could not be cut back to its old length of ";
constexpr char kNotCutBackJoint[] = " bytes: ";
// Stands in a message for the end of a path too long for any string to hold with it.
constexpr char kPathCut[] = "...";
constexpr std::size_t kPathShownWhenCut = 4096;

// Valid UTF-8 (as Node-API hands out) to UTF-16.
std::u16string utf16(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return wide;
}

// A JavaScript string of `text`, or false when no string can be that long.
// V8 refuses more UTF-8 bytes than its longest string has characters, even
// where the characters would fit (a path of 'é's): those go through UTF-16.
bool makeString(napi_env env, std::string_view text, napi_value* result) {
  if (napi_create_string_utf8(env, text.data(), text.size(), result) == napi_ok) return true;
  clearException(env);
  const std::u16string wide = utf16(text);
  if (napi_create_string_utf16(env, wide.data(), wide.size(), result) == napi_ok) return true;
  clearException(env);
  return false;
}

// The start of a path, to show in place of one too long to show whole.
std::string cutPath(std::string_view path) {
  std::size_t length = std::min(path.size(), kPathShownWhenCut);
  while (length > 0 && length < path.size() && (static_cast<unsigned char>(path[length]) & 0xC0) == 0x80) --length;
  return std::string(path.substr(0, length)) + kPathCut;
}

// The path as a string: whole whenever a string can hold it.
napi_value pathString(napi_env env, std::string_view path) {
  napi_value value = nullptr;
  return makeString(env, path, &value) ? value : shortString(env, cutPath(path));
}

// head + path + tail, or with the path cut short when the whole would be
// longer than the host's longest string.
napi_value messageWithPath(napi_env env, const std::string& head, std::string_view path, const std::string& tail) {
  napi_value value = nullptr;
  std::string whole;
  whole.reserve(head.size() + path.size() + tail.size());
  whole.append(head).append(path).append(tail);
  if (makeString(env, whole, &value)) return value;
  return shortString(env, head + cutPath(path) + tail);
}

struct Field {
  const char* name;
  napi_value value;
};

// An error of the row's kind whose fields are own data properties, defined
// before anybody sees it, so no setter on a prototype runs and nothing is
// left half made when it is thrown or rejected with.
napi_value errorOf(napi_env env, wee::Kind kind, napi_value message, std::initializer_list<Field> fields) {
  napi_value error = nullptr;
  const napi_status made = kind == wee::Kind::Range ? napi_create_range_error(env, nullptr, message, &error)
                                                    : napi_create_type_error(env, nullptr, message, &error);
  if (made != napi_ok) return undefinedValue(env);
  napi_property_descriptor descriptors[4] = {};
  std::size_t count = 0;
  for (const Field& field : fields) {
    descriptors[count].utf8name = field.name;
    descriptors[count].value = field.value;
    descriptors[count].attributes = napi_default_jsproperty;
    ++count;
  }
  napi_define_properties(env, error, count, descriptors);
  return error;
}

}  // namespace

void clearException(napi_env env) {
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
}

napi_value undefinedValue(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value shortString(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  makeString(env, text, &value);
  return value;
}

napi_value failureError(napi_env env, const wee::Operation& op, wee::Failure failure, std::string_view path,
                        const wee::IoStatus& io, const std::string& more) {
  const wee::FailureRow& row = wee::rowOf(failure);
  const std::string head = std::string(kPrefix) + op.name + kSeparator;
  switch (row.form) {
    case wee::Form::Plain:
      return errorOf(env, row.kind, shortString(env, head + row.text + more), {{"code", shortString(env, row.code)}});
    case wee::Form::WrongArguments:
      return errorOf(env, row.kind, shortString(env, head + op.wrongArguments), {{"code", shortString(env, row.code)}});
    case wee::Form::AboutFile:
      return errorOf(env, row.kind, messageWithPath(env, head + kFileQuoted, path, row.text + more),
                     {{"code", shortString(env, row.code)}});
    case wee::Form::Os: {
      napi_value number = nullptr;
      napi_create_int32(env, wee::nodeErrorNumber(io.error), &number);
      return errorOf(env, row.kind,
                     messageWithPath(env, head + row.text, path, kErrorJoint + wee::errorText(io.error) + more),
                     {{"code", shortString(env, wee::errorName(io.error))},
                      {"errno", number},
                      {"syscall", shortString(env, io.syscall ? io.syscall : "")},
                      {"path", pathString(env, path)}});
    }
  }
  return undefinedValue(env);
}

napi_value outcomeError(napi_env env, const wee::Job& job) {
  const wee::Outcome& outcome = job.outcome;
  std::string more;
  if (outcome.failure == wee::Failure::Write && outcome.cutBack.failed()) {
    more = kNotCutBack + std::to_string(outcome.oldSize) + kNotCutBackJoint + wee::errorText(outcome.cutBack.error);
  }
  const char* rest = wee::rowOf(outcome.failure).rest;
  if (rest) more = std::to_string(outcome.at) + rest;
  return failureError(env, *job.op, outcome.failure, job.path, outcome.io, more);
}

}  // namespace boundary
