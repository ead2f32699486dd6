// The batch calls: one promise for an array of paths, each path a call of
// the row the batch's row names (inspectMany: inspect).
//
// The paths are checked as that row checks one and copied, all into one
// buffer, on the JavaScript thread; an array past the bounds below, or with
// a hole, is refused as it is read, before anything is made for its length. Runners on the host's thread pool take
// them a chunk at a time and run each path's call. Each chunk is settled
// back on the JavaScript thread in one go, in the array's order, by one
// function compiled once per environment that makes the chunk's answers
// from a few words per path and puts them in the results. No promise, task
// or string is made per path: a million paths cost their bytes, one entry
// each for what their call found, and the answers.
//
// As for single calls (scheduler.cc) there are up to twice as many runners
// as the pool has threads, so that no thread idles while a chunk is handed
// back. A runner does one chunk, then is queued again: the pool's other
// users (fs, dns.lookup) take turns with a long batch, and an exit waits for
// no more than the chunks in hand.
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "call.h"
#include "errors.h"

namespace boundary {

namespace {

// Enough paths that handing a chunk back (a wake-up of the JavaScript
// thread, a task queued again) costs it little per path; few enough that
// each thread gets about three of a batch's chunks, so that they all finish
// at about the same time.
constexpr std::size_t kChunkLeast = 32;
constexpr std::size_t kChunkMost = 512;
constexpr std::size_t kChunksPerThread = 3;

// What one call takes, checked as the array is read, before anything is
// made in proportion to its length (an array's length costs its maker
// nothing when it has holes). A heap run out ends the process, so the
// answers may take half of the heap at the most: a quarter for the
// entries, a quarter for their paths' bytes. With every entry failing, an
// answer is an error of up to kEntryHeapMost bytes (865 measured, for a
// value that is no path: its error holds the caller's stack, ten frames by
// Error.stackTraceLimit's default; 270 for a missing file), and each byte
// of its path up to kPathByteHeapMost more (5.7 measured: the message and
// the path field hold it, two bytes a character once one is outside
// Latin-1). The heap's limit is the host's where index.js tells it
// (takeHeapLimit), else kHeapAssumed, Node's default on a large machine;
// the bounds are never more than kPathsMost and kPathBytesMost.
constexpr std::size_t kPathsMost = std::size_t{1} << 20;
constexpr std::size_t kPathBytesMost = std::size_t{1} << 28;
constexpr std::size_t kEntryHeapMost = 1024;
constexpr std::size_t kPathByteHeapMost = 6;
constexpr double kHeapAssumed = 4.0 * (1u << 30);
// The bounds are rounded down to these, for a message that reads well.
constexpr std::size_t kPathsStep = 1024;
constexpr std::size_t kPathBytesStep = std::size_t{1} << 20;

struct Bounds {
  std::size_t paths = 0;
  std::size_t pathBytes = 0;
};

Bounds boundsFor(double heapLimit) {
  const auto within = [](double share, std::size_t each, std::size_t step, std::size_t most) {
    const double count = std::floor(share / static_cast<double>(each) / static_cast<double>(step));
    return count >= static_cast<double>(most / step) ? most : std::max<std::size_t>(1, static_cast<std::size_t>(count)) * step;
  };
  const double quarter = heapLimit / 4;
  return {within(quarter, kEntryHeapMost, kPathsStep, kPathsMost),
          within(quarter, kPathByteHeapMost, kPathBytesStep, kPathBytesMost)};
}

// What the chunk's answers are made from, per path: its fields (0 when it
// failed, and the next word is its error's index), the state's number,
// id_user and id_video.
constexpr std::size_t kWordsPerPath = 4;
// Each field's value among those words, as the maker reads it.
struct FieldWord {
  const char* name;
  const char* value;
};
constexpr FieldWord kFieldWords[] = {
    {"state", "states[words[w + 1]]"},
    {"id_user", "words[w + 2]"},
    {"id_video", "words[w + 3]"},
};

// The fields a batch carries of what each path's call found: its state and
// ids (a batch's row names a row that answers those), a few words a path
// however large the answers of other rows grow.
constexpr unsigned kCarriedFields = wee::kStateField | wee::kIdsField;

// One path and what its call found.
struct Entry {
  std::size_t path = 0;  // where it starts in Batch::paths
  unsigned fields = 0;
  wee::WeeState state = wee::WeeState::Plain;
  wee::WeeHeader ids;
  const char* syscall = nullptr;
  int error = 0;
  // Not None once its call failed; for a path refused at the call, its
  // error is held in Batch::refused.
  wee::Failure failure = wee::Failure::None;
};

// What a batch holds in proportion to its paths.
struct Buffers {
  std::string paths;  // every path, each followed by a NUL
  std::vector<Entry> entries;
};
// Spare buffers kept per environment: a few, none over this size.
constexpr std::size_t kSpareBuffers = 8;
constexpr std::size_t kSpareBytesMost = 8u << 20;

struct Batch {
  const wee::Operation* each = nullptr;
  napi_deferred deferred = nullptr;
  napi_ref results = nullptr;  // the answers so far, in order
  Buffers buffers;
  std::string& paths = buffers.paths;
  std::vector<Entry>& entries = buffers.entries;
  // The errors of the paths refused at the call (not a string, a NUL in
  // it), by their index, in order; and how many are in the results.
  std::vector<std::pair<std::size_t, napi_ref>> refused;
  std::size_t refusedTaken = 0;
  std::size_t chunkSize = kChunkMost;
  std::size_t chunkCount = 0;
  // Under Batches::mutex: the next chunk to hand out, and how many are
  // handed out and not back yet.
  std::size_t nextChunk = 0;
  std::size_t inHand = 0;
  // This thread's: which chunks are back, how many are in the results, and
  // whether the promise is settled (what is still in hand is then dropped).
  std::vector<bool> back;
  std::size_t settledChunks = 0;
  bool over = false;

  std::string_view pathOf(std::size_t index) const {
    const std::size_t end = index + 1 < entries.size() ? entries[index + 1].path : paths.size();
    return std::string_view(paths).substr(entries[index].path, end - 1 - entries[index].path);
  }
};

struct Runner {
  Batches* owner = nullptr;
  napi_async_work work = nullptr;
  // The chunk in hand, taken on the pool; nullptr when there was none.
  Batch* batch = nullptr;
  std::size_t chunk = 0;
  wee::Job job;  // reused: its path keeps its buffer from path to path
};

}  // namespace

struct Batches {
  napi_env env = nullptr;
  std::size_t runnerLimit = 8;
  Bounds bounds = boundsFor(kHeapAssumed);
  std::unordered_set<Runner*> runners;  // this thread's
  std::unordered_set<Batch*> batches;   // this thread's: every one not yet freed
  // The chunk maker, the words and the errors it reads, and what opens and
  // closes a batch's results, made once, when first needed.
  napi_ref fill = nullptr;
  napi_ref wordArray = nullptr;
  std::uint32_t* words = nullptr;
  napi_ref errorSlots = nullptr;
  napi_ref openResults = nullptr;
  napi_ref closeResults = nullptr;
  // The reader of a batch's paths and the function it hands them to, made
  // once; the batch being read, and a job whose path buffer is reused.
  napi_ref gather = nullptr;
  napi_ref take = nullptr;
  Batch* reading = nullptr;
  wee::Job checking;
  // Buffers of batches that are over, for the next: fresh memory costs a
  // page fault per page on first touch, more than reading a path.
  std::vector<Buffers> spare;

  // The batches with chunks not yet handed out, in arrival order, and
  // whether the environment is being torn down; shared with the runners.
  std::mutex mutex;
  std::deque<Batch*> waiting;
  std::atomic<bool> closing{false};

  void finishIfIdle() {
    if (!closing || !runners.empty()) return;
    for (Batch* batch : batches) delete batch;
    delete this;
  }
};

namespace {

// The pool's side: the next chunk waiting, each path's call run.
void runChunk(napi_env, void* data) {
  auto* runner = static_cast<Runner*>(data);
  Batches& owner = *runner->owner;
  Batch* batch = nullptr;
  {
    const std::lock_guard<std::mutex> guard(owner.mutex);
    if (owner.closing || owner.waiting.empty()) return;
    batch = owner.waiting.front();
    runner->chunk = batch->nextChunk++;
    ++batch->inHand;
    if (batch->nextChunk == batch->chunkCount) owner.waiting.pop_front();
  }
  runner->batch = batch;
  wee::Job& job = runner->job;
  job.op = batch->each;
  const std::size_t begin = runner->chunk * batch->chunkSize;
  const std::size_t end = std::min(begin + batch->chunkSize, batch->entries.size());
  for (std::size_t i = begin; i < end; ++i) {
    if (owner.closing.load(std::memory_order_relaxed)) return;
    Entry& entry = batch->entries[i];
    if (entry.failure != wee::Failure::None) continue;
    const std::string_view path = batch->pathOf(i);
    job.path.assign(path.data(), path.size());
    job.found = {};
    batch->each->run(job);
    entry.fields = job.found.fields & kCarriedFields;
    entry.state = job.found.state;
    entry.ids = job.found.ids;
    entry.failure = job.outcome.failure;
    entry.error = job.outcome.io.error;
    entry.syscall = job.outcome.io.syscall;
  }
}

void releaseReferences(napi_env env, Batch& batch) {
  if (batch.results) napi_delete_reference(env, batch.results);
  batch.results = nullptr;
  for (std::size_t i = batch.refusedTaken; i < batch.refused.size(); ++i) napi_delete_reference(env, batch.refused[i].second);
  batch.refused.clear();
  batch.refusedTaken = 0;
}

// The maker of a chunk's answers: fill(results, at, count, words) puts each
// path's answer, an object literal of its fields or its error from the
// error slots, at results[at + i]. The results are an array that open()
// makes without a prototype and close() gives Array.prototype once they are
// all there; the slots are filled with undefined by definition. So every
// answer goes into an own property, and no setter on a prototype (of
// Array.prototype[0], say) takes one, at the cost of two calls a batch.
// Compiled once per environment, with the words and slots it reads;
// nullptr where the host compiles no script.
napi_value fillerOf(napi_env env, Batches& owner) {
  napi_value fill = nullptr;
  if (owner.fill) {
    napi_get_reference_value(env, owner.fill, &fill);
    return fill;
  }
  std::string source = "(function () {\n  'use strict';\n  const states = [";
  for (int state = 0; state <= static_cast<int>(wee::WeeState::Changed); ++state) {
    source.append(state ? ", \"" : "\"").append(wee::stateName(static_cast<wee::WeeState>(state))).append("\"");
  }
  source +=
      "];\n  const setPrototypeOf = Object.setPrototypeOf, arrayPrototype = Array.prototype;\n"
      "  const errors = Array.from({ __proto__: null, length: " + std::to_string(kChunkMost) + " });\n"
      "  function fill(results, at, count, words) {\n"
      "    for (let i = 0, w = 0; i < count; i++, w += " + std::to_string(kWordsPerPath) + ") {\n"
      "      switch (words[w]) {\n"
      "        case 0: results[at + i] = errors[words[w + 1]]; errors[words[w + 1]] = undefined; break;\n";
  for (unsigned fields = 1; fields < kFieldSets; ++fields) {
    if (fields & ~kCarriedFields) continue;
    const char* names[kMostFieldValues] = {};
    const std::size_t count = fieldNames(fields, names);
    source += "        case " + std::to_string(fields) + ": results[at + i] = { ";
    for (std::size_t k = 0; k < count; ++k) {
      const auto* word = std::find_if(std::begin(kFieldWords), std::end(kFieldWords),
                                      [&](const FieldWord& field) { return std::string_view(field.name) == names[k]; });
      if (word == std::end(kFieldWords)) return nullptr;
      source.append(k ? ", " : "").append(word->name).append(": ").append(word->value);
    }
    source += " }; break;\n";
  }
  source +=
      "      }\n    }\n  }\n"
      "  const open = () => setPrototypeOf([], null);\n"
      "  const close = (results) => setPrototypeOf(results, arrayPrototype);\n"
      "  return [fill, open, close, errors];\n})()";
  napi_value made = nullptr;
  napi_value parts[4] = {};
  bool taken = runScript(env, source, &made);
  for (std::uint32_t k = 0; k < 4 && taken; ++k) taken = napi_get_element(env, made, k, &parts[k]) == napi_ok;
  napi_value words = nullptr;
  void* data = nullptr;
  napi_value buffer = nullptr;
  if (!taken ||
      napi_create_arraybuffer(env, kChunkMost * kWordsPerPath * sizeof(std::uint32_t), &data, &buffer) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, kChunkMost * kWordsPerPath, buffer, 0, &words) != napi_ok) {
    clearException(env);
    return nullptr;
  }
  fill = parts[0];
  owner.words = static_cast<std::uint32_t*>(data);
  napi_create_reference(env, fill, 1, &owner.fill);
  napi_create_reference(env, parts[1], 1, &owner.openResults);
  napi_create_reference(env, parts[2], 1, &owner.closeResults);
  napi_create_reference(env, parts[3], 1, &owner.errorSlots);
  napi_create_reference(env, words, 1, &owner.wordArray);
  return fill;
}

// `value` defined as array[index], an own property: an assignment would
// find a setter of Array.prototype's first.
bool defineElement(napi_env env, napi_value array, std::size_t index, napi_value value) {
  napi_property_descriptor descriptor = {};
  descriptor.name = shortString(env, std::to_string(index));
  descriptor.value = value;
  descriptor.attributes = napi_default_jsproperty;
  return napi_define_properties(env, array, 1, &descriptor) == napi_ok;
}

// A batch's results to fill, or nullptr with what making them threw (a
// stack overflow) pending. Without scripts the answers are defined one by
// one (fillChunk) in an array as any other.
napi_value openResults(napi_env env, Batches& owner) {
  napi_value results = nullptr;
  if (!fillerOf(env, owner)) {
    napi_create_array(env, &results);
    return results;
  }
  napi_value open = nullptr;
  napi_get_reference_value(env, owner.openResults, &open);
  return napi_call_function(env, undefinedValue(env), open, 0, nullptr, &results) == napi_ok ? results : nullptr;
}

// The results filled, made an array as any other; false with what that
// threw (a stack overflow) pending.
bool closeResults(napi_env env, Batches& owner, napi_value results) {
  if (!owner.closeResults) return true;
  napi_value close = nullptr;
  napi_value ignored = nullptr;
  napi_get_reference_value(env, owner.closeResults, &close);
  return napi_call_function(env, undefinedValue(env), close, 1, &results, &ignored) == napi_ok;
}

// The error of a path whose call failed, or that was refused at the call.
napi_value errorOf(napi_env env, Batch& batch, std::size_t index) {
  if (batch.refusedTaken < batch.refused.size() && batch.refused[batch.refusedTaken].first == index) {
    const napi_ref held = batch.refused[batch.refusedTaken++].second;
    napi_value error = nullptr;
    napi_get_reference_value(env, held, &error);
    napi_delete_reference(env, held);
    return error;
  }
  const Entry& entry = batch.entries[index];
  return failureError(env, *batch.each, entry.failure, batch.pathOf(index), {entry.error, entry.syscall});
}

// A chunk's answers put in the results. False with what was thrown (a
// stack overflow) in `thrown`.
bool fillChunk(napi_env env, Batches& owner, Batch& batch, std::size_t chunk, napi_value* thrown) {
  napi_escapable_handle_scope scope = nullptr;
  napi_open_escapable_handle_scope(env, &scope);
  const std::size_t begin = chunk * batch.chunkSize;
  const std::size_t end = std::min(begin + batch.chunkSize, batch.entries.size());
  napi_value results = nullptr;
  napi_get_reference_value(env, batch.results, &results);
  bool filled = true;
  if (napi_value fill = fillerOf(env, owner)) {
    napi_value errors = nullptr;
    napi_get_reference_value(env, owner.errorSlots, &errors);
    std::uint32_t errorCount = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const Entry& entry = batch.entries[i];
      std::uint32_t* words = owner.words + (i - begin) * kWordsPerPath;
      if (entry.failure != wee::Failure::None) {
        napi_set_element(env, errors, errorCount, errorOf(env, batch, i));
        words[0] = 0;
        words[1] = errorCount++;
        continue;
      }
      words[0] = entry.fields;
      words[1] = static_cast<std::uint32_t>(entry.state);
      words[2] = entry.ids.id_user;
      words[3] = entry.ids.id_video;
    }
    napi_value args[4] = {results, nullptr, nullptr, nullptr};
    napi_create_double(env, static_cast<double>(begin), &args[1]);
    napi_create_uint32(env, static_cast<std::uint32_t>(end - begin), &args[2]);
    napi_get_reference_value(env, owner.wordArray, &args[3]);
    napi_value global = nullptr;
    napi_value ignored = nullptr;
    napi_get_global(env, &global);
    filled = napi_call_function(env, global, fill, 4, args, &ignored) == napi_ok;
  } else {
    for (std::size_t i = begin; i < end && filled; ++i) {
      const Entry& entry = batch.entries[i];
      wee::Found found;
      found.fields = entry.fields;
      found.state = entry.state;
      found.ids = entry.ids;
      napi_value value = entry.failure != wee::Failure::None ? errorOf(env, batch, i) : answerFields(env, found);
      filled = value && defineElement(env, results, i, value);
    }
  }
  if (!filled) {
    napi_value error = nullptr;
    napi_get_and_clear_last_exception(env, &error);
    napi_escape_handle(env, scope, error, thrown);
  }
  napi_close_escapable_handle_scope(env, scope);
  return filled;
}

void keepBuffers(Batches& owner, Buffers& buffers) {
  const std::size_t bytes = buffers.paths.capacity() + buffers.entries.capacity() * sizeof(Entry);
  if (owner.spare.size() >= kSpareBuffers || bytes > kSpareBytesMost) return;
  buffers.paths.clear();
  buffers.entries.clear();
  owner.spare.push_back(std::move(buffers));
}

// No more chunks of `batch` handed out; freed once none is in hand.
void endBatch(napi_env env, Batches& owner, Batch* batch) {
  batch->over = true;
  std::size_t inHand = 0;
  {
    const std::lock_guard<std::mutex> guard(owner.mutex);
    owner.waiting.erase(std::remove(owner.waiting.begin(), owner.waiting.end(), batch), owner.waiting.end());
    inHand = batch->inHand;
  }
  if (inHand) return;
  releaseReferences(env, *batch);
  owner.batches.erase(batch);
  keepBuffers(owner, batch->buffers);
  delete batch;
}

// The chunks back in order put in the results; the promise resolved once
// every chunk is there, or rejected with what a chunk's making threw.
void settleReady(napi_env env, Batches& owner, Batch* batch) {
  if (batch->over) {
    endBatch(env, owner, batch);
    return;
  }
  while (batch->settledChunks < batch->chunkCount && batch->back[batch->settledChunks]) {
    napi_value thrown = nullptr;
    if (!fillChunk(env, owner, *batch, batch->settledChunks, &thrown)) {
      napi_reject_deferred(env, batch->deferred, thrown);
      endBatch(env, owner, batch);
      return;
    }
    ++batch->settledChunks;
  }
  if (batch->settledChunks < batch->chunkCount) return;
  napi_value results = nullptr;
  napi_get_reference_value(env, batch->results, &results);
  if (closeResults(env, owner, results)) {
    napi_resolve_deferred(env, batch->deferred, results);
  } else {
    napi_value thrown = nullptr;
    napi_get_and_clear_last_exception(env, &thrown);
    napi_reject_deferred(env, batch->deferred, thrown);
  }
  endBatch(env, owner, batch);
}

void chunkBack(napi_env env, napi_status status, void* data);

bool startRunner(napi_env env, Runner* runner) {
  return queueWork(env, "signer:batch", runChunk, chunkBack, runner, &runner->work);
}

// This thread's side: the runner's chunk settled, and the runner sent back
// to the pool while chunks wait.
void chunkBack(napi_env env, napi_status, void* data) {
  auto* runner = static_cast<Runner*>(data);
  Batches* owner = runner->owner;
  // Not live, it sends no runner back: the chunks not begun are never run.
  const bool live = runsJavaScript(env);
  napi_delete_async_work(env, runner->work);
  runner->work = nullptr;
  if (Batch* batch = runner->batch) {
    runner->batch = nullptr;
    {
      const std::lock_guard<std::mutex> guard(owner->mutex);
      --batch->inHand;
    }
    if (!owner->closing) {
      batch->back[runner->chunk] = true;
      settleReady(env, *owner, batch);
    }
  }
  bool waiting = false;
  {
    const std::lock_guard<std::mutex> guard(owner->mutex);
    waiting = !owner->waiting.empty();
  }
  if (!owner->closing && live && waiting && startRunner(env, runner)) return;
  owner->runners.erase(runner);
  delete runner;
  owner->finishIfIdle();
}

void startRunners(napi_env env, Batches& owner, std::size_t wanted) {
  while (owner.runners.size() < owner.runnerLimit && wanted-- > 0) {
    auto* runner = new Runner();
    runner->owner = &owner;
    if (!startRunner(env, runner)) {
      delete runner;
      return;
    }
    owner.runners.insert(runner);
  }
}

// One path read into the batch being read, checked as its row checks one;
// false, and nothing taken, when its bytes would pass the bound.
bool takePath(napi_env env, Batches& owner, Batch& batch, napi_value value) {
  Call each;
  each.op = batch.each;
  each.count = 1;
  each.args[0] = value;
  napi_value refused = prepare(env, each, owner.checking);
  const std::size_t pathBytes = batch.paths.size() - batch.entries.size();  // less a NUL each
  if (!refused && owner.checking.path.size() > owner.bounds.pathBytes - pathBytes) return false;
  Entry& entry = batch.entries.emplace_back();
  entry.path = batch.paths.size();
  if (refused) {
    entry.failure = wee::Failure::WrongType;  // stands for the error held
    napi_ref held = nullptr;
    napi_create_reference(env, refused, 1, &held);
    batch.refused.emplace_back(batch.entries.size() - 1, held);
  } else {
    batch.paths.append(owner.checking.path);
  }
  batch.paths.push_back('\0');
  return true;
}

// Node-API reads an array one element a call, each a property lookup that
// costs more than the path's copy; a function's arguments come in one call.
// So a script reads the elements (as any JavaScript does: getters and a
// Proxy's traps alike) and hands them over kTakeMost at a time; take()
// answers false to stop it. The script is strict, so that no getter reaches
// take() through its caller's arguments; and take() outside a read takes
// nothing all the same.
constexpr std::size_t kTakeMost = 32;

napi_value takePaths(napi_env env, napi_callback_info info) {
  std::size_t count = kTakeMost;
  napi_value values[kTakeMost] = {};
  napi_get_cb_info(env, info, &count, values, nullptr, nullptr);
  Batches& owner = *environmentOf(env)->batches;
  bool more = owner.reading != nullptr;
  for (std::size_t i = 0; i < std::min(count, kTakeMost) && more; ++i) more = takePath(env, owner, *owner.reading, values[i]);
  napi_value answer = nullptr;
  napi_get_boolean(env, more, &answer);
  return answer;
}

// What the reading script answers when it read no hole: a hole's index is 0
// or more.
enum Gathered : std::int32_t { kTaken = -1, kNotArray = -2, kTooMany = -3, kStopped = -4 };

// The script that reads a batch's array, and its function that takes the
// paths; nullptr where the host compiles no script. It takes what
// Array.isArray takes, a Proxy of an array too, with the length it gives;
// each element is looked for as its own before it is read, so a hole is
// found before anything is made for the elements after it.
napi_value gathererOf(napi_env env, Batches& owner, napi_value* take) {
  napi_value gather = nullptr;
  if (owner.gather) {
    napi_get_reference_value(env, owner.gather, &gather);
    napi_get_reference_value(env, owner.take, take);
    return gather;
  }
  const std::string most = std::to_string(kTakeMost);
  std::string some;
  for (std::size_t k = 0; k < kTakeMost; ++k) some.append(k ? ", " : "").append("paths[i + " + std::to_string(k) + "]");
  const std::string source =
      "(function () {\n"
      "  'use strict';\n"
      "  const isArray = Array.isArray, hasOwn = Object.hasOwn, number = Number, floor = Math.floor;\n"
      "  return function gather(paths, limit, take) {\n"
      "    if (!isArray(paths)) return " + std::to_string(kNotArray) + ";\n"
      "    const given = number(paths.length);\n"
      "    const length = given > 0 ? floor(given) : 0;\n"
      "    if (length > limit) return " + std::to_string(kTooMany) + ";\n"
      "    let i = 0;\n"
      "    for (; i + " + most + " <= length; i += " + most + ") {\n"
      "      for (let k = i; k < i + " + most + "; k++) if (!hasOwn(paths, k)) return k;\n"
      "      if (!take(" + some + ")) return " + std::to_string(kStopped) + ";\n"
      "    }\n"
      "    for (; i < length; i++) {\n"
      "      if (!hasOwn(paths, i)) return i;\n"
      "      if (!take(paths[i])) return " + std::to_string(kStopped) + ";\n"
      "    }\n"
      "    return " + std::to_string(kTaken) + ";\n"
      "  };\n"
      "})()";
  if (!runScript(env, source, &gather) ||
      napi_create_function(env, "take", NAPI_AUTO_LENGTH, takePaths, nullptr, take) != napi_ok) {
    clearException(env);
    return nullptr;
  }
  napi_create_reference(env, gather, 1, &owner.gather);
  napi_create_reference(env, *take, 1, &owner.take);
  return gather;
}

// The same read where the host compiles no script: a real array only.
std::int32_t gatherHere(napi_env env, Batches& owner, napi_value array, Batch& batch, bool* threw) {
  bool isArray = false;
  std::uint32_t length = 0;
  if (napi_is_array(env, array, &isArray) != napi_ok || !isArray) return kNotArray;
  napi_get_array_length(env, array, &length);
  if (length > owner.bounds.paths) return kTooMany;
  std::int32_t gathered = kTaken;
  for (std::uint32_t i = 0; i < length && gathered == kTaken; ++i) {
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    bool own = false;
    napi_value value = nullptr;
    if (napi_has_own_property(env, array, shortString(env, std::to_string(i)), &own) != napi_ok ||
        (own && napi_get_element(env, array, i, &value) != napi_ok)) {
      *threw = true;
      gathered = kStopped;
    } else if (!own) {
      gathered = static_cast<std::int32_t>(i);
    } else if (!takePath(env, owner, batch, value)) {
      gathered = kStopped;
    }
    napi_close_handle_scope(env, scope);
  }
  return gathered;
}

// Every path of `array` read and checked into `batch`; or the error the
// call rejects with: the array's own failure, or what reading it threw (a
// getter's or a trap's exception).
napi_value readPaths(napi_env env, Batches& owner, const wee::Operation& op, napi_value array, Batch& batch) {
  // A getter of the array's may start a batch of its own while this one is read.
  Batch* outer = owner.reading;
  owner.reading = &batch;
  std::int32_t gathered = kTaken;
  bool threw = false;
  napi_value take = nullptr;
  if (napi_value gather = gathererOf(env, owner, &take)) {
    napi_value args[3] = {array, nullptr, take};
    napi_value answer = nullptr;
    napi_create_double(env, static_cast<double>(owner.bounds.paths), &args[1]);
    threw = napi_call_function(env, undefinedValue(env), gather, 3, args, &answer) != napi_ok ||
            napi_get_value_int32(env, answer, &gathered) != napi_ok;
  } else {
    gathered = gatherHere(env, owner, array, batch, &threw);
  }
  owner.reading = outer;
  napi_value refused = nullptr;
  if (threw) {
    napi_get_and_clear_last_exception(env, &refused);
  } else if (gathered == kNotArray) {
    refused = failureError(env, op, wee::Failure::WrongType);
  } else if (gathered == kTooMany) {
    refused = failureError(env, op, wee::Failure::TooManyPaths, {}, {}, std::to_string(owner.bounds.paths) + ".");
  } else if (gathered == kStopped) {
    refused = failureError(env, op, wee::Failure::PathsTooLong, {}, {}, std::to_string(owner.bounds.pathBytes) + ".");
  } else if (gathered >= 0) {
    refused = failureError(env, op, wee::Failure::SparsePaths, {}, {}, std::to_string(gathered) + ".");
  }
  return refused;
}

}  // namespace

Batches* openBatches(napi_env env) {
  auto* owner = new Batches();
  owner->env = env;
  owner->runnerLimit = 2 * poolSize();
  return owner;
}

napi_value takeHeapLimit(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  napi_value limit = nullptr;
  napi_get_cb_info(env, info, &count, &limit, nullptr, nullptr);
  double bytes = 0;
  // A host that gives no number, or not a positive one, keeps the assumed heap's bounds.
  if (count == 1 && napi_get_value_double(env, limit, &bytes) == napi_ok && std::isfinite(bytes) && bytes > 0) {
    environmentOf(env)->batches->bounds = boundsFor(bytes);
  }
  return undefinedValue(env);
}

void closeBatches(Batches* owner) {
  if (!owner) return;
  {
    const std::lock_guard<std::mutex> guard(owner->mutex);
    owner->closing = true;
    owner->waiting.clear();
  }
  // Their promises are never settled. The references go while the
  // environment can still take them back; the rest once no runner is out.
  for (Batch* batch : owner->batches) releaseReferences(owner->env, *batch);
  for (napi_ref* held : {&owner->fill, &owner->wordArray, &owner->errorSlots, &owner->openResults, &owner->closeResults,
                         &owner->gather, &owner->take}) {
    if (*held) napi_delete_reference(owner->env, *held);
    *held = nullptr;
  }
  // A runner not started yet ends cancelled; one running stops after its path.
  for (Runner* runner : owner->runners) napi_cancel_async_work(owner->env, runner->work);
  owner->finishIfIdle();
}

napi_value callMany(napi_env env, napi_callback_info info) {
  const Call call = callOf(env, info);
  const wee::Operation& op = *call.op;
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  // Fails only while the environment is being torn down.
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return nullptr;

  Batches& owner = *environmentOf(env)->batches;
  auto batch = std::make_unique<Batch>();
  batch->each = wee::operationNamed(op.each);
  if (!owner.spare.empty()) {
    batch->buffers = std::move(owner.spare.back());
    owner.spare.pop_back();
  }
  napi_value refused = call.count < op.arity ? failureError(env, op, wee::Failure::MissingArguments)
                                             : readPaths(env, owner, op, call.args[0], *batch);
  const std::size_t length = batch->entries.size();
  napi_value results = nullptr;
  if (!refused && length == 0) {
    napi_create_array(env, &results);
  } else if (!refused && !(results = openResults(env, owner))) {
    napi_get_and_clear_last_exception(env, &refused);
  }
  if (refused) {
    releaseReferences(env, *batch);
    keepBuffers(owner, batch->buffers);
    napi_reject_deferred(env, deferred, refused);
    return promise;
  }
  if (length == 0) {
    napi_resolve_deferred(env, deferred, results);
    return promise;
  }
  napi_create_reference(env, results, 1, &batch->results);
  batch->deferred = deferred;
  const std::size_t spread = (length + kChunksPerThread * poolSize() - 1) / (kChunksPerThread * poolSize());
  batch->chunkSize = std::clamp(spread, kChunkLeast, kChunkMost);
  batch->chunkCount = (length + batch->chunkSize - 1) / batch->chunkSize;
  batch->back.assign(batch->chunkCount, false);
  Batch* queued = batch.release();
  owner.batches.insert(queued);
  {
    const std::lock_guard<std::mutex> guard(owner.mutex);
    owner.waiting.push_back(queued);
  }
  startRunners(env, owner, queued->chunkCount);
  return promise;
}

}  // namespace boundary
