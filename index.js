'use strict';
module.exports = require('./build/Release/signer.node');
