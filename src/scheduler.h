// The promise twins' scheduler: calls queued per environment and run on
// the host's thread pool, settled back on the JavaScript thread.
#pragma once

#include <node_api.h>

namespace boundary {

struct Scheduler;

// The scheduler of the environment `env`, at its start; nullptr when the
// host refuses what it needs.
Scheduler* openScheduler(napi_env env);

// At the environment's teardown: no more JavaScript. Waiting calls are
// dropped unsettled and runners stop after the call in hand; the scheduler
// is gone once the last of them is.
void closeScheduler(Scheduler* scheduler);

// A promise function: checks and copies the arguments here, queues the call.
napi_value callLater(napi_env env, napi_callback_info info);

}  // namespace boundary
