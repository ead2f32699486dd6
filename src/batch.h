// The batch calls (a row answering Answer::Each, such as inspectMany): one
// promise for a whole array of paths, spread over the host's thread pool in
// chunks and settled back a chunk at a time.
#pragma once

#include <node_api.h>

namespace boundary {

struct Batches;

// The batches of the environment `env`, at its start.
Batches* openBatches(napi_env env);

// At the environment's teardown: no more JavaScript. Batches are dropped
// unsettled, chunks not yet begun are never run, and a runner stops after
// the path in hand; all is freed once the last runner is back.
void closeBatches(Batches* batches);

// takeHeapLimit(bytes): the bounds of this environment's batches (how many
// entries, how many bytes of paths) made to fit a heap of that limit.
// index.js calls it once, at load, where the host tells the limit.
napi_value takeHeapLimit(napi_env env, napi_callback_info info);

// A batch's promise function: checks and copies every path here, queues the chunks.
napi_value callMany(napi_env env, napi_callback_info info);

}  // namespace boundary
