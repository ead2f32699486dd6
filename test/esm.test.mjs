// The package as an ES module: named and default imports.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import signer, { sign, unsign, isWee, resign, getIds } from 'kelvo-signer';

const require = createRequire(import.meta.url);
const h = require('./helpers.js');

test('import { isWee, ... } from "kelvo-signer" gives the same functions as require', () => {
  assert.equal(signer, require('kelvo-signer'));
  assert.deepEqual([sign, unsign, isWee, resign, getIds], ['sign', 'unsign', 'isWee', 'resign', 'getIds'].map((name) => h.signer[name]));
  const file = h.writeFile(h.scratchDir(), 'clip', h.pattern(300));
  assert.equal(sign(file, 7, 9, ''), file);
  assert.equal(isWee(file), true);
  assert.deepEqual(getIds(file), { id_user: 7, id_video: 9 });
});
