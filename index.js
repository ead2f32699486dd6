'use strict';
// Loads build/Release/signer.node, or a prebuilt binary from prebuilds/, and
// adds the playback helpers of lib/playback.js beside the addon's functions:
// not enumerable, like inspect and view, so the module's keys stay the five.
const fs = require('node:fs');
const path = require('node:path');

// node-gyp-build's first choice, made as it makes it (the first .node file
// of build/Release, when no setting of its own says otherwise), without
// loading it: that costs every process, each run of the command line, a
// millisecond or two. Every other case is left to it, and so is a setting
// or a folder this host does not let us read (Deno grants some variables
// only).
function releaseBuild() {
  try {
    if (typeof require.addon !== 'function' && !process.env.PREBUILDS_ONLY && !process.env.KELVO_SIGNER_PREBUILD) {
      const release = path.join(__dirname, 'build', 'Release');
      const first = fs.readdirSync(release).find((name) => /\.node$/.test(name));
      if (first) return path.join(release, first);
    }
  } catch {}
  return null;
}

const built = releaseBuild();
const signer = built ? require(built) : require('node-gyp-build')(__dirname);
const { playback } = require('./lib/playback.js');
const { heapLimit } = require('./lib/heap.js');

// inspectMany's bounds fitted to this thread's heap (lib/heap.js). The
// addon's function for it is not left on the module.
if (Object.hasOwn(signer, 'takeHeapLimit')) {
  const limit = heapLimit();
  if (limit !== undefined) {
    try {
      signer.takeHeapLimit(limit);
    } catch {}
  }
  delete signer.takeHeapLimit;
}

if (!Object.hasOwn(signer, 'respond')) {
  for (const [name, value] of Object.entries(playback(signer))) {
    Object.defineProperty(signer, name, { value, writable: true, configurable: true, enumerable: false });
  }
}

module.exports = signer;
