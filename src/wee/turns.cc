// The lines of this process's writers, one per file (file.h, Turn). One
// table for the whole process, shared by every thread and worker, and never
// destroyed: a worker may end, or the process exit, while others still
// wait in it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "file.h"

namespace wee {

namespace {

struct Waiter {
  std::uint64_t ticket = 0;
  // Set by callWhenHeld; until then (and for Patient writers) the writer
  // finds its turn itself.
  void (*ready)(void*) = nullptr;
  void* context = nullptr;
};

struct Line {
  std::uint64_t holder = 0;  // the ticket whose turn it is
  std::deque<Waiter> waiting;
  // Since when the writers of this line have found the lock held by another
  // process, while none of them took it; unset when `busy` is false.
  bool busy = false;
  Clock::time_point busySince{};
};

struct KeyHash {
  std::size_t operator()(const FileKey& key) const {
    return std::hash<std::uint64_t>()(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
  }
};

struct Lines {
  std::mutex mutex;
  std::condition_variable handedOn;  // Patient writers wait on it
  std::unordered_map<FileKey, Line, KeyHash> byFile;  // a line lasts while anyone is in it
  std::uint64_t lastTicket = 0;
};

Lines& lines() {
  static Lines* const all = new Lines();
  return *all;
}

}  // namespace

bool Turn::take(const FileKey& key, LockWait wait) {
  if (ticket_ != 0 && !(key_ == key)) leave();  // the path now names another file
  Lines& all = lines();
  std::unique_lock<std::mutex> guard(all.mutex);
  Line& line = all.byFile[key];  // stays where it is while this writer is in it
  if (ticket_ == 0) {
    ticket_ = ++all.lastTicket;
    key_ = key;
    arrived_ = Clock::now();
    tookLock_ = false;
    if (line.holder == 0 && line.waiting.empty()) {
      line.holder = ticket_;
      return true;
    }
    line.waiting.push_back(Waiter{ticket_});
  }
  if (line.holder == ticket_) return true;
  if (wait == LockWait::Once) return false;
  all.handedOn.wait(guard, [&] { return line.holder == ticket_; });
  return true;
}

bool Turn::callWhenHeld(void (*ready)(void*), void* context) {
  if (ticket_ == 0) return false;
  Lines& all = lines();
  const std::lock_guard<std::mutex> guard(all.mutex);
  Line& line = all.byFile[key_];
  if (line.holder == ticket_) return false;
  // Newest last: a writer arms its place right after it joined.
  for (auto waiter = line.waiting.rbegin(); waiter != line.waiting.rend(); ++waiter) {
    if (waiter->ticket != ticket_) continue;
    waiter->ready = ready;
    waiter->context = context;
    break;
  }
  return true;
}

Clock::time_point Turn::lockBusySince() {
  Lines& all = lines();
  const std::lock_guard<std::mutex> guard(all.mutex);
  Line& line = all.byFile[key_];
  if (!line.busy) {
    line.busy = true;
    line.busySince = Clock::now();
  }
  return std::max(arrived_, line.busySince);
}

void Turn::leave() {
  if (ticket_ == 0) return;
  Waiter next;
  bool patientNext = false;
  {
    Lines& all = lines();
    const std::lock_guard<std::mutex> guard(all.mutex);
    const auto found = all.byFile.find(key_);
    if (found != all.byFile.end()) {
      Line& line = found->second;
      if (line.holder == ticket_) {
        if (tookLock_) line.busy = false;
        if (line.waiting.empty()) {
          all.byFile.erase(found);
        } else {
          next = line.waiting.front();
          line.waiting.pop_front();
          line.holder = next.ticket;
          patientNext = next.ready == nullptr;
        }
      } else {
        const auto mine = std::find_if(line.waiting.begin(), line.waiting.end(),
                                       [&](const Waiter& waiter) { return waiter.ticket == ticket_; });
        if (mine != line.waiting.end()) line.waiting.erase(mine);
      }
    }
    ticket_ = 0;
    tookLock_ = false;
  }
  // Outside the table's lock: the callback may queue work, or leave a line itself.
  if (patientNext) lines().handedOn.notify_all();
  if (next.ready) next.ready(next.context);
}

}  // namespace wee
