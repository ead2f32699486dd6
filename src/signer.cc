// The JavaScript boundary: argument checks, messages, errors and results.
// The file format and the file system are the core's (wee/).
#include <nan.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "wee/operations.h"

namespace {

// Every message is kPrefix, the function's name, kSeparator and a case text.
constexpr char kPrefix[] = "KelvoSigner-->";
constexpr char kSeparator[] = " >> ";
constexpr char kWrongNumber[] = "Wrong number of arguments";
constexpr char kWrongArgumentsShort[] = "Wrong arguments.";
constexpr char kWrongArgumentsPath[] =
    "Wrong arguments: first argument must be a string which define path of file.";
constexpr char kNullBytes[] = "Wrong arguments: path must not contain null bytes.";
constexpr char kCantOpen[] = "Can't open file: ";
constexpr char kCantRead[] = "Can't read file: ";
constexpr char kCantWrite[] = "Can't write file: ";
constexpr char kErrorJoint[] = " - ERROR: ";
constexpr char kFileQuoted[] = "File: '";
constexpr char kNotWee[] = "' is not a WEE.";
constexpr char kTooShort[] = "' is too short for a WEE.";
constexpr char kStartsLocked[] = "' starts with a locked header.";
// Follows the write's OS text when a failed append could not be undone.
constexpr char kNotCutBack[] = "; the file could not be cut back to its old length of ";
constexpr char kNotCutBackJoint[] = " bytes: ";
// Stands in a message for the end of a path too long for V8 to hold with it.
constexpr char kPathCut[] = "...";
constexpr std::size_t kPathShownWhenCut = 4096;

// The `code` of each failure that is not the OS's.
constexpr char kCodeMissingArgs[] = "ERR_MISSING_ARGS";
constexpr char kCodeInvalidArgType[] = "ERR_INVALID_ARG_TYPE";
constexpr char kCodeInvalidArgValue[] = "ERR_INVALID_ARG_VALUE";
constexpr char kCodeNotWee[] = "ERR_NOT_WEE";
constexpr char kCodeTooShort[] = "ERR_WEE_TOO_SHORT";
constexpr char kCodeLocked[] = "ERR_WEE_LOCKED";

struct Operation {
  const char* name;
  const char* wrongArguments;  // sign and unsign use the short text
  int minimumArguments;
};

constexpr Operation kSign{"sign", kWrongArgumentsShort, 3};
constexpr Operation kUnsign{"unsign", kWrongArgumentsShort, 1};
constexpr Operation kIsWee{"isWee", kWrongArgumentsPath, 1};
constexpr Operation kResign{"resign", kWrongArgumentsPath, 1};
constexpr Operation kGetIds{"getIds", kWrongArgumentsPath, 1};

// errno values as Node's fs errors present them: the name as `code` and
// libuv's number as `errno` (-2 for ENOENT on Unix, -4058 on Windows).
struct ErrnoName {
  int error;
  int uvError;
  const char* name;
};

#define SIGNER_ERRNO(name) {name, UV_##name, #name}
constexpr ErrnoName kErrnoNames[] = {
    SIGNER_ERRNO(EACCES),    SIGNER_ERRNO(EAGAIN),  SIGNER_ERRNO(EBADF),        SIGNER_ERRNO(EBUSY),
    SIGNER_ERRNO(EEXIST),    SIGNER_ERRNO(EFBIG),   SIGNER_ERRNO(EINTR),        SIGNER_ERRNO(EINVAL),
    SIGNER_ERRNO(EIO),       SIGNER_ERRNO(EISDIR),  SIGNER_ERRNO(ELOOP),        SIGNER_ERRNO(EMFILE),
    SIGNER_ERRNO(ENAMETOOLONG), SIGNER_ERRNO(ENFILE), SIGNER_ERRNO(ENODEV),     SIGNER_ERRNO(ENOENT),
    SIGNER_ERRNO(ENOMEM),    SIGNER_ERRNO(ENOSPC),  SIGNER_ERRNO(ENOSYS),       SIGNER_ERRNO(ENOTDIR),
    SIGNER_ERRNO(ENOTSUP),   SIGNER_ERRNO(ENXIO),   SIGNER_ERRNO(EOVERFLOW),    SIGNER_ERRNO(EPERM),
    SIGNER_ERRNO(EROFS),     SIGNER_ERRNO(ESPIPE),  SIGNER_ERRNO(ETXTBSY),      SIGNER_ERRNO(EILSEQ),
};
#undef SIGNER_ERRNO

const ErrnoName* findErrnoName(int error) {
  for (const ErrnoName& entry : kErrnoNames) {
    if (entry.error == error) return &entry;
  }
  return nullptr;
}

using Info = Nan::FunctionCallbackInfo<v8::Value>;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::String;

// A short text of this file's (a message part, a code, an OS text). V8
// fails to make a string only past its longest length, so the empty
// fallback is never taken.
Local<String> shortText(Isolate* isolate, std::string_view text, v8::NewStringType type = v8::NewStringType::kNormal) {
  return String::NewFromUtf8(isolate, text.data(), type, static_cast<int>(text.size()))
      .FromMaybe(String::Empty(isolate));
}

Local<String> key(Isolate* isolate, const char* name) {
  return shortText(isolate, name, v8::NewStringType::kInternalized);
}

// A path of any length as a V8 string. Its UTF-8 form can be longer than V8
// takes in one piece (up to three bytes a character), so it is made in
// pieces cut between characters. Empty only when the string itself would
// be too long.
MaybeLocal<String> pathString(Isolate* isolate, std::string_view path) {
  constexpr std::size_t kPiece = std::size_t{1} << 28;
  Local<String> joined = String::Empty(isolate);
  while (!path.empty()) {
    std::size_t length = std::min(path.size(), kPiece);
    while (length < path.size() && (static_cast<unsigned char>(path[length]) & 0xC0) == 0x80) --length;
    Local<String> piece;
    if (!String::NewFromUtf8(isolate, path.data(), v8::NewStringType::kNormal, static_cast<int>(length))
             .ToLocal(&piece)) {
      return {};
    }
    joined = String::Concat(isolate, joined, piece);
    if (joined.IsEmpty()) return {};
    path.remove_prefix(length);
  }
  return joined;
}

// The start of a path, to show in place of one too long to show whole.
std::string cutPath(std::string_view path) {
  std::size_t length = std::min(path.size(), kPathShownWhenCut);
  while (length > 0 && length < path.size() && (static_cast<unsigned char>(path[length]) & 0xC0) == 0x80) --length;
  return std::string(path.substr(0, length)) + kPathCut;
}

// The path for `error.path`: the converted path, whole whenever V8 can hold it.
Local<String> pathValue(Isolate* isolate, std::string_view path) {
  Local<String> value;
  return pathString(isolate, path).ToLocal(&value) ? value : shortText(isolate, cutPath(path));
}

// head + path + tail, or with the path cut short when the whole would be
// longer than V8's longest string.
Local<String> messageWithPath(Isolate* isolate, const std::string& head, Local<String> path,
                              std::string_view pathText, const std::string& tail) {
  // Concat answers empty when the result would be too long.
  const Local<String> start = String::Concat(isolate, shortText(isolate, head), path);
  const Local<String> message = start.IsEmpty() ? start : String::Concat(isolate, start, shortText(isolate, tail));
  return message.IsEmpty() ? shortText(isolate, head + cutPath(pathText) + tail) : message;
}

std::string message(const Operation& op, const char* text) {
  return std::string(kPrefix) + op.name + kSeparator + text;
}

struct Field {
  const char* name;
  Local<v8::Value> value;
};

// The one place errors are made: a TypeError whose fields are own data
// properties, defined before anybody sees it, so no setter on a prototype
// runs and nothing is left half made when it is thrown.
Local<v8::Value> typeError(Isolate* isolate, Local<String> text, std::initializer_list<Field> fields) {
  const Local<v8::Value> error = v8::Exception::TypeError(text);
  if (!error->IsObject()) return error;
  const Local<v8::Object> object = error.As<v8::Object>();
  const Local<v8::Context> context = isolate->GetCurrentContext();
  for (const Field& field : fields) {
    if (!object->CreateDataProperty(context, key(isolate, field.name), field.value).FromMaybe(false)) break;
  }
  return error;
}

Local<v8::Value> plainError(Isolate* isolate, const std::string& text, const char* code) {
  return typeError(isolate, shortText(isolate, text), {{"code", key(isolate, code)}});
}

// An OS failure: the message ends with the C library's text (and `more`),
// and the error carries code, errno, syscall and path as Node's own fs
// errors do.
Local<v8::Value> ioError(Isolate* isolate, const Operation& op, const char* action, std::string_view path,
                         const wee::IoStatus& io, const std::string& more = {}) {
  const ErrnoName* name = findErrnoName(io.error);
  const Local<String> shownPath = pathValue(isolate, path);
  const Local<String> text =
      messageWithPath(isolate, message(op, action), shownPath, path, kErrorJoint + wee::errorText(io.error) + more);
  return typeError(isolate, text,
                   {{"code", key(isolate, name ? name->name : "UNKNOWN")},
                    {"errno", v8::Integer::New(isolate, name ? name->uvError : -io.error)},
                    {"syscall", key(isolate, io.syscall ? io.syscall : "")},
                    {"path", shownPath}});
}

// A failure about the file itself: "File: 'P'" and the case.
Local<v8::Value> fileError(Isolate* isolate, const Operation& op, std::string_view path, const char* text,
                           const char* code) {
  const Local<String> full = messageWithPath(isolate, message(op, kFileQuoted), pathValue(isolate, path), path, text);
  return typeError(isolate, full, {{"code", key(isolate, code)}});
}

// The error for a failed outcome of `op` on `path`.
Local<v8::Value> outcomeError(Isolate* isolate, const Operation& op, std::string_view path,
                              const wee::Outcome& outcome) {
  switch (outcome.failure) {
    case wee::Failure::Open: return ioError(isolate, op, kCantOpen, path, outcome.io);
    case wee::Failure::Read: return ioError(isolate, op, kCantRead, path, outcome.io);
    case wee::Failure::Write: {
      std::string more;
      if (outcome.cutBack.failed()) {
        more = kNotCutBack + std::to_string(outcome.oldSize) + kNotCutBackJoint + wee::errorText(outcome.cutBack.error);
      }
      return ioError(isolate, op, kCantWrite, path, outcome.io, more);
    }
    case wee::Failure::NotWee: return fileError(isolate, op, path, kNotWee, kCodeNotWee);
    case wee::Failure::TooShort: return fileError(isolate, op, path, kTooShort, kCodeTooShort);
    case wee::Failure::Locked: return fileError(isolate, op, path, kStartsLocked, kCodeLocked);
    case wee::Failure::None: break;
  }
  return v8::Undefined(isolate);
}

void raise(Isolate* isolate, Local<v8::Value> error) { isolate->ThrowException(error); }

void raiseWrongNumber(Isolate* isolate, const Operation& op) {
  raise(isolate, plainError(isolate, message(op, kWrongNumber), kCodeMissingArgs));
}

void raiseWrongArguments(Isolate* isolate, const Operation& op, const char* code) {
  raise(isolate, plainError(isolate, message(op, op.wrongArguments), code));
}

// The path argument as UTF-8, converted as Node's fs converts paths (a lone
// surrogate becomes U+FFFD), so that both name the same file. The open and
// every message use this one text.
class PathText {
 public:
  explicit PathText(Local<v8::Value> value) : utf8_(value) {}
  const char* c_str() const { return *utf8_; }
  std::string_view view() const { return {*utf8_, static_cast<std::size_t>(utf8_.length())}; }

 private:
  Nan::Utf8String utf8_;
};

// The entry checks every operation shares: the count, then the path's type.
bool checkCountAndPath(const Info& info, const Operation& op) {
  if (info.Length() < op.minimumArguments) {
    raiseWrongNumber(info.GetIsolate(), op);
    return false;
  }
  if (!info[0]->IsString()) {
    raiseWrongArguments(info.GetIsolate(), op, kCodeInvalidArgType);
    return false;
  }
  return true;
}

// Refuses a path that holds a NUL: the open would name another file than
// the caller meant. Runs after all type checks.
bool checkPath(const Info& info, const PathText& path, const Operation& op) {
  if (path.view().find('\0') != std::string_view::npos) {
    raise(info.GetIsolate(), plainError(info.GetIsolate(), message(op, kNullBytes), kCodeInvalidArgValue));
    return false;
  }
  return true;
}

void raiseOutcome(const Info& info, const Operation& op, const PathText& path, const wee::Outcome& outcome) {
  raise(info.GetIsolate(), outcomeError(info.GetIsolate(), op, path.view(), outcome));
}

// Checks sign's identifier argument; numbers outside 0..4294967295 and
// non-integers are wrong values, anything else a wrong type.
bool checkIdentifier(const Info& info, int index) {
  const Local<v8::Value> value = info[index];
  if (value->IsUint32()) return true;
  raiseWrongArguments(info.GetIsolate(), kSign, value->IsNumber() ? kCodeInvalidArgValue : kCodeInvalidArgType);
  return false;
}

std::uint32_t readIdentifier(const Info& info, int index) { return info[index].As<v8::Uint32>()->Value(); }

void sign(const Info& info) {
  Isolate* isolate = info.GetIsolate();
  if (info.Length() < kSign.minimumArguments) return raiseWrongNumber(isolate, kSign);
  if (!info[0]->IsString()) return raiseWrongArguments(isolate, kSign, kCodeInvalidArgType);
  if (!checkIdentifier(info, 1) || !checkIdentifier(info, 2)) return;
  // The fourth argument must be a string; its text is not stored.
  if (!info[3]->IsString()) return raiseWrongArguments(isolate, kSign, kCodeInvalidArgType);
  const PathText path(info[0]);
  if (!checkPath(info, path, kSign)) return;

  wee::WeeHeader ids;
  ids.id_user = readIdentifier(info, 1);
  ids.id_video = readIdentifier(info, 2);
  bool appended = false;
  const wee::Outcome outcome = wee::sign(path.c_str(), ids, appended);
  if (outcome.failed()) return raiseOutcome(info, kSign, path, outcome);
  // The path string itself is the result; an existing WEE gives undefined.
  if (appended) info.GetReturnValue().Set(info[0]);
}

void unsign(const Info& info) {
  if (!checkCountAndPath(info, kUnsign)) return;
  const PathText path(info[0]);
  if (!checkPath(info, path, kUnsign)) return;
  const wee::Outcome outcome = wee::unsign(path.c_str());
  if (outcome.failed()) return raiseOutcome(info, kUnsign, path, outcome);
  info.GetReturnValue().Set(info[0]);
}

void isWee(const Info& info) {
  if (!checkCountAndPath(info, kIsWee)) return;
  const PathText path(info[0]);
  if (!checkPath(info, path, kIsWee)) return;
  bool answer = false;
  const wee::Outcome outcome = wee::isWee(path.c_str(), answer);
  if (outcome.failed()) return raiseOutcome(info, kIsWee, path, outcome);
  info.GetReturnValue().Set(answer);
}

void resign(const Info& info) {
  if (!checkCountAndPath(info, kResign)) return;
  const PathText path(info[0]);
  if (!checkPath(info, path, kResign)) return;
  const wee::Outcome outcome = wee::resign(path.c_str());
  if (outcome.failed()) return raiseOutcome(info, kResign, path, outcome);
}

void getIds(const Info& info) {
  if (!checkCountAndPath(info, kGetIds)) return;
  const PathText path(info[0]);
  if (!checkPath(info, path, kGetIds)) return;
  wee::WeeHeader ids;
  const wee::Outcome outcome = wee::getIds(path.c_str(), ids);
  if (outcome.failed()) return raiseOutcome(info, kGetIds, path, outcome);

  // Internalized keys and plain data properties: the cheapest way to a
  // fresh object, the one allocation of a successful call. Defining a
  // property on a new plain object fails only when the isolate is being
  // torn down, and then nobody reads the result.
  Isolate* isolate = info.GetIsolate();
  const Local<v8::Context> context = isolate->GetCurrentContext();
  Local<v8::Object> result = v8::Object::New(isolate);
  const Local<v8::Value> idUser = v8::Integer::NewFromUnsigned(isolate, ids.id_user);
  const Local<v8::Value> idVideo = v8::Integer::NewFromUnsigned(isolate, ids.id_video);
  result->CreateDataProperty(context, key(isolate, "id_user"), idUser).FromMaybe(false);
  result->CreateDataProperty(context, key(isolate, "id_video"), idVideo).FromMaybe(false);
  info.GetReturnValue().Set(result);
}

}  // namespace

NAN_MODULE_INIT(Init) {
  const struct {
    const char* name;
    Nan::FunctionCallback function;
  } exported[] = {
      {"sign", sign}, {"unsign", unsign}, {"isWee", isWee}, {"resign", resign}, {"getIds", getIds},
  };
  Isolate* isolate = Isolate::GetCurrent();
  for (const auto& entry : exported) {
    Local<v8::Function> function;
    // Empty only while the isolate is being torn down; then there is no one to export to.
    if (!Nan::GetFunction(Nan::New<v8::FunctionTemplate>(entry.function)).ToLocal(&function)) return;
    Nan::Set(target, key(isolate, entry.name), function);
  }
}

// Context-aware, so the addon also loads in worker threads; it keeps no state.
NAN_MODULE_WORKER_ENABLED(signer, Init)
