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
//
// A writer never waits on a pool thread. One that finds another writer of
// this process ahead of it on its file is parked in that file's line
// (wee::Turn) until its turn is handed to it, then runs on the waiter, a
// thread of the library's own for the whole process; one whose file
// another process holds locked waits for the lock on a lock waiter, a
// thread of the library's own blocked in that one wait. Neither needs the
// JavaScript thread (a synchronous call there may be waiting for this very
// turn) nor the host's timers (which a test's fake timers may have
// frozen). Its promise is settled through the environment's mailbox, a
// thread-safe function.
#include "scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "call.h"
#include "errors.h"

namespace boundary {

namespace {

constexpr std::chrono::microseconds kBatchTime{1000};
constexpr std::size_t kBatchMost = 256;

struct Mailbox;

// Deleted on whichever thread drops it, so it holds nothing that needs the
// JavaScript thread to let go of (its references go with the environment).
struct Task {
  wee::Job job;
  napi_deferred deferred = nullptr;
  // The caller's path string, for sign and unsign to answer with. Before
  // Node-API 10 a reference holds objects only, so it sits in an array.
  napi_ref pathHolder = nullptr;
  std::shared_ptr<Mailbox> mailbox;  // where it is settled from the waiter
};

// ---------------------------------------------------------------------------
// The mailbox: tasks the waiter finished, handed back to their
// environment's JavaScript thread through a thread-safe function. It
// outlives the environment while tasks of its own still wait.
struct Mailbox {
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::vector<Task*> arrived;
  bool signalled = false;  // a call of `deliver` is on its way
  napi_threadsafe_function deliver = nullptr;

  // From any thread; a task of an environment gone is dropped.
  void post(Task* task) {
    {
      const std::lock_guard<std::mutex> guard(mutex);
      if (!closed) {
        arrived.push_back(task);
        if (!signalled) {
          signalled = true;
          napi_call_threadsafe_function(deliver, nullptr, napi_tsfn_nonblocking);
        }
        return;
      }
    }
    delete task;
  }

  std::vector<Task*> take() {
    std::vector<Task*> taken;
    const std::lock_guard<std::mutex> guard(mutex);
    taken.swap(arrived);
    signalled = false;
    return taken;
  }

  // At the environment's teardown: what had arrived, unsettled.
  std::vector<Task*> close() {
    std::vector<Task*> taken;
    {
      const std::lock_guard<std::mutex> guard(mutex);
      closed = true;
      taken.swap(arrived);
    }
    napi_release_threadsafe_function(deliver, napi_tsfn_abort);
    return taken;
  }
};

// Runs a task's job until it is done (true) or has to wait (false: it is
// then the line's or the waiter's, and may already run on another thread).
bool runUntilWaiting(Task* task);

// ---------------------------------------------------------------------------
// The waiter: one thread for the whole process, started when first needed
// and never stopped (a worker's end or the process's exit leaves it
// asleep), that runs the tasks whose turn came, and those whose pause for
// the lock is over when every lock waiter was busy. Where its thread
// cannot be started, a task given to it is not taken: the call fails.
class Waiter {
 public:
  // A task whose turn came; from any thread.
  wee::IoStatus runSoon(Task* task) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      const wee::IoStatus started = startOnce();
      if (started.failed()) return started;
      ready_.push_back(task);
    }
    wake_.notify_one();
    return {};
  }

  // A task that holds its turn while another process holds the lock.
  wee::IoStatus runAfter(Task* task, std::chrono::milliseconds pause) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      const wee::IoStatus started = startOnce();
      if (started.failed()) return started;
      sleeping_.emplace(wee::Clock::now() + pause, task);
    }
    wake_.notify_one();
    return {};
  }

  // An environment closed: its pausing tasks are dropped now, so that the
  // turns they hold pass on at once.
  void dropClosed() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      dropClosed_ = true;
    }
    wake_.notify_one();
  }

 private:
  wee::IoStatus startOnce() {
    if (started_) return {};
    const wee::IoStatus started = wee::startThread([](void* self) { static_cast<Waiter*>(self)->loop(); }, this);
    started_ = !started.failed();
    return started;
  }

  void loop() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      std::vector<Task*> dropped;
      if (dropClosed_) {
        dropClosed_ = false;
        for (auto at = sleeping_.begin(); at != sleeping_.end();) {
          if (!at->second->mailbox->closed) {
            ++at;
            continue;
          }
          dropped.push_back(at->second);
          at = sleeping_.erase(at);
        }
      }
      const wee::Clock::time_point now = wee::Clock::now();
      while (!sleeping_.empty() && sleeping_.begin()->first <= now) {
        ready_.push_back(sleeping_.begin()->second);
        sleeping_.erase(sleeping_.begin());
      }
      if (dropped.empty() && ready_.empty()) {
        if (sleeping_.empty()) {
          wake_.wait(guard);
        } else {
          wake_.wait_until(guard, sleeping_.begin()->first);
        }
        continue;
      }
      std::deque<Task*> batch;
      batch.swap(ready_);
      // Unlocked: a task's end hands its turn on, which may come back here.
      guard.unlock();
      for (Task* task : dropped) delete task;
      for (Task* task : batch) {
        if (task->mailbox->closed) {
          delete task;
        } else if (runUntilWaiting(task)) {
          std::shared_ptr<Mailbox> mailbox = task->mailbox;
          mailbox->post(task);
        }
      }
      guard.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task*> ready_;
  std::multimap<wee::Clock::time_point, Task*> sleeping_;
  bool dropClosed_ = false;
  bool started_ = false;
};

// Never destroyed: its thread may outlive every environment.
Waiter& waiter() {
  static Waiter* const only = new Waiter();
  return *only;
}

// ---------------------------------------------------------------------------
// The lock waiters: threads of the library's own, each blocked in one wait
// for another process's lock at a time (wee::LockWait::Patient, blocked in
// the kernel where it can be, up to wee::kLockWait), so that a wait tries
// the moment the lock is let go rather than after a pause, and never holds
// up the waiter. Started when needed, up to kLockWaiters, and never
// stopped (an idle one sleeps). A
// writer's turn lets only one writer of a file wait for its lock, and the
// readers (views) of a file get one lock waiter between them, so no file
// has more than two (a writer's and its readers'), and one file's views
// cannot take them all. A wait that finds all busy, or its file's readers'
// taken, or no thread to be started, pauses between tries on the waiter
// instead.
constexpr std::size_t kLockWaiters = 16;

class LockWaiters {
 public:
  // False when it cannot be taken now (see above).
  bool take(Task* task) {
    const wee::Writer& writer = task->job.writer;
    const Awaited awaited{writer.awaited.device, writer.awaited.inode};
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (writer.awaitsShared && readersAwaited_.count(awaited) != 0) return false;
      if (queued_.size() >= idle_) {
        if (threads_ >= kLockWaiters) return false;
        if (wee::startThread([](void* self) { static_cast<LockWaiters*>(self)->loop(); }, this).failed()) return false;
        ++threads_;
      }
      if (writer.awaitsShared) readersAwaited_.insert(awaited);
      queued_.push_back(task);
    }
    wake_.notify_one();
    return true;
  }

  // An environment closed: the waits of its tasks end now, so that the
  // turns they hold pass on at once.
  void stopClosed() {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (Task* task : waiting_) {
      if (task->mailbox->closed) wee::stopWaiting(task->job.writer);
    }
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(guard, [this] { return !queued_.empty(); });
      --idle_;
      Task* task = queued_.front();
      queued_.pop_front();
      waiting_.insert(task);
      const bool reader = task->job.writer.awaitsShared;
      const Awaited awaited{task->job.writer.awaited.device, task->job.writer.awaited.inode};
      guard.unlock();
      if (!task->mailbox->closed) {
        task->job.writer.wait = wee::LockWait::Patient;  // it holds its turn: only the lock is waited for
        task->job.op->run(task->job);
      }
      guard.lock();
      waiting_.erase(task);
      if (reader) readersAwaited_.erase(awaited);
      guard.unlock();
      std::shared_ptr<Mailbox> mailbox = task->mailbox;
      mailbox->post(task);  // dropped there when the environment is gone
      guard.lock();
    }
  }

  using Awaited = std::pair<std::uint64_t, std::uint64_t>;  // a wee::FileKey's device and inode

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task*> queued_;
  std::unordered_set<Task*> waiting_;
  std::set<Awaited> readersAwaited_;  // the files whose readers have their lock waiter
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

LockWaiters& lockWaiters() {
  static LockWaiters* const all = new LockWaiters();
  return *all;
}

// No thread to go on with it: the call fails with why, rather than abort
// the process or wait for good. Its turn passes on when it is deleted.
void failForWantOfThread(Task* task, const wee::IoStatus& started) {
  task->job.outcome = wee::Outcome{};
  task->job.outcome.failure = wee::Failure::Open;
  task->job.outcome.io = started;
}

void turnCame(void* given) {
  auto* task = static_cast<Task*>(given);
  const wee::IoStatus started = waiter().runSoon(task);
  if (!started.failed()) return;
  failForWantOfThread(task, started);
  // Posting a task of a closed environment deletes it, which hands the
  // turn to the next, which comes back here: those are posted in a loop,
  // not by recursion down a line of any length.
  thread_local std::deque<Task*>* posting = nullptr;
  if (posting) {
    posting->push_back(task);
    return;
  }
  std::deque<Task*> toPost{task};
  posting = &toPost;
  while (!toPost.empty()) {
    Task* next = toPost.front();
    toPost.pop_front();
    std::shared_ptr<Mailbox> mailbox = next->mailbox;
    mailbox->post(next);
  }
  posting = nullptr;
}

bool runUntilWaiting(Task* task) {
  wee::Job& job = task->job;
  for (;;) {
    job.op->run(job);
    switch (job.outcome.io.later) {
      case wee::Later::No: return true;
      case wee::Later::Pause: {
        if (lockWaiters().take(task)) return false;
        const wee::IoStatus started = waiter().runAfter(task, job.writer.pause);
        if (!started.failed()) return false;
        failForWantOfThread(task, started);
        return true;
      }
      case wee::Later::Turn:
        if (job.writer.turn.callWhenHeld(turnCame, task)) return false;
        break;  // it came meanwhile
    }
  }
}
// ---------------------------------------------------------------------------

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
  std::shared_ptr<Mailbox> mailbox;
  // Calls not settled yet; while there are any, the mailbox keeps the
  // event loop (and a worker) alive, since a call in a line or pausing
  // for the lock has nothing else of the loop's to keep it so.
  std::size_t outstanding = 0;
  napi_ref withCallerStack = nullptr;  // kWithCallerStack, compiled when first needed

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
    if (runUntilWaiting(task)) runner->done.push_back(task);
    if (runner->done.size() >= kBatchMost || std::chrono::steady_clock::now() >= deadline) return;
  }
}

// ---------------------------------------------------------------------------
// The caller's stack. A rejection is made long after the call, with no
// JavaScript of the caller's on the stack, so its stack would name nobody.
// Capturing one at every call costs a successful call more than the rest
// of its time on this thread (docs/cost.md), so nothing is captured until
// a call fails: the promise then follows one that is rejected from a
// reaction of its own, where the engine's async stack trace names the
// functions awaiting it.
// The engine's own Promise and capture, as they were when first needed.
constexpr char kWithCallerStack[] = R"((() => {
  const { Promise } = globalThis;
  const capture = typeof Error.captureStackTrace === 'function' ? Error.captureStackTrace : () => {};
  return function withCallerStack(error) {
    function callerStack(failed) { capture(failed, callerStack); throw failed; }
    let reject;
    const chained = new Promise((_, rejectIt) => { reject = rejectIt; }).catch(callerStack);
    // After the call's promise has begun to follow `chained`: the reaction then sees its awaiters.
    Promise.resolve().then(() => reject(error));
    return chained;
  };
})())";

// What to reject with `error` through, or nullptr to reject with it as it is.
napi_value withCallerStack(napi_env env, Scheduler& scheduler, napi_value error);

void settleTask(napi_env env, Scheduler& scheduler, const Task& task) {
  napi_value path = nullptr;
  if (task.pathHolder) {
    napi_value holder = nullptr;
    napi_get_reference_value(env, task.pathHolder, &holder);
    napi_get_element(env, holder, 0, &path);
  }
  napi_value value = nullptr;
  if (settle(env, task.job, path, &value)) {
    napi_resolve_deferred(env, task.deferred, value);
  } else if (napi_value chained = withCallerStack(env, scheduler, value)) {
    napi_resolve_deferred(env, task.deferred, chained);
  } else {
    napi_reject_deferred(env, task.deferred, value);
  }
  if (task.pathHolder) napi_delete_reference(env, task.pathHolder);
}
// ---------------------------------------------------------------------------

// A call settled, on the JavaScript thread.
void settled(Scheduler& scheduler) {
  if (--scheduler.outstanding == 0) napi_unref_threadsafe_function(scheduler.env, scheduler.mailbox->deliver);
}

void settleRun(napi_env env, napi_status status, void* data);

bool startRunner(napi_env env, Runner* runner) {
  return queueWork(env, "signer:promise", runQueued, settleRun, runner, &runner->work);
}

// This thread's side: the runner's promises settled, and the runner sent
// back to the pool while calls wait.
void settleRun(napi_env env, napi_status, void* data) {
  auto* runner = static_cast<Runner*>(data);
  Scheduler* scheduler = runner->scheduler;
  // Asked first: no exception of the settling below is pending yet. Not
  // live, it sends no runner back, so the calls still queued are dropped.
  const bool live = runsJavaScript(env);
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
      settleTask(env, *scheduler, *task);
      settled(*scheduler);
    }
    delete task;
  }
  if (!scheduler->closing && live && waiting && startRunner(env, runner)) return;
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

napi_value withCallerStack(napi_env env, Scheduler& scheduler, napi_value error) {
  napi_value function = nullptr;
  if (scheduler.withCallerStack) {
    napi_get_reference_value(env, scheduler.withCallerStack, &function);
  } else {
    if (!runScript(env, kWithCallerStack, &function)) return nullptr;
    napi_create_reference(env, function, 1, &scheduler.withCallerStack);
  }
  napi_value global = nullptr;
  napi_value chained = nullptr;
  napi_get_global(env, &global);
  if (napi_call_function(env, global, function, 1, &error, &chained) == napi_ok) return chained;
  clearException(env);
  return nullptr;
}

// The mailbox's side, on this thread: what the waiter finished, settled.
void deliver(napi_env env, napi_value, void* context, void*) {
  if (!env) return;  // the environment is being torn down
  auto& scheduler = *static_cast<Scheduler*>(context);
  for (Task* task : scheduler.mailbox->take()) {
    if (!scheduler.closing) {
      settleTask(env, scheduler, *task);
      settled(scheduler);
    }
    delete task;
  }
}

}  // namespace

Scheduler* openScheduler(napi_env env) {
  auto* scheduler = new Scheduler();
  scheduler->env = env;
  scheduler->runnerLimit = 2 * poolSize();
  scheduler->mailbox = std::make_shared<Mailbox>();
  napi_value name = shortString(env, "signer:settle");
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, scheduler, deliver,
                                      &scheduler->mailbox->deliver) != napi_ok) {
    delete scheduler;
    return nullptr;
  }
  // Referenced only while calls are outstanding.
  napi_unref_threadsafe_function(env, scheduler->mailbox->deliver);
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
  for (Task* task : scheduler->mailbox->close()) delete task;
  if (scheduler->withCallerStack) napi_delete_reference(scheduler->env, scheduler->withCallerStack);
  scheduler->withCallerStack = nullptr;
  // Those waiting for a lock go now; those in a line, once their turn comes.
  waiter().dropClosed();
  lockWaiters().stopClosed();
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
  task->job.writer.wait = wee::LockWait::Once;
  Scheduler& scheduler = *environmentOf(env)->scheduler;
  task->mailbox = scheduler.mailbox;
  if (scheduler.outstanding++ == 0) napi_ref_threadsafe_function(env, scheduler.mailbox->deliver);
  enqueue(env, scheduler, task);
  return promise;
}

}  // namespace boundary
