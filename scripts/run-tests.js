'use strict';
// `npm test`: runs test/*.test.js and test/*.test.mjs with Node's test runner. Node 20 takes no
// globs and would run every .js file under test/, helpers included, so the
// list is made here, alike on every platform's shell.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const dir = path.join(__dirname, '..', 'test');
const files = fs
  .readdirSync(dir)
  .filter((name) => /\.test\.m?js$/.test(name))
  .sort()
  .map((name) => path.join(dir, name));
const run = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit' });
process.exit(run.status ?? 1);
