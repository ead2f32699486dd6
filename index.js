'use strict';
// Loads build/Release/signer.node, or a prebuilt binary from prebuilds/, and
// adds the playback helpers of lib/playback.js beside the addon's functions:
// not enumerable, like inspect and view, so the module's keys stay the five.
const signer = require('node-gyp-build')(__dirname);
const { playback } = require('./lib/playback.js');

if (!Object.hasOwn(signer, 'respond')) {
  for (const [name, value] of Object.entries(playback(signer))) {
    Object.defineProperty(signer, name, { value, writable: true, configurable: true, enumerable: false });
  }
}

module.exports = signer;
