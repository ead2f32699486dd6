// One call of an operation as plain data: what to do, on which path, and
// what came of it. The JavaScript boundary fills it in on the JavaScript
// thread; run() needs nothing else and may run on any thread, so the
// synchronous functions and their promise twins share every step.
#pragma once

#include <string>

#include "operations.h"

namespace wee {

enum class Kind { IsWee, GetIds, Inspect, Sign, Resign, Unsign, View };

struct Job {
  Kind kind = Kind::IsWee;
  std::string path;  // UTF-8
  WeeHeader ids;     // sign's ids in; getIds' ids out
  Inspection inspection;  // inspect's answer
  View view;              // view's answer
  // How the writers wait for their lock: on this thread, or not at all (a
  // busy lock is then outcome.io.lockBusy, and the caller tries again later).
  LockWait lockWait = LockWait::Patient;
  bool answer = false;  // isWee's answer; sign: whether it appended
  Outcome outcome;
};

void run(Job& job);

}  // namespace wee
