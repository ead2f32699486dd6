// The JavaScript boundary: argument checks, messages, errors and results.
// The file format and the file system are the core's (wee/).
#include <nan.h>

#include <cerrno>
#include <cstring>
#include <string>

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

// The `code` of each failure that is not the OS's.
constexpr char kCodeMissingArgs[] = "ERR_MISSING_ARGS";
constexpr char kCodeInvalidArgType[] = "ERR_INVALID_ARG_TYPE";
constexpr char kCodeInvalidArgValue[] = "ERR_INVALID_ARG_VALUE";
constexpr char kCodeNotWee[] = "ERR_NOT_WEE";
constexpr char kCodeTooShort[] = "ERR_WEE_TOO_SHORT";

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

std::string message(const Operation& op, const std::string& text) {
  return std::string(kPrefix) + op.name + kSeparator + text;
}

void setProperty(v8::Local<v8::Object> target, const char* key, v8::Local<v8::Value> value) {
  Nan::Set(target, Nan::New(key).ToLocalChecked(), value);
}

v8::Local<v8::String> internalized(v8::Isolate* isolate, const char* key) {
  return v8::String::NewFromOneByte(isolate, reinterpret_cast<const std::uint8_t*>(key),
                                    v8::NewStringType::kInternalized)
      .ToLocalChecked();
}

v8::Local<v8::String> newString(const std::string& text) {
  return Nan::New(text.data(), static_cast<int>(text.size())).ToLocalChecked();
}

// Raises a TypeError carrying `code`; the caller returns right after.
v8::Local<v8::Object> raise(const std::string& text, const char* code) {
  v8::Local<v8::Object> error = Nan::TypeError(newString(text)).As<v8::Object>();
  setProperty(error, "code", Nan::New(code).ToLocalChecked());
  Nan::ThrowError(error.As<v8::Value>());
  return error;
}

void raiseWrongNumber(const Operation& op) { raise(message(op, kWrongNumber), kCodeMissingArgs); }

void raiseWrongArguments(const Operation& op, const char* code) {
  raise(message(op, op.wrongArguments), code);
}

// An OS failure: the message ends with the C library's text, and the error
// carries code, errno, syscall and path as Node's own fs errors do.
void raiseIo(const Operation& op, const char* action, const std::string& path, const wee::IoStatus& io) {
  const std::string text = message(op, action + path + kErrorJoint + wee::errorText(io.error));
  const ErrnoName* name = findErrnoName(io.error);
  v8::Local<v8::Object> error = raise(text, name ? name->name : "UNKNOWN");
  setProperty(error, "errno", Nan::New(name ? name->uvError : -io.error));
  setProperty(error, "syscall", Nan::New(io.syscall).ToLocalChecked());
  setProperty(error, "path", newString(path));
}

void raiseOutcome(const Operation& op, const std::string& path, const wee::Outcome& outcome) {
  switch (outcome.failure) {
    case wee::Failure::None: return;
    case wee::Failure::Open: return raiseIo(op, kCantOpen, path, outcome.io);
    case wee::Failure::Read: return raiseIo(op, kCantRead, path, outcome.io);
    case wee::Failure::Write: return raiseIo(op, kCantWrite, path, outcome.io);
    case wee::Failure::NotWee:
      raise(message(op, kFileQuoted + path + kNotWee), kCodeNotWee);
      return;
    case wee::Failure::TooShort:
      raise(message(op, kFileQuoted + path + kTooShort), kCodeTooShort);
      return;
  }
}

// The entry checks every operation shares: the count, then the path's type.
bool checkCountAndPath(const Info& info, const Operation& op) {
  if (info.Length() < op.minimumArguments) {
    raiseWrongNumber(op);
    return false;
  }
  if (!info[0]->IsString()) {
    raiseWrongArguments(op, kCodeInvalidArgType);
    return false;
  }
  return true;
}

// The path argument as UTF-8, held for the whole call: the open and any
// message use this one text.
using PathText = v8::String::Utf8Value;

// Refuses a path that could not be converted or that holds a NUL (the open
// would name another file than the caller checked). Runs after all type
// checks.
bool checkPath(const PathText& path, const Operation& op) {
  if (*path == nullptr) {
    raiseWrongArguments(op, kCodeInvalidArgValue);
    return false;
  }
  if (std::memchr(*path, '\0', static_cast<std::size_t>(path.length())) != nullptr) {
    raise(message(op, kNullBytes), kCodeInvalidArgValue);
    return false;
  }
  return true;
}

// Checks sign's identifier argument; numbers outside 0..4294967295 and
// non-integers are wrong values, anything else a wrong type.
bool checkIdentifier(const Info& info, int index) {
  const v8::Local<v8::Value> value = info[index];
  if (value->IsUint32()) return true;
  raiseWrongArguments(kSign, value->IsNumber() ? kCodeInvalidArgValue : kCodeInvalidArgType);
  return false;
}

std::uint32_t readIdentifier(const Info& info, int index) {
  return info[index]->Uint32Value(Nan::GetCurrentContext()).FromJust();
}

void sign(const Info& info) {
  if (info.Length() < kSign.minimumArguments) return raiseWrongNumber(kSign);
  if (!info[0]->IsString()) return raiseWrongArguments(kSign, kCodeInvalidArgType);
  if (!checkIdentifier(info, 1) || !checkIdentifier(info, 2)) return;
  // The fourth argument must be a string; its text is not stored.
  if (!info[3]->IsString()) return raiseWrongArguments(kSign, kCodeInvalidArgType);
  const PathText path(info.GetIsolate(), info[0]);
  if (!checkPath(path, kSign)) return;

  wee::WeeHeader ids;
  ids.id_user = readIdentifier(info, 1);
  ids.id_video = readIdentifier(info, 2);
  bool appended = false;
  const wee::Outcome outcome = wee::sign(*path, ids, appended);
  if (outcome.failed()) return raiseOutcome(kSign, *path, outcome);
  // The path string itself is the result; an existing WEE gives undefined.
  if (appended) info.GetReturnValue().Set(info[0]);
}

void unsign(const Info& info) {
  if (!checkCountAndPath(info, kUnsign)) return;
  const PathText path(info.GetIsolate(), info[0]);
  if (!checkPath(path, kUnsign)) return;
  const wee::Outcome outcome = wee::unsign(*path);
  if (outcome.failed()) return raiseOutcome(kUnsign, *path, outcome);
  info.GetReturnValue().Set(info[0]);
}

void isWee(const Info& info) {
  if (!checkCountAndPath(info, kIsWee)) return;
  const PathText path(info.GetIsolate(), info[0]);
  if (!checkPath(path, kIsWee)) return;
  bool answer = false;
  const wee::Outcome outcome = wee::isWee(*path, answer);
  if (outcome.failed()) return raiseOutcome(kIsWee, *path, outcome);
  info.GetReturnValue().Set(answer);
}

void resign(const Info& info) {
  if (!checkCountAndPath(info, kResign)) return;
  const PathText path(info.GetIsolate(), info[0]);
  if (!checkPath(path, kResign)) return;
  const wee::Outcome outcome = wee::resign(*path);
  if (outcome.failed()) return raiseOutcome(kResign, *path, outcome);
}

void getIds(const Info& info) {
  if (!checkCountAndPath(info, kGetIds)) return;
  const PathText path(info.GetIsolate(), info[0]);
  if (!checkPath(path, kGetIds)) return;
  wee::WeeHeader ids;
  const wee::Outcome outcome = wee::getIds(*path, ids);
  if (outcome.failed()) return raiseOutcome(kGetIds, *path, outcome);

  // Internalized keys and plain data properties: the cheapest way to a
  // fresh object, the one allocation of a successful call. Defining a
  // property on a new plain object fails only when the isolate is being
  // torn down, and then nobody reads the result.
  v8::Isolate* isolate = info.GetIsolate();
  const v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> result = v8::Object::New(isolate);
  const v8::Local<v8::Value> idUser = v8::Integer::NewFromUnsigned(isolate, ids.id_user);
  const v8::Local<v8::Value> idVideo = v8::Integer::NewFromUnsigned(isolate, ids.id_video);
  result->CreateDataProperty(context, internalized(isolate, "id_user"), idUser).FromMaybe(false);
  result->CreateDataProperty(context, internalized(isolate, "id_video"), idVideo).FromMaybe(false);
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
  for (const auto& entry : exported) {
    Nan::Set(target, Nan::New(entry.name).ToLocalChecked(),
             Nan::GetFunction(Nan::New<v8::FunctionTemplate>(entry.function)).ToLocalChecked());
  }
}

// Context-aware, so the addon also loads in worker threads; it keeps no state.
NAN_MODULE_WORKER_ENABLED(signer, Init)
