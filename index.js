'use strict';
// Loads build/Release/signer.node, or a prebuilt binary from prebuilds/.
module.exports = require('node-gyp-build')(__dirname);
