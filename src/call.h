// One call of an operation, as the synchronous functions (signer.cc) and
// the promise path (scheduler.cc) both make it: the arguments checked into
// a job, and a finished job settled into its answer or its error.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "wee/operations.h"

namespace boundary {

struct Scheduler;
struct Batches;

// Every set of fields an answer may hold (wee::Field).
constexpr std::size_t kFieldSets = 1u << 6;

// What each environment (the main thread, each worker) keeps.
struct Environment {
  napi_env env = nullptr;
  // Makers of answers of named fields, one per set, compiled when first
  // needed: an object literal in JavaScript is made from a boilerplate with
  // its shape ready, several times faster than an object that Node-API
  // fills property by property. Where the host compiles no script, the
  // answers are filled in property by property.
  napi_ref makers[kFieldSets] = {};
  bool compilesScripts = true;  // until the host refuses a script (runScript)
  Scheduler* scheduler = nullptr;
  Batches* batches = nullptr;
};

Environment* environmentOf(napi_env env);

// Arguments read: the path, and sign's two ids and text.
constexpr std::size_t kMostArguments = 4;

struct Call {
  const wee::Operation* op = nullptr;
  std::size_t count = kMostArguments;
  napi_value args[kMostArguments] = {};
};

// The call of a function made for an operation's row.
Call callOf(napi_env env, napi_callback_info info);

// Checks the call's arguments and fills `job` from them. Returns the error
// to raise, or nullptr when the call may go on.
napi_value prepare(napi_env env, const Call& call, wee::Job& job);

// Whether a success may answer with the caller's path string, which a
// promise must then keep until it settles.
constexpr bool answersPath(const wee::Operation& op) { return op.answer == wee::Answer::Path; }

// The names of a set of fields (wee::Field), in the order an answer gives
// them, and how many.
constexpr std::size_t kMostFieldValues = 7;
std::size_t fieldNames(unsigned fields, const char** names);

// An answer of named fields, made the way the functions make theirs.
napi_value answerFields(napi_env env, const wee::Found& found);

// The host's thread pool's size, as libuv reads it; Node's default is 4.
inline std::size_t poolSize() {
  const char* text = std::getenv("UV_THREADPOOL_SIZE");
  const long size = text ? std::strtol(text, nullptr, 10) : 0;
  return size >= 1 && size <= 1024 ? static_cast<std::size_t>(size) : 4;
}

// A pool item named `name`, made and queued: `execute` on the pool, then
// `complete` on this thread. False only while the environment is being
// torn down; `work` is then null.
bool queueWork(napi_env env, const char* name, napi_async_execute_callback execute,
               napi_async_complete_callback complete, void* data, napi_async_work* work);

// `source` compiled and run, its value in `result`: false where the host
// refuses scripts (some runtimes compile none), and from then on in this
// environment without trying again; each caller then does without.
bool runScript(napi_env env, const std::string& source, napi_value* result);

// Whether the environment still runs JavaScript. A worker being terminated
// (or calling process.exit) runs the completions of its pool items before
// its cleanup hooks: a completion that queued another pool item then would
// keep it running every call still queued before it could end. Asked at
// the start of a completion, before anything of its own is pending.
bool runsJavaScript(napi_env env);

// What a finished job answers: true with its result in `value`, or false
// with the error. `path` is the caller's own path argument.
bool settle(napi_env env, const wee::Job& job, napi_value path, napi_value* value);

}  // namespace boundary
