// The promise functions: the arguments are checked and copied on the
// JavaScript thread and the call is queued; runners on the host's thread
// pool take calls from the queue and do their file work, and each runner's
// promises are settled back on the JavaScript thread, in one go, with what
// the synchronous functions would have answered.
//
// A pool item of its own for every call would cost the JavaScript thread
// several microseconds a promise in the host's bookkeeping, more than the
// file work itself. A runner goes on to the next waiting call for up to
// kBatchTime, then hands back what it did, so its promises settle together
// and soon. There are twice as many runners as the pool has threads: while
// one hands its batch back, another waits in the pool's queue, so no thread
// idles. Only as many as the pool has threads run at once, each on one call
// at a time, so no more files are open at once than that.
#include "scheduler.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "call.h"
#include "errors.h"

namespace boundary {

namespace {

constexpr std::chrono::microseconds kBatchTime{1000};
constexpr std::size_t kBatchMost = 256;

struct Task {
  wee::Job job;
  napi_deferred deferred = nullptr;
  // The caller's path string, for sign and unsign to answer with. Before
  // Node-API 10 a reference holds objects only, so it sits in an array.
  napi_ref pathHolder = nullptr;
  // While another holds the writers' lock: the pauses between tries.
  wee::LockBackoff backoff;
};

struct Runner {
  Scheduler* scheduler = nullptr;
  napi_async_work work = nullptr;
  std::vector<Task*> done;  // the pool's while it runs, then this thread's
};

}  // namespace

struct Scheduler {
  napi_env env = nullptr;
  // Runners at most: twice the pool's threads.
  std::size_t runnerLimit = 8;
  std::unordered_set<Runner*> runners;  // this thread's only
  // Promise calls that found the writers' lock held: each tries again from
  // a timer of this thread's (the host's own setTimeout), so no thread of
  // the pool sleeps while another program holds a lock.
  std::unordered_set<Task*> waitingForLock;
  napi_ref setTimeout = nullptr;
  napi_ref retryTask = nullptr;

  // The calls waiting for a runner, and whether the environment is being
  // torn down (a worker ending, the process exiting): then there is no more
  // JavaScript. Shared with the runners on the pool.
  std::mutex mutex;
  std::deque<Task*> queued;
  bool closing = false;

  void finishIfIdle() {
    if (closing && runners.empty()) delete this;
  }
};

namespace {

// The pool's side: calls taken from the queue until it is empty, the
// environment closes, or the batch is full.
void runQueued(napi_env, void* data) {
  auto* runner = static_cast<Runner*>(data);
  Scheduler& scheduler = *runner->scheduler;
  const auto deadline = std::chrono::steady_clock::now() + kBatchTime;
  for (;;) {
    Task* task = nullptr;
    {
      const std::lock_guard<std::mutex> guard(scheduler.mutex);
      if (scheduler.closing || scheduler.queued.empty()) return;
      task = scheduler.queued.front();
      scheduler.queued.pop_front();
    }
    task->job.op->run(task->job);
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
  if (settle(env, task.job, path, &value)) {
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

// A call that found the lock busy, tried again after the next pause while
// the wait has time left: true when a timer will bring it back.
bool retryLater(napi_env env, Scheduler& scheduler, Task* task) {
  std::chrono::milliseconds pause{0};
  if (!task->job.outcome.io.lockBusy || !scheduler.setTimeout || !task->backoff.next(pause)) return false;
  napi_value setTimeout = nullptr;
  napi_value args[3] = {};
  napi_value global = nullptr;
  napi_value timer = nullptr;
  napi_get_reference_value(env, scheduler.setTimeout, &setTimeout);
  napi_get_reference_value(env, scheduler.retryTask, &args[0]);
  napi_create_double(env, static_cast<double>(pause.count()), &args[1]);
  napi_create_external(env, task, nullptr, nullptr, &args[2]);
  napi_get_global(env, &global);
  if (napi_call_function(env, global, setTimeout, 3, args, &timer) != napi_ok) {
    clearException(env);
    return false;
  }
  scheduler.waitingForLock.insert(task);
  return true;
}

// This thread's side: the runner's promises settled (or put back to wait
// for a lock), and the runner sent back to the pool while calls wait.
void settleRun(napi_env env, napi_status, void* data) {
  auto* runner = static_cast<Runner*>(data);
  Scheduler* scheduler = runner->scheduler;
  napi_delete_async_work(env, runner->work);
  runner->work = nullptr;
  std::vector<Task*> done;
  done.swap(runner->done);
  bool waiting = false;
  {
    const std::lock_guard<std::mutex> guard(scheduler->mutex);
    waiting = !scheduler->queued.empty();
  }
  for (Task* task : done) {
    if (!scheduler->closing) {
      if (retryLater(env, *scheduler, task)) continue;
      settleTask(env, *task);
    }
    delete task;
  }
  if (!scheduler->closing && waiting && startRunner(env, runner)) return;
  scheduler->runners.erase(runner);
  delete runner;
  scheduler->finishIfIdle();
}

void enqueue(napi_env env, Scheduler& scheduler, Task* task) {
  {
    const std::lock_guard<std::mutex> guard(scheduler.mutex);
    scheduler.queued.push_back(task);
  }
  // Every runner sees the queue before it hands back, so a call queued
  // while all are busy is taken by the next that is free.
  if (scheduler.runners.size() < scheduler.runnerLimit) {
    auto* runner = new Runner();
    runner->scheduler = &scheduler;
    if (startRunner(env, runner)) {
      scheduler.runners.insert(runner);
    } else {
      delete runner;
    }
  }
}

// A call whose pause for the lock is over, back in the queue (the timer's callback).
napi_value retryTask(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr);
  void* data = nullptr;
  if (count < 1 || napi_get_value_external(env, argument, &data) != napi_ok) return nullptr;
  auto* task = static_cast<Task*>(data);
  Scheduler& scheduler = *environmentOf(env)->scheduler;
  // Only a task of this environment's that still waits is taken.
  if (scheduler.waitingForLock.erase(task) == 0) return nullptr;
  enqueue(env, scheduler, task);
  return nullptr;
}

// The host's setTimeout, as it was when the addon was loaded, and the
// function it calls back; without them a busy lock fails at once.
void holdTimers(napi_env env, Scheduler& scheduler) {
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
  napi_create_reference(env, setTimeout, 1, &scheduler.setTimeout);
  napi_create_reference(env, retry, 1, &scheduler.retryTask);
}

// The pool's size, as libuv reads it; Node's default is 4.
std::size_t poolSize() {
  const char* text = std::getenv("UV_THREADPOOL_SIZE");
  const long size = text ? std::strtol(text, nullptr, 10) : 0;
  return size >= 1 && size <= 1024 ? static_cast<std::size_t>(size) : 4;
}

}  // namespace

Scheduler* openScheduler(napi_env env) {
  auto* scheduler = new Scheduler();
  scheduler->env = env;
  scheduler->runnerLimit = 2 * poolSize();
  holdTimers(env, *scheduler);
  return scheduler;
}

void closeScheduler(Scheduler* scheduler) {
  if (!scheduler) return;
  std::deque<Task*> dropped;
  {
    const std::lock_guard<std::mutex> guard(scheduler->mutex);
    scheduler->closing = true;
    dropped.swap(scheduler->queued);
  }
  for (Task* task : dropped) delete task;
  // Their timers never fire now: nothing is waited for.
  for (Task* task : scheduler->waitingForLock) delete task;
  scheduler->waitingForLock.clear();
  for (napi_ref* held : {&scheduler->setTimeout, &scheduler->retryTask}) {
    if (*held) napi_delete_reference(scheduler->env, *held);
    *held = nullptr;
  }
  // A runner not started yet ends cancelled; one running stops after its call.
  for (Runner* runner : scheduler->runners) napi_cancel_async_work(scheduler->env, runner->work);
  scheduler->finishIfIdle();
}

napi_value callLater(napi_env env, napi_callback_info info) {
  const Call call = callOf(env, info);
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  // Fails only while the environment is being torn down.
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return nullptr;

  auto* task = new Task();
  if (napi_value refused = prepare(env, call, task->job)) {
    delete task;
    napi_reject_deferred(env, deferred, refused);
    return promise;
  }
  task->deferred = deferred;
  if (answersPath(*call.op)) {
    napi_value holder = nullptr;
    napi_create_array_with_length(env, 1, &holder);
    napi_set_element(env, holder, 0, call.args[0]);
    napi_create_reference(env, holder, 1, &task->pathHolder);
  }
  task->job.lockWait = wee::LockWait::Once;
  enqueue(env, *environmentOf(env)->scheduler, task);
  return promise;
}

}  // namespace boundary
