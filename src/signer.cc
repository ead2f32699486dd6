// The JavaScript boundary: argument checks, messages, errors and results.
// The file format and the file system are the core's (wee/).
#include <nan.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <unordered_set>

#include "wee/job.h"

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
  wee::Kind kind;
};

constexpr Operation kSign{"sign", kWrongArgumentsShort, 3, wee::Kind::Sign};
constexpr Operation kUnsign{"unsign", kWrongArgumentsShort, 1, wee::Kind::Unsign};
constexpr Operation kIsWee{"isWee", kWrongArgumentsPath, 1, wee::Kind::IsWee};
constexpr Operation kResign{"resign", kWrongArgumentsPath, 1, wee::Kind::Resign};
constexpr Operation kGetIds{"getIds", kWrongArgumentsPath, 1, wee::Kind::GetIds};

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

Local<v8::Value> wrongArguments(Isolate* isolate, const Operation& op, const char* code) {
  return plainError(isolate, message(op, op.wrongArguments), code);
}

// Checks the arguments of `op` and fills `job` from them: the path as UTF-8,
// converted as Node's fs converts paths (a lone surrogate becomes U+FFFD) so
// that both name the same file, and sign's ids. Returns the error to raise,
// or an empty handle when the call may go on.
Local<v8::Value> prepare(const Info& info, const Operation& op, wee::Job& job) {
  Isolate* isolate = info.GetIsolate();
  if (info.Length() < op.minimumArguments) return plainError(isolate, message(op, kWrongNumber), kCodeMissingArgs);
  if (!info[0]->IsString()) return wrongArguments(isolate, op, kCodeInvalidArgType);
  if (op.kind == wee::Kind::Sign) {
    // Ids: numbers outside 0..4294967295 and non-integers are wrong values,
    // anything else a wrong type. The fourth argument must be a string; its
    // text is not stored.
    for (int index : {1, 2}) {
      if (!info[index]->IsUint32()) {
        return wrongArguments(isolate, op, info[index]->IsNumber() ? kCodeInvalidArgValue : kCodeInvalidArgType);
      }
    }
    if (!info[3]->IsString()) return wrongArguments(isolate, op, kCodeInvalidArgType);
    job.ids.id_user = info[1].As<v8::Uint32>()->Value();
    job.ids.id_video = info[2].As<v8::Uint32>()->Value();
  }
  const Nan::Utf8String path(info[0]);
  job.path.assign(*path, static_cast<std::size_t>(path.length()));
  // A NUL would make the open name another file than the caller meant.
  if (job.path.find('\0') != std::string::npos) {
    return plainError(isolate, message(op, kNullBytes), kCodeInvalidArgValue);
  }
  job.kind = op.kind;
  return {};
}

Local<v8::Object> idsObject(Isolate* isolate, const wee::WeeHeader& ids) {
  // Internalized keys and plain data properties: the cheapest way to a
  // fresh object, the one allocation of a successful call. Defining a
  // property on a new plain object fails only when the isolate is being
  // torn down, and then nobody reads the result.
  const Local<v8::Context> context = isolate->GetCurrentContext();
  const Local<v8::Object> result = v8::Object::New(isolate);
  result->CreateDataProperty(context, key(isolate, "id_user"), v8::Integer::NewFromUnsigned(isolate, ids.id_user))
      .FromMaybe(false);
  result->CreateDataProperty(context, key(isolate, "id_video"), v8::Integer::NewFromUnsigned(isolate, ids.id_video))
      .FromMaybe(false);
  return result;
}

// What a finished job answers: true with its result in `value`, or false
// with the error. sign and unsign answer with the caller's path string
// itself.
bool settle(Isolate* isolate, const Operation& op, const wee::Job& job, Local<v8::Value> pathArgument,
            Local<v8::Value>& value) {
  if (job.outcome.failed()) {
    value = outcomeError(isolate, op, job.path, job.outcome);
    return false;
  }
  switch (op.kind) {
    case wee::Kind::Sign: value = job.answer ? pathArgument : v8::Undefined(isolate).As<v8::Value>(); break;
    case wee::Kind::Unsign: value = pathArgument; break;
    case wee::Kind::IsWee: value = v8::Boolean::New(isolate, job.answer); break;
    case wee::Kind::Resign: value = v8::Undefined(isolate); break;
    case wee::Kind::GetIds: value = idsObject(isolate, job.ids); break;
  }
  return true;
}

// The synchronous functions: the whole call on the caller's thread.
template <const Operation& op>
void callNow(const Info& info) {
  Isolate* isolate = info.GetIsolate();
  wee::Job job;
  const Local<v8::Value> refused = prepare(info, op, job);
  if (!refused.IsEmpty()) {
    isolate->ThrowException(refused);
    return;
  }
  wee::run(job);
  Local<v8::Value> value;
  if (!settle(isolate, op, job, info[0], value)) {
    isolate->ThrowException(value);
    return;
  }
  info.GetReturnValue().Set(value);
}

// The promise functions: the arguments are checked and copied here, the
// file work is one task on libuv's thread pool, and the promise is settled
// back on this thread with what the synchronous function would have
// answered. Each environment (the main thread, each worker) has its own
// Environment: its tasks in flight, and what settling needs.
struct Task;

struct Environment {
  Isolate* isolate;
  uv_loop_t* loop;
  Nan::Global<v8::Context> context;
  // One async resource for every task: settling runs in its callback scope,
  // so promise reactions and process.nextTick run right after.
  Nan::Global<v8::Object> resource;
  node::async_context asyncContext;
  std::unordered_set<Task*> tasks;
  // Set when the environment is torn down (a worker ending): no more
  // JavaScript; the tasks in flight are waited for, then done() is called.
  bool closing = false;
  void (*done)(void*) = nullptr;
  void* doneArgument = nullptr;
  node::AsyncCleanupHookHandle cleanupHook;

  void finishIfIdle();
};

struct Task {
  uv_work_t work;
  Environment* environment;
  const Operation* op;
  wee::Job job;
  Nan::Global<v8::Promise::Resolver> resolver;
  Nan::Global<v8::Value> pathArgument;
};

void Environment::finishIfIdle() {
  if (!closing || !tasks.empty()) return;
  void (*finish)(void*) = done;
  void* argument = doneArgument;
  delete this;
  finish(argument);
}

// Tasks not started yet are cancelled; those running finish their file
// work, and then their promises are dropped unsettled.
void tearDown(void* argument, void (*done)(void*), void* doneArgument) {
  Environment* environment = static_cast<Environment*>(argument);
  environment->closing = true;
  environment->done = done;
  environment->doneArgument = doneArgument;
  for (Task* task : environment->tasks) uv_cancel(reinterpret_cast<uv_req_t*>(&task->work));
  environment->finishIfIdle();
}

void runTask(uv_work_t* work) { wee::run(static_cast<Task*>(work->data)->job); }

void settleTask(uv_work_t* work, int /* cancelled or not */) {
  std::unique_ptr<Task> task(static_cast<Task*>(work->data));
  Environment* environment = task->environment;
  environment->tasks.erase(task.get());
  if (environment->closing) {
    task.reset();
    environment->finishIfIdle();
    return;
  }
  Isolate* isolate = environment->isolate;
  const Nan::HandleScope handles;
  const Local<v8::Context> context = Nan::New(environment->context);
  const v8::Context::Scope contextScope(context);
  const node::CallbackScope callbackScope(isolate, Nan::New(environment->resource), environment->asyncContext);
  const Local<v8::Promise::Resolver> resolver = Nan::New(task->resolver);
  Local<v8::Value> value;
  if (settle(isolate, *task->op, task->job, Nan::New(task->pathArgument), value)) {
    resolver->Resolve(context, value).FromMaybe(false);
  } else {
    resolver->Reject(context, value).FromMaybe(false);
  }
}

template <const Operation& op>
void callLater(const Info& info) {
  Isolate* isolate = info.GetIsolate();
  const Local<v8::Context> context = isolate->GetCurrentContext();
  Local<v8::Promise::Resolver> resolver;
  // Fails only while the isolate is being torn down.
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
  info.GetReturnValue().Set(resolver->GetPromise());

  auto task = std::make_unique<Task>();
  const Local<v8::Value> refused = prepare(info, op, task->job);
  if (!refused.IsEmpty()) {
    resolver->Reject(context, refused).FromMaybe(false);
    return;
  }
  Environment* environment = static_cast<Environment*>(info.Data().As<v8::External>()->Value());
  task->work.data = task.get();
  task->environment = environment;
  task->op = &op;
  task->resolver.Reset(resolver);
  task->pathArgument.Reset(info[0]);
  // Fails only for a missing callback, which is never the case here.
  if (uv_queue_work(environment->loop, &task->work, runTask, settleTask) != 0) return;
  environment->tasks.insert(task.release());
}

struct Exported {
  const char* name;
  Nan::FunctionCallback now;
  Nan::FunctionCallback later;
};

template <const Operation& op>
constexpr Exported exported() {
  return {op.name, callNow<op>, callLater<op>};
}

}  // namespace

NAN_MODULE_INIT(Init) {
  static constexpr Exported kExported[] = {
      exported<kSign>(), exported<kUnsign>(), exported<kIsWee>(), exported<kResign>(), exported<kGetIds>(),
  };
  Isolate* isolate = Isolate::GetCurrent();
  const Local<v8::Context> context = isolate->GetCurrentContext();

  auto* environment = new Environment();
  environment->isolate = isolate;
  environment->loop = node::GetCurrentEventLoop(isolate);
  environment->context.Reset(context);
  const Local<v8::Object> resource = v8::Object::New(isolate);
  environment->resource.Reset(resource);
  environment->asyncContext = node::EmitAsyncInit(isolate, resource, "signer:promise");
  environment->cleanupHook = node::AddEnvironmentCleanupHook(isolate, tearDown, environment);
  const Local<v8::External> data = v8::External::New(isolate, environment);

  // The five functions, and their promise twins on a `promises` object that
  // is not enumerable, so the module's own keys stay the five.
  const Local<v8::Object> promises = v8::Object::New(isolate);
  for (const Exported& entry : kExported) {
    Local<v8::Function> now;
    Local<v8::Function> later;
    // Empty only while the isolate is being torn down; then there is no one to export to.
    if (!Nan::GetFunction(Nan::New<v8::FunctionTemplate>(entry.now)).ToLocal(&now) ||
        !Nan::GetFunction(Nan::New<v8::FunctionTemplate>(entry.later, data)).ToLocal(&later)) {
      return;
    }
    Nan::Set(target, key(isolate, entry.name), now);
    Nan::Set(promises, key(isolate, entry.name), later);
  }
  target->DefineOwnProperty(context, key(isolate, "promises"), promises, v8::DontEnum).FromMaybe(false);

  // The format's constants, for JavaScript that reads WEE files itself (the
  // command line tells open from locked); not enumerable either.
  const Local<v8::Object> format = v8::Object::New(isolate);
  const std::pair<const char*, Local<v8::Value>> constants[] = {
      {"magic", shortText(isolate, {wee::weeMagic, wee::kWeeMagicSize})},
      {"blockSize", v8::Integer::NewFromUnsigned(isolate, wee::kWeeBlockSize)},
      {"trailerSize", v8::Integer::NewFromUnsigned(isolate, wee::kWeeTrailerSize)},
      {"idUserOffset", v8::Integer::NewFromUnsigned(isolate, wee::kIdUserOffset)},
      {"idVideoOffset", v8::Integer::NewFromUnsigned(isolate, wee::kIdVideoOffset)},
      {"scramblerKey", v8::Integer::NewFromUnsigned(isolate, wee::kScramblerKey)},
  };
  for (const auto& [name, value] : constants) format->CreateDataProperty(context, key(isolate, name), value).FromMaybe(false);
  target->DefineOwnProperty(context, key(isolate, "format"), format, v8::DontEnum).FromMaybe(false);
}

// Context-aware, so the addon also loads in worker threads; the only state
// it keeps is each environment's promise tasks in flight.
NAN_MODULE_WORKER_ENABLED(signer, Init)
