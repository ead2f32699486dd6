// The JavaScript boundary: registration, argument checks and answers. Every
// function is made from a row of the core's operations table (wee/); errors
// are built in errors.cc and the promise twins run through scheduler.cc.
//
// Only Node-API (the C API, version 8) is used, so one binary serves every
// host that offers it: each Node.js line, Electron, Bun and Deno.
#include <node_api.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "batch.h"
#include "call.h"
#include "errors.h"
#include "scheduler.h"

namespace boundary {

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------
// Answers of named fields.

std::size_t fieldNames(unsigned fields, const char** names) {
  std::size_t count = 0;
  if (fields & wee::kStateField) names[count++] = "state";
  if (fields & wee::kSizeField) names[count++] = "size";
  if (fields & wee::kStartField) names[count++] = "start";
  if (fields & wee::kIdsField) {
    names[count++] = "id_user";
    names[count++] = "id_video";
  }
  if (fields & wee::kWasField) names[count++] = "was";
  if (fields & wee::kReplacedField) names[count++] = "replaced";
  return count;
}

namespace {

// The fields whose value is a Buffer.
constexpr unsigned kBufferFields = wee::kStartField | wee::kReplacedField;

// A Buffer copy of `length` bytes of its own, or, for a maker, the bytes
// as a Latin-1 string that the maker turns into a Buffer: a tenth of the cost.
napi_value bytesValue(napi_env env, const wee::Block& block, std::size_t length, bool asText) {
  const auto* bytes = reinterpret_cast<const char*>(block.data());
  napi_value value = nullptr;
  if (asText) {
    napi_create_string_latin1(env, bytes, length, &value);
  } else {
    napi_create_buffer_copy(env, length, bytes, nullptr, &value);
  }
  return value;
}

// The values of what a job found, in the order of fieldNames.
void fieldValues(napi_env env, const wee::Found& found, bool bytesAsText, napi_value* values) {
  std::size_t count = 0;
  if (found.fields & wee::kStateField) values[count++] = shortString(env, wee::stateName(found.state));
  if (found.fields & wee::kSizeField) napi_create_int64(env, found.size, &values[count++]);
  // The trailer it came from, and so the key, stays here.
  if (found.fields & wee::kStartField) values[count++] = bytesValue(env, found.start, found.startLength, bytesAsText);
  if (found.fields & wee::kIdsField) {
    napi_create_uint32(env, found.ids.id_user, &values[count++]);
    napi_create_uint32(env, found.ids.id_video, &values[count++]);
  }
  if (found.fields & wee::kWasField) values[count++] = shortString(env, wee::stateName(found.state));
  if (found.fields & wee::kReplacedField) {
    values[count++] = bytesValue(env, found.replaced, found.replacedLength, bytesAsText);
  }
}

// Whether the host has Node's Buffer as a global, for makers of answers with bytes.
bool hasGlobalBuffer(napi_env env) {
  napi_value global = nullptr;
  napi_value buffer = nullptr;
  napi_valuetype type = napi_undefined;
  napi_get_global(env, &global);
  const bool found = napi_get_named_property(env, global, "Buffer", &buffer) == napi_ok &&
                     napi_typeof(env, buffer, &type) == napi_ok && type == napi_function;
  if (!found) clearException(env);
  return found;
}

// The maker of objects of `fields`: a function of the values, in order,
// that returns them as an object literal; compiled once per environment.
napi_value makerOf(napi_env env, Environment& environment, unsigned fields) {
  napi_value maker = nullptr;
  napi_ref& held = environment.makers[fields];
  if (held) {
    napi_get_reference_value(env, held, &maker);
    return maker;
  }
  if (!environment.compilesScripts) return nullptr;  // spares the look for Buffer below
  if ((fields & kBufferFields) && !hasGlobalBuffer(env)) return nullptr;
  const char* names[kMostFieldValues] = {};
  const std::size_t count = fieldNames(fields, names);
  std::string list;
  std::string entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = names[i];
    list.append(i ? ", " : "").append(name);
    const bool bytes = name == "start" || name == "replaced";
    entries.append(i ? ", " : "").append(bytes ? name + ": Buffer.from(" + name + ", 'latin1')" : name);
  }
  const std::string source = "(function answer(" + list + ") { return { " + entries + " }; })";
  if (!runScript(env, source, &maker)) return nullptr;
  napi_create_reference(env, maker, 1, &held);
  return maker;
}

}  // namespace

napi_value answerFields(napi_env env, const wee::Found& found) {
  const char* names[kMostFieldValues] = {};
  napi_value values[kMostFieldValues] = {};
  const std::size_t count = fieldNames(found.fields, names);
  napi_value result = nullptr;
  if (napi_value maker = makerOf(env, *environmentOf(env), found.fields)) {
    fieldValues(env, found, true, values);
    napi_value global = nullptr;
    napi_get_global(env, &global);
    // Fails only with an exception pending (a stack overflow), which is then the answer.
    if (napi_call_function(env, global, maker, count, values, &result) != napi_ok) return nullptr;
    return result;
  }
  fieldValues(env, found, false, values);
  // Defined, not set: no setter on Object.prototype runs.
  napi_property_descriptor properties[kMostFieldValues] = {};
  for (std::size_t i = 0; i < count; ++i) {
    properties[i] = {names[i], nullptr, nullptr, nullptr, nullptr, values[i], napi_default_jsproperty, nullptr};
  }
  napi_create_object(env, &result);
  napi_define_properties(env, result, count, properties);
  return result;
}

namespace {

napi_value answerOf(napi_env env, const wee::Job& job, napi_value path) {
  switch (job.op->answer) {
    case wee::Answer::Path: return job.answer ? path : undefinedValue(env);
    case wee::Answer::Boolean: {
      napi_value value = nullptr;
      napi_get_boolean(env, job.answer, &value);
      return value;
    }
    case wee::Answer::Nothing: return undefinedValue(env);
    case wee::Answer::Fields: return answerFields(env, job.found);
    case wee::Answer::Each: break;  // a promise only (batch.cc)
  }
  return undefinedValue(env);
}

// The synchronous functions: the whole call on the caller's thread.
napi_value callNow(napi_env env, napi_callback_info info) {
  const Call call = callOf(env, info);
  wee::Job job;
  if (napi_value refused = prepare(env, call, job)) {
    napi_throw(env, refused);
    return nullptr;
  }
  job.op->run(job);
  napi_value value = nullptr;
  if (!settle(env, job, call.args[0], &value)) {
    napi_throw(env, value);
    return nullptr;
  }
  return value;
}

// ---------------------------------------------------------------------------
// Registration.

void tearDown(void* argument) {
  auto* environment = static_cast<Environment*>(argument);
  closeScheduler(environment->scheduler);
  closeBatches(environment->batches);
  for (napi_ref& held : environment->makers) {
    if (held) napi_delete_reference(environment->env, held);
  }
  delete environment;
}

napi_value makeFunction(napi_env env, const wee::Operation& op, napi_callback callback) {
  napi_value function = nullptr;
  napi_create_function(env, op.name, NAPI_AUTO_LENGTH, callback, const_cast<wee::Operation*>(&op), &function);
  return function;
}

constexpr auto kHidden = static_cast<napi_property_attributes>(napi_writable | napi_configurable);

napi_value init(napi_env env, napi_value exports) {
  auto* environment = new Environment();
  environment->env = env;
  environment->scheduler = openScheduler(env);
  environment->batches = openBatches(env);
  if (!environment->scheduler || !environment->batches ||
      napi_set_instance_data(env, environment, nullptr, nullptr) != napi_ok ||
      napi_add_env_cleanup_hook(env, tearDown, environment) != napi_ok) {
    closeScheduler(environment->scheduler);
    closeBatches(environment->batches);
    delete environment;
    return nullptr;
  }

  // The functions, and their promise twins on a `promises` object that is
  // not enumerable; an unlisted function is not either, so the module's own
  // keys, and the promises', stay the five. A batch's promise runs through
  // batch.cc.
  constexpr std::size_t kCount = sizeof wee::kOperations / sizeof wee::kOperations[0];
  napi_property_descriptor now[kCount] = {};
  napi_property_descriptor later[kCount] = {};
  std::size_t nowCount = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const wee::Operation& op = wee::kOperations[i];
    const napi_property_attributes attributes = op.enumerable ? napi_default_jsproperty : kHidden;
    if (op.synchronous) {
      now[nowCount++] = {op.name, nullptr, nullptr, nullptr, nullptr, makeFunction(env, op, callNow), attributes, nullptr};
    }
    const napi_callback promised = op.answer == wee::Answer::Each ? callMany : callLater;
    later[i] = {op.name, nullptr, nullptr, nullptr, nullptr, makeFunction(env, op, promised), attributes, nullptr};
  }
  napi_value promises = nullptr;
  napi_create_object(env, &promises);
  napi_define_properties(env, exports, nowCount, now);
  napi_define_properties(env, promises, kCount, later);
  // takeHeapLimit: for index.js, which calls it at load and removes it.
  napi_value heapLimit = nullptr;
  napi_create_function(env, "takeHeapLimit", NAPI_AUTO_LENGTH, takeHeapLimit, nullptr, &heapLimit);
  // How long a view waits for a writer's lock, for lib/playback.js, whose
  // streams wait as long for descriptors: read-only, and not enumerable either.
  napi_value lockWait = nullptr;
  napi_create_uint32(env, static_cast<std::uint32_t>(wee::kLockWait.count()), &lockWait);
  const napi_property_descriptor hidden[] = {
      {"promises", nullptr, nullptr, nullptr, nullptr, promises, kHidden, nullptr},
      {"takeHeapLimit", nullptr, nullptr, nullptr, nullptr, heapLimit, kHidden, nullptr},
      {"lockWaitMs", nullptr, nullptr, nullptr, nullptr, lockWait, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof hidden / sizeof hidden[0], hidden);
  return exports;
}

}  // namespace

Environment* environmentOf(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<Environment*>(data);
}

Call callOf(napi_env env, napi_callback_info info) {
  Call call;
  void* data = nullptr;
  napi_get_cb_info(env, info, &call.count, call.args, nullptr, &data);
  call.op = static_cast<const wee::Operation*>(data);
  return call;
}

napi_value prepare(napi_env env, const Call& call, wee::Job& job) {
  const wee::Operation& op = *call.op;
  job.op = &op;
  if (call.count < op.arity) return failureError(env, op, wee::Failure::MissingArguments);
  if (typeOf(env, call.args[0]) != napi_string) return failureError(env, op, wee::Failure::WrongType);
  if (op.takesIds) {
    // Ids: numbers outside 0..4294967295 and non-integers are wrong values,
    // anything else a wrong type. The fourth argument must be a string; its
    // text is not stored.
    std::uint32_t* ids[] = {&job.ids.id_user, &job.ids.id_video};
    for (std::size_t index : {1, 2}) {
      if (!isUint32(env, call.args[index], *ids[index - 1])) {
        const bool number = typeOf(env, call.args[index]) == napi_number;
        return failureError(env, op, number ? wee::Failure::WrongValue : wee::Failure::WrongType);
      }
    }
    if (typeOf(env, call.args[3]) != napi_string) return failureError(env, op, wee::Failure::WrongType);
  }
  readPath(env, call.args[0], job.path);
  // A NUL would make the open name another file than the caller meant.
  if (job.path.find('\0') != std::string::npos) return failureError(env, op, wee::Failure::NullBytes);
  return nullptr;
}

bool queueWork(napi_env env, const char* name, napi_async_execute_callback execute,
               napi_async_complete_callback complete, void* data, napi_async_work* work) {
  *work = nullptr;
  if (napi_create_async_work(env, nullptr, shortString(env, name), execute, complete, data, work) != napi_ok) {
    *work = nullptr;
    return false;
  }
  if (napi_queue_async_work(env, *work) == napi_ok) return true;
  napi_delete_async_work(env, *work);
  *work = nullptr;
  return false;
}

bool runScript(napi_env env, const std::string& source, napi_value* result) {
  Environment& environment = *environmentOf(env);
  if (!environment.compilesScripts) return false;
  if (napi_run_script(env, shortString(env, source), result) == napi_ok) return true;
  clearException(env);
  environment.compilesScripts = false;
  return false;
}

bool runsJavaScript(napi_env env) {
  // Refused, as every call that may run JavaScript is, once none can run.
  const napi_value undefined = undefinedValue(env);
  bool same = false;
  return napi_strict_equals(env, undefined, undefined, &same) == napi_ok;
}

bool settle(napi_env env, const wee::Job& job, napi_value path, napi_value* value) {
  if (job.outcome.failed()) {
    *value = outcomeError(env, job);
    return false;
  }
  *value = answerOf(env, job, path);
  if (*value) return true;
  napi_get_and_clear_last_exception(env, value);
  return false;
}

}  // namespace boundary

// Context-aware: each environment (the main thread, each worker) runs init
// and gets its own exports and tasks.
NAPI_MODULE_INIT() { return boundary::init(env, exports); }
