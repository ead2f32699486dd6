// The JavaScript boundary: argument checks, messages, errors and results.
// The file format and the file system are the core's (wee/).
//
// Only Node-API (the C API, version 8) is used, so one binary serves every
// host that offers it: each Node.js line, Electron, Bun and Deno.
#include <node_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "wee/job.h"

namespace {

// Every message is kPrefix, the function's name, kSeparator and a case text.
constexpr char kPrefix[] = "KelvoSigner-->";
constexpr char kSeparator[] = " >> ";
constexpr char kWrongArgumentsShort[] = "Wrong arguments.";
constexpr char kWrongArgumentsPath[] =
    "Wrong arguments: first argument must be a string which define path of file.";
constexpr char kErrorJoint[] = " - ERROR: ";
constexpr char kFileQuoted[] = "File: '";
// Follows the write's OS text when a failed append could not be undone.
constexpr char kNotCutBack[] = "; the file could not be cut back to its old length of ";
constexpr char kNotCutBackJoint[] = " bytes: ";
// Stands in a message for the end of a path too long for any string to hold with it.
constexpr char kPathCut[] = "...";
constexpr std::size_t kPathShownWhenCut = 4096;

// ---------------------------------------------------------------------------
// Failures: one row each.

enum class Fault {
  MissingArguments, WrongType, WrongValue, NullBytes, Open, Read, Write, NotWee, TooShort, Locked, Changed, Grew,
};

// How a failure's message is made after "KelvoSigner-->NAME >> ".
enum class Form {
  Plain,           // the text
  WrongArguments,  // the operation's own wrong-arguments text
  Os,              // the text, the path, " - ERROR: ", the OS's text; with code, errno, syscall and path
  AboutFile,       // "File: '", the path, the text
};

struct FaultRow {
  Fault fault;
  wee::Failure failure;  // the core's outcome it stands for; None for argument failures
  const char* code;      // nullptr for Form::Os, whose code is the errno's name
  Form form;
  const char* text;
};

constexpr FaultRow kFaults[] = {
    {Fault::MissingArguments, wee::Failure::None, "ERR_MISSING_ARGS", Form::Plain, "Wrong number of arguments"},
    {Fault::WrongType, wee::Failure::None, "ERR_INVALID_ARG_TYPE", Form::WrongArguments, nullptr},
    {Fault::WrongValue, wee::Failure::None, "ERR_INVALID_ARG_VALUE", Form::WrongArguments, nullptr},
    {Fault::NullBytes, wee::Failure::None, "ERR_INVALID_ARG_VALUE", Form::Plain,
     "Wrong arguments: path must not contain null bytes."},
    {Fault::Open, wee::Failure::Open, nullptr, Form::Os, "Can't open file: "},
    {Fault::Read, wee::Failure::Read, nullptr, Form::Os, "Can't read file: "},
    {Fault::Write, wee::Failure::Write, nullptr, Form::Os, "Can't write file: "},
    {Fault::NotWee, wee::Failure::NotWee, "ERR_NOT_WEE", Form::AboutFile, "' is not a WEE."},
    {Fault::TooShort, wee::Failure::TooShort, "ERR_WEE_TOO_SHORT", Form::AboutFile, "' is too short for a WEE."},
    {Fault::Locked, wee::Failure::Locked, "ERR_WEE_LOCKED", Form::AboutFile, "' starts with a locked header."},
    {Fault::Changed, wee::Failure::Changed, "ERR_WEE_CHANGED", Form::AboutFile,
     "' has been changed since it was signed."},
    {Fault::Grew, wee::Failure::Grew, "ERR_WEE_GREW", Form::AboutFile, "' grew while it was being signed."},
};

const FaultRow& rowOf(Fault fault) {
  for (const FaultRow& row : kFaults) {
    if (row.fault == fault) return row;
  }
  return kFaults[0];  // unreachable: every Fault has its row
}

const FaultRow& rowOf(wee::Failure failure) {
  for (const FaultRow& row : kFaults) {
    if (row.failure == failure && failure != wee::Failure::None) return row;
  }
  return rowOf(Fault::Read);  // unreachable: every failed outcome has its row
}

// ---------------------------------------------------------------------------
// Operations: one row each.

// Makes the JavaScript answer of a successful job; `path` is the caller's
// own path argument.
using Answer = napi_value (*)(napi_env env, const wee::Job& job, napi_value path);

struct Operation {
  const char* name;
  std::size_t arity;           // fewer arguments: ERR_MISSING_ARGS
  const char* wrongArguments;  // the text of a wrong argument
  bool takesIds;               // sign's (path, id_user, id_video, text)
  wee::Kind kind;              // the core's call
  Answer answer;
  // Among the module's own enumerable keys, which stay the five they have
  // always been; a later function is there all the same, unlisted.
  bool listed;
};

napi_value undefinedValue(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value answerPathIfAppended(napi_env env, const wee::Job& job, napi_value path) {
  return job.answer ? path : undefinedValue(env);
}
napi_value answerPath(napi_env, const wee::Job&, napi_value path) { return path; }
napi_value answerBoolean(napi_env env, const wee::Job& job, napi_value) {
  napi_value value = nullptr;
  napi_get_boolean(env, job.answer, &value);
  return value;
}
napi_value answerNothing(napi_env env, const wee::Job&, napi_value) { return undefinedValue(env); }
napi_value answerIds(napi_env env, const wee::Job& job, napi_value);
napi_value answerInspection(napi_env env, const wee::Job& job, napi_value);

// The export table, in its order.
constexpr Operation kOperations[] = {
    {"sign", 3, kWrongArgumentsShort, true, wee::Kind::Sign, answerPathIfAppended, true},
    {"unsign", 1, kWrongArgumentsShort, false, wee::Kind::Unsign, answerPath, true},
    {"isWee", 1, kWrongArgumentsPath, false, wee::Kind::IsWee, answerBoolean, true},
    {"resign", 1, kWrongArgumentsPath, false, wee::Kind::Resign, answerNothing, true},
    {"getIds", 1, kWrongArgumentsPath, false, wee::Kind::GetIds, answerIds, true},
    {"inspect", 1, kWrongArgumentsPath, false, wee::Kind::Inspect, answerInspection, false},
};

// inspect's states as JavaScript names them, and whether a WEE's ids come with them.
struct StateRow {
  wee::WeeState state;
  const char* name;
  bool withIds;
};

constexpr StateRow kStates[] = {
    {wee::WeeState::Plain, "plain", false},
    {wee::WeeState::PlainLockedStart, "plain-locked-start", false},
    {wee::WeeState::Open, "open", true},
    {wee::WeeState::Locked, "locked", true},
    {wee::WeeState::Changed, "changed", true},
};

const StateRow& rowOf(wee::WeeState state) {
  for (const StateRow& row : kStates) {
    if (row.state == state) return row;
  }
  return kStates[0];  // unreachable: every state has its row
}

// Whether a success may answer with the caller's path string, which a
// promise must then keep until it settles.
constexpr bool answersPath(const Operation& op) { return op.answer == answerPath || op.answer == answerPathIfAppended; }

// Arguments read: the path, and sign's two ids and text.
constexpr std::size_t kMostArguments = 4;

// ---------------------------------------------------------------------------
// Strings.

// Whatever a failed string call left pending is dropped: the error being
// built is the one to raise.
void clearException(napi_env env) {
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
}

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

// A text of this file's (a message part, a code, an OS text): always fits.
napi_value shortString(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  makeString(env, text, &value);
  return value;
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

// ---------------------------------------------------------------------------
// Errors.

struct Field {
  const char* name;
  napi_value value;
};

// The one place errors are made: a TypeError whose fields are own data
// properties, defined before anybody sees it, so no setter on a prototype
// runs and nothing is left half made when it is thrown or rejected with.
napi_value typeError(napi_env env, napi_value message, std::initializer_list<Field> fields) {
  napi_value error = nullptr;
  if (napi_create_type_error(env, nullptr, message, &error) != napi_ok) return undefinedValue(env);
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

std::string messageHead(const Operation& op) { return std::string(kPrefix) + op.name + kSeparator; }

// The error for `fault` in a call of `op`: `path` and `io` where the row's
// form names them, `more` after an OS text.
napi_value faultError(napi_env env, const Operation& op, Fault fault, std::string_view path = {},
                      const wee::IoStatus& io = {}, const std::string& more = {}) {
  const FaultRow& row = rowOf(fault);
  const std::string head = messageHead(op);
  switch (row.form) {
    case Form::Plain:
      return typeError(env, shortString(env, head + row.text), {{"code", shortString(env, row.code)}});
    case Form::WrongArguments:
      return typeError(env, shortString(env, head + op.wrongArguments), {{"code", shortString(env, row.code)}});
    case Form::AboutFile:
      return typeError(env, messageWithPath(env, head + kFileQuoted, path, row.text),
                       {{"code", shortString(env, row.code)}});
    case Form::Os: {
      napi_value number = nullptr;
      napi_create_int32(env, wee::nodeErrorNumber(io.error), &number);
      return typeError(env, messageWithPath(env, head + row.text, path, kErrorJoint + wee::errorText(io.error) + more),
                       {{"code", shortString(env, wee::errorName(io.error))},
                        {"errno", number},
                        {"syscall", shortString(env, io.syscall ? io.syscall : "")},
                        {"path", pathString(env, path)}});
    }
  }
  return undefinedValue(env);
}

napi_value outcomeError(napi_env env, const Operation& op, const wee::Job& job) {
  const wee::Outcome& outcome = job.outcome;
  std::string more;
  if (outcome.failure == wee::Failure::Write && outcome.cutBack.failed()) {
    more = kNotCutBack + std::to_string(outcome.oldSize) + kNotCutBackJoint + wee::errorText(outcome.cutBack.error);
  }
  return faultError(env, op, rowOf(outcome.failure).fault, job.path, outcome.io, more);
}

// ---------------------------------------------------------------------------
// What each environment (the main thread, each worker) keeps.

struct Task;
struct Runner;

struct Environment {
  napi_env env;
  // Make getIds' and inspect's results: an object literal in JavaScript is
  // made from a boilerplate with its shape ready, several times faster than
  // an object that Node-API fills property by property.
  napi_ref makeIds = nullptr;
  napi_ref makeInspection = nullptr;
  // Runners at most: twice the pool's threads (see the promise functions).
  std::size_t runnerLimit = 8;
  std::unordered_set<Runner*> runners;  // this thread's only
  // Promise calls that found the writers' lock held: each tries again from
  // a timer of this thread's (the host's own setTimeout), so no thread of
  // the pool sleeps while another program holds a lock.
  std::unordered_set<Task*> waitingForLock;
  napi_ref setTimeout = nullptr;
  napi_ref retryTask = nullptr;

  // The promise calls waiting for a runner, and whether the environment is
  // being torn down (a worker ending, the process exiting): then there is
  // no more JavaScript, waiting calls are dropped unsettled and runners stop
  // after the call in hand. Shared with the runners on the pool.
  std::mutex mutex;
  std::deque<Task*> queued;
  bool closing = false;

  void finishIfIdle() {
    if (closing && runners.empty()) delete this;
  }
};

Environment* environmentOf(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<Environment*>(data);
}

constexpr char kMakeIdsSource[] = "(function ids(id_user, id_video) { return { id_user, id_video }; })";
// Called with the state alone for a file that is no WEE.
constexpr char kMakeInspectionSource[] =
    "(function inspection(state, id_user, id_video) {"
    " return id_user === undefined ? { state } : { state, id_user, id_video }; })";

// The function of `source`, compiled once; nullptr where the host compiles
// no script, and the answers are then filled in property by property.
napi_ref compileMaker(napi_env env, const char* source) {
  napi_value function = nullptr;
  napi_ref held = nullptr;
  if (napi_run_script(env, shortString(env, source), &function) == napi_ok) {
    napi_create_reference(env, function, 1, &held);
  } else {
    clearException(env);
  }
  return held;
}

// ---------------------------------------------------------------------------
// Arguments and answers.

napi_valuetype typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type;
}

// What v8's IsUint32 accepts: an integer number from 0 to 4294967295, and
// not -0.
bool isUint32(napi_env env, napi_value value, std::uint32_t& result) {
  double number = 0;
  if (napi_get_value_double(env, value, &number) != napi_ok) return false;
  if (!(number >= 0 && number <= 4294967295.0) || number != std::floor(number) || std::signbit(number)) return false;
  result = static_cast<std::uint32_t>(number);
  return true;
}

// The path as UTF-8, converted as Node's fs converts paths (a lone
// surrogate becomes U+FFFD), so that both name the same file.
void readPath(napi_env env, napi_value value, std::string& path) {
  char buffer[1024];
  std::size_t length = 0;
  napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
  // Whole characters only are copied: up to three bytes short of full may
  // still mean the path was cut.
  if (length + 4 < sizeof buffer) {
    path.assign(buffer, length);
    return;
  }
  napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  path.resize(length);
  napi_get_value_string_utf8(env, value, &path[0], length + 1, &length);
  path.resize(length);
}

// Checks the arguments of `op` and fills `job` from them. Returns the error
// to raise, or nullptr when the call may go on.
napi_value prepare(napi_env env, const Operation& op, std::size_t count, const napi_value* args, wee::Job& job) {
  if (count < op.arity) return faultError(env, op, Fault::MissingArguments);
  if (typeOf(env, args[0]) != napi_string) return faultError(env, op, Fault::WrongType);
  if (op.takesIds) {
    // Ids: numbers outside 0..4294967295 and non-integers are wrong values,
    // anything else a wrong type. The fourth argument must be a string; its
    // text is not stored.
    std::uint32_t* ids[] = {&job.ids.id_user, &job.ids.id_video};
    for (std::size_t index : {1, 2}) {
      if (!isUint32(env, args[index], *ids[index - 1])) {
        return faultError(env, op, typeOf(env, args[index]) == napi_number ? Fault::WrongValue : Fault::WrongType);
      }
    }
    if (typeOf(env, args[3]) != napi_string) return faultError(env, op, Fault::WrongType);
  }
  readPath(env, args[0], job.path);
  // A NUL would make the open name another file than the caller meant.
  if (job.path.find('\0') != std::string::npos) return faultError(env, op, Fault::NullBytes);
  job.kind = op.kind;
  return nullptr;
}

// An object of `count` values under `names`, in that order: made by
// `maker`, or defined property by property where there is none.
napi_value makeObject(napi_env env, napi_ref maker, const char* const* names, const napi_value* values,
                      std::size_t count) {
  napi_value result = nullptr;
  if (maker) {
    napi_value make = nullptr;
    napi_value global = nullptr;
    napi_get_reference_value(env, maker, &make);
    napi_get_global(env, &global);
    // Fails only with an exception pending (a stack overflow), which is then the answer.
    if (napi_call_function(env, global, make, count, values, &result) != napi_ok) return nullptr;
    return result;
  }
  // Defined, not set: no setter on Object.prototype runs.
  napi_property_descriptor properties[3] = {};
  for (std::size_t i = 0; i < count; ++i) {
    properties[i] = {names[i], nullptr, nullptr, nullptr, nullptr, values[i], napi_default_jsproperty, nullptr};
  }
  napi_create_object(env, &result);
  napi_define_properties(env, result, count, properties);
  return result;
}

void makeIdValues(napi_env env, const wee::WeeHeader& ids, napi_value* values) {
  napi_create_uint32(env, ids.id_user, &values[0]);
  napi_create_uint32(env, ids.id_video, &values[1]);
}

napi_value answerIds(napi_env env, const wee::Job& job, napi_value) {
  static constexpr const char* kNames[] = {"id_user", "id_video"};
  napi_value values[2] = {};
  makeIdValues(env, job.ids, values);
  return makeObject(env, environmentOf(env)->makeIds, kNames, values, 2);
}

napi_value answerInspection(napi_env env, const wee::Job& job, napi_value) {
  static constexpr const char* kNames[] = {"state", "id_user", "id_video"};
  const StateRow& row = rowOf(job.inspection.state);
  napi_value values[3] = {shortString(env, row.name)};
  if (row.withIds) makeIdValues(env, job.inspection.ids, values + 1);
  return makeObject(env, environmentOf(env)->makeInspection, kNames, values, row.withIds ? 3 : 1);
}

// What a finished job answers: true with its result in `value`, or false
// with the error.
bool settle(napi_env env, const Operation& op, const wee::Job& job, napi_value path, napi_value* value) {
  if (job.outcome.failed()) {
    *value = outcomeError(env, op, job);
    return false;
  }
  *value = op.answer(env, job, path);
  if (*value) return true;
  napi_get_and_clear_last_exception(env, value);
  return false;
}

struct Call {
  const Operation* op = nullptr;
  std::size_t count = kMostArguments;
  napi_value args[kMostArguments] = {};
};

Call callOf(napi_env env, napi_callback_info info) {
  Call call;
  void* data = nullptr;
  napi_get_cb_info(env, info, &call.count, call.args, nullptr, &data);
  call.op = static_cast<const Operation*>(data);
  return call;
}

// The synchronous functions: the whole call on the caller's thread.
napi_value callNow(napi_env env, napi_callback_info info) {
  const Call call = callOf(env, info);
  wee::Job job;
  if (napi_value refused = prepare(env, *call.op, call.count, call.args, job)) {
    napi_throw(env, refused);
    return nullptr;
  }
  wee::run(job);
  napi_value value = nullptr;
  if (!settle(env, *call.op, job, call.args[0], &value)) {
    napi_throw(env, value);
    return nullptr;
  }
  return value;
}

// ---------------------------------------------------------------------------
// The promise functions: the arguments are checked and copied here and the
// call is queued; runners on the host's thread pool take calls from the
// queue and do their file work, and each runner's promises are settled
// back on this thread, in one go, with what the synchronous functions
// would have answered.
//
// A pool item of its own for every call would cost this thread several
// microseconds a promise in the host's bookkeeping, more than the file work
// itself. A runner goes on to the next waiting call for up to kBatchTime,
// then hands back what it did, so its promises settle together and soon.
// There are twice as many runners as the pool has threads: while one hands
// its batch back, another waits in the pool's queue, so no thread idles.
// Only as many as the pool has threads run at once, each on one call at a
// time, so no more files are open at once than that.

constexpr std::chrono::microseconds kBatchTime{1000};
constexpr std::size_t kBatchMost = 256;

struct Task {
  const Operation* op = nullptr;
  wee::Job job;
  napi_deferred deferred = nullptr;
  // The caller's path string, for sign and unsign to answer with. Before
  // Node-API 10 a reference holds objects only, so it sits in an array.
  napi_ref pathHolder = nullptr;
  // While the lock is busy: when the wait ends, and the pause before the next try.
  std::chrono::steady_clock::time_point lockDeadline{};
  std::chrono::milliseconds lockPause{0};
};

struct Runner {
  Environment* environment = nullptr;
  napi_async_work work = nullptr;
  std::vector<Task*> done;  // the pool's while it runs, then this thread's
};

// The pool's side: calls taken from the queue until it is empty, the
// environment closes, or the batch is full.
void runQueued(napi_env, void* data) {
  auto* runner = static_cast<Runner*>(data);
  Environment& environment = *runner->environment;
  const auto deadline = std::chrono::steady_clock::now() + kBatchTime;
  for (;;) {
    Task* task = nullptr;
    {
      const std::lock_guard<std::mutex> guard(environment.mutex);
      if (environment.closing || environment.queued.empty()) return;
      task = environment.queued.front();
      environment.queued.pop_front();
    }
    wee::run(task->job);
    runner->done.push_back(task);
    if (runner->done.size() >= kBatchMost || std::chrono::steady_clock::now() >= deadline) return;
  }
}

void settleTask(napi_env env, const Task& task) {
  napi_value path = nullptr;
  if (task.pathHolder) {
    napi_value holder = nullptr;
    napi_get_reference_value(env, task.pathHolder, &holder);
    napi_get_element(env, holder, 0, &path);
  }
  napi_value value = nullptr;
  if (settle(env, *task.op, task.job, path, &value)) {
    napi_resolve_deferred(env, task.deferred, value);
  } else {
    napi_reject_deferred(env, task.deferred, value);
  }
  if (task.pathHolder) napi_delete_reference(env, task.pathHolder);
}

void settleRun(napi_env env, napi_status status, void* data);

// False only while the environment is being torn down.
bool startRunner(napi_env env, Runner* runner) {
  napi_value name = shortString(env, "signer:promise");
  if (napi_create_async_work(env, nullptr, name, runQueued, settleRun, runner, &runner->work) != napi_ok) return false;
  if (napi_queue_async_work(env, runner->work) == napi_ok) return true;
  napi_delete_async_work(env, runner->work);
  runner->work = nullptr;
  return false;
}

// A call that found the lock busy, tried again after the next pause,
// while the wait has time left: true when a timer will bring it back.
bool retryLater(napi_env env, Environment* environment, Task* task) {
  using Clock = std::chrono::steady_clock;
  if (!task->job.outcome.io.lockBusy || !environment->setTimeout) return false;
  const Clock::time_point now = Clock::now();
  if (task->lockPause.count() == 0) {
    task->lockDeadline = now + wee::kLockWait;
    task->lockPause = wee::kFirstLockPause;
  } else {
    task->lockPause = wee::nextLockPause(task->lockPause);
  }
  if (now >= task->lockDeadline) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(task->lockDeadline - now);
  napi_value setTimeout = nullptr;
  napi_value retry = nullptr;
  napi_value args[3] = {};
  napi_value global = nullptr;
  napi_value timer = nullptr;
  napi_get_reference_value(env, environment->setTimeout, &setTimeout);
  napi_get_reference_value(env, environment->retryTask, &retry);
  args[0] = retry;
  napi_create_double(env, static_cast<double>(std::min(task->lockPause, left + std::chrono::milliseconds{1}).count()),
                     &args[1]);
  napi_create_external(env, task, nullptr, nullptr, &args[2]);
  napi_get_global(env, &global);
  if (napi_call_function(env, global, setTimeout, 3, args, &timer) != napi_ok) {
    clearException(env);
    return false;
  }
  environment->waitingForLock.insert(task);
  return true;
}

// This thread's side: the runner's promises settled (or put back to wait
// for a lock), and the runner sent back to the pool while calls wait.
void settleRun(napi_env env, napi_status, void* data) {
  auto* runner = static_cast<Runner*>(data);
  Environment* environment = runner->environment;
  napi_delete_async_work(env, runner->work);
  runner->work = nullptr;
  std::vector<Task*> done;
  done.swap(runner->done);
  bool waiting = false;
  {
    const std::lock_guard<std::mutex> guard(environment->mutex);
    waiting = !environment->queued.empty();
  }
  for (Task* task : done) {
    if (!environment->closing) {
      if (retryLater(env, environment, task)) continue;
      settleTask(env, *task);
    }
    delete task;
  }
  if (!environment->closing && waiting && startRunner(env, runner)) return;
  environment->runners.erase(runner);
  delete runner;
  environment->finishIfIdle();
}

void tearDown(void* argument) {
  auto* environment = static_cast<Environment*>(argument);
  std::deque<Task*> dropped;
  {
    const std::lock_guard<std::mutex> guard(environment->mutex);
    environment->closing = true;
    dropped.swap(environment->queued);
  }
  for (Task* task : dropped) delete task;
  // Their timers never fire now: nothing is waited for.
  for (Task* task : environment->waitingForLock) delete task;
  environment->waitingForLock.clear();
  for (napi_ref* held :
       {&environment->makeIds, &environment->makeInspection, &environment->setTimeout, &environment->retryTask}) {
    if (*held) napi_delete_reference(environment->env, *held);
    *held = nullptr;
  }
  // A runner not started yet ends cancelled; one running stops after its call.
  for (Runner* runner : environment->runners) napi_cancel_async_work(environment->env, runner->work);
  environment->finishIfIdle();
}

void enqueue(napi_env env, Environment* environment, Task* task) {
  {
    const std::lock_guard<std::mutex> guard(environment->mutex);
    environment->queued.push_back(task);
  }
  // Every runner sees the queue before it hands back, so a call queued
  // while all are busy is taken by the next that is free.
  if (environment->runners.size() < environment->runnerLimit) {
    auto* runner = new Runner();
    runner->environment = environment;
    if (startRunner(env, runner)) {
      environment->runners.insert(runner);
    } else {
      delete runner;
    }
  }
}

napi_value callLater(napi_env env, napi_callback_info info) {
  const Call call = callOf(env, info);
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  // Fails only while the environment is being torn down.
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return nullptr;

  auto* task = new Task();
  if (napi_value refused = prepare(env, *call.op, call.count, call.args, task->job)) {
    delete task;
    napi_reject_deferred(env, deferred, refused);
    return promise;
  }
  task->op = call.op;
  task->deferred = deferred;
  if (answersPath(*call.op)) {
    napi_value holder = nullptr;
    napi_create_array_with_length(env, 1, &holder);
    napi_set_element(env, holder, 0, call.args[0]);
    napi_create_reference(env, holder, 1, &task->pathHolder);
  }
  task->job.lockWait = wee::LockWait::Once;
  enqueue(env, environmentOf(env), task);
  return promise;
}

// A call whose pause for the lock is over, back in the queue (the timer's callback).
napi_value retryTask(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr);
  void* data = nullptr;
  if (count < 1 || napi_get_value_external(env, argument, &data) != napi_ok) return nullptr;
  auto* task = static_cast<Task*>(data);
  Environment* environment = environmentOf(env);
  // Only a task of this environment's that still waits is taken.
  if (environment->waitingForLock.erase(task) == 0) return nullptr;
  enqueue(env, environment, task);
  return nullptr;
}

// The host's setTimeout, as it was when the addon was loaded, and the
// function it calls back; without them a busy lock fails at once.
void holdTimers(napi_env env, Environment* environment) {
  napi_value global = nullptr;
  napi_value setTimeout = nullptr;
  napi_value retry = nullptr;
  napi_valuetype type = napi_undefined;
  napi_get_global(env, &global);
  if (napi_get_named_property(env, global, "setTimeout", &setTimeout) != napi_ok ||
      napi_typeof(env, setTimeout, &type) != napi_ok || type != napi_function ||
      napi_create_function(env, "retry", NAPI_AUTO_LENGTH, retryTask, nullptr, &retry) != napi_ok) {
    clearException(env);
    return;
  }
  napi_create_reference(env, setTimeout, 1, &environment->setTimeout);
  napi_create_reference(env, retry, 1, &environment->retryTask);
}

// The pool's size, as libuv reads it; Node's default is 4.
std::size_t poolSize() {
  const char* text = std::getenv("UV_THREADPOOL_SIZE");
  const long size = text ? std::strtol(text, nullptr, 10) : 0;
  return size >= 1 && size <= 1024 ? static_cast<std::size_t>(size) : 4;
}

// ---------------------------------------------------------------------------
// Registration.

napi_value makeFunction(napi_env env, const Operation& op, napi_callback callback) {
  napi_value function = nullptr;
  napi_create_function(env, op.name, NAPI_AUTO_LENGTH, callback, const_cast<Operation*>(&op), &function);
  return function;
}

constexpr auto kHidden = static_cast<napi_property_attributes>(napi_writable | napi_configurable);

napi_value init(napi_env env, napi_value exports) {
  auto* environment = new Environment();
  environment->env = env;
  environment->makeIds = compileMaker(env, kMakeIdsSource);
  environment->makeInspection = compileMaker(env, kMakeInspectionSource);
  environment->runnerLimit = 2 * poolSize();
  holdTimers(env, environment);
  if (napi_set_instance_data(env, environment, nullptr, nullptr) != napi_ok ||
      napi_add_env_cleanup_hook(env, tearDown, environment) != napi_ok) {
    delete environment;
    return nullptr;
  }

  // The functions, and their promise twins on a `promises` object that is
  // not enumerable; an unlisted function is not either, so the module's own
  // keys, and the promises', stay the five.
  constexpr std::size_t kCount = sizeof kOperations / sizeof kOperations[0];
  napi_property_descriptor now[kCount] = {};
  napi_property_descriptor later[kCount] = {};
  for (std::size_t i = 0; i < kCount; ++i) {
    const Operation& op = kOperations[i];
    const napi_property_attributes attributes = op.listed ? napi_default_jsproperty : kHidden;
    now[i] = {op.name, nullptr, nullptr, nullptr, nullptr, makeFunction(env, op, callNow), attributes, nullptr};
    later[i] = {op.name, nullptr, nullptr, nullptr, nullptr, makeFunction(env, op, callLater), attributes, nullptr};
  }
  napi_value promises = nullptr;
  napi_create_object(env, &promises);
  napi_define_properties(env, exports, kCount, now);
  napi_define_properties(env, promises, kCount, later);
  const napi_property_descriptor hidden = {"promises", nullptr, nullptr, nullptr, nullptr, promises, kHidden, nullptr};
  napi_define_properties(env, exports, 1, &hidden);
  return exports;
}

}  // namespace

// Context-aware: each environment (the main thread, each worker) runs init
// and gets its own exports and tasks.
NAPI_MODULE_INIT() { return init(env, exports); }
