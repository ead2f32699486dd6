// The package as an ES module: named and default imports.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import signer, { sign, unsign, isWee, resign, getIds, inspect } from 'kelvo-signer';
import * as promises from 'kelvo-signer/promises';

const require = createRequire(import.meta.url);
const h = require('./helpers.js');

test('import { isWee, ... } from "kelvo-signer" gives the same functions as require', () => {
  assert.equal(signer, require('kelvo-signer'));
  const names = ['sign', 'unsign', 'isWee', 'resign', 'getIds', 'inspect'];
  assert.deepEqual([sign, unsign, isWee, resign, getIds, inspect], names.map((name) => h.signer[name]));
  assert.deepEqual(names.map((name) => promises[name]), names.map((name) => h.signer.promises[name]));
  const file = h.writeFile(h.scratchDir(), 'clip', h.pattern(300));
  assert.equal(sign(file, 7, 9, ''), file);
  assert.equal(isWee(file), true);
  assert.deepEqual(getIds(file), { id_user: 7, id_video: 9 });
  assert.deepEqual(inspect(file), { state: 'open', id_user: 7, id_video: 9 });
});
