// The package as an ES module: named and default imports.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import signer, { sign, unsign, isWee, resign, getIds, inspect, view, repair, createReadStream, respond } from 'kelvo-signer';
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

test('the playback functions come by name too', async () => {
  assert.deepEqual([view, createReadStream, respond], ['view', 'createReadStream', 'respond'].map((name) => h.signer[name]));
  assert.equal(promises.view, h.signer.promises.view);
  const content = h.pattern(300);
  const file = h.writeFile(h.scratchDir(), 'clip.webm', h.lockedByHand(content, 7, 9));
  assert.deepEqual({ ...view(file), start: null }, { state: 'locked', size: 300, start: null, id_user: 7, id_video: 9 });
  const { status, headers, body } = await respond(file, { range: 'bytes=0-99' });
  assert.deepEqual([status, headers['Content-Range']], [206, 'bytes 0-99/300']);
  const chunks = [];
  for await (const chunk of body) chunks.push(chunk);
  assert.deepEqual(Buffer.concat(chunks), content.subarray(0, 100));
});

test('repair comes by name, from both entries', async () => {
  assert.equal(repair, h.signer.repair);
  assert.equal(promises.repair, h.signer.promises.repair);
  const content = h.pattern(300);
  const changed = h.signedByHand(content, 7, 9).fill(0xee, 0, 48);
  const file = h.writeFile(h.scratchDir(), 'clip', changed);
  assert.deepEqual(await promises.repair(file), { was: 'changed', replaced: changed.subarray(0, 48) });
  assert.deepEqual(repair(file), { was: 'open', replaced: Buffer.alloc(0) });
});
