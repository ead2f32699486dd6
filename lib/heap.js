'use strict';
// The heap limit inspectMany's bounds are fitted to, where the host tells
// one (src/batch.cc): Node.js, Electron and Deno, whose heap is V8's, in
// each thread for its own heap. Bun's heap has no such limit, and its
// heap_size_limit is a guess from the memory used so far, which takes a
// walk of the heap to make: undefined there, and the addon's assumed heap
// stays.

function heapLimit() {
  if (process.versions.bun) return undefined;
  try {
    return require('node:v8').getHeapStatistics().heap_size_limit;
  } catch {
    return undefined;
  }
}

module.exports = { heapLimit };
