'use strict';
// `npm run prebuild [-- --out DIR]`: DIR/prebuilds/<platform>-<arch>/signer.napi.node
// for the machine this runs on (DIR is the package by default). The addon
// uses Node-API only, so this one binary serves every host line and runtime
// of the platform; node-gyp-build picks it by its "napi" tag. The build
// happens in a staging copy, so build/ (and whatever it caches) is left alone.

const path = require('node:path');
const { parseArgs } = require('node:util');
const { buildInStaging } = require('./toolchain');

const { values } = parseArgs({ options: { out: { type: 'string' } } });
const made = buildInStaging({ out: path.resolve(values.out ?? path.join(__dirname, '..')) });
console.log(`made ${path.relative(process.cwd(), made) || made}`);
