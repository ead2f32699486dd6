'use strict';
// The promise API: require('kelvo-signer/promises'), the same as require('kelvo-signer').promises.
module.exports = require('./index.js').promises;
