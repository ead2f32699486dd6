'use strict';
// The promise API: require('signer/promises'), the same as require('signer').promises.
module.exports = require('./index.js').promises;
