'use strict';
// inspect: a file's state and a WEE's ids in one call, beside isWee and
// getIds, and against what the writers then find; through both APIs.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

const { signer } = h;
const { promises } = signer;

const CONTENT = h.pattern(300, 5);
const OPEN = h.signedByHand(CONTENT, 7, 9);
const LOCKED = h.lockedByHand(CONTENT, 7, 9);

function withStart(bytes, start) {
  const copy = Buffer.from(bytes);
  start.copy(copy, 0);
  return copy;
}

// Bytes 0..19 locked, the rest still open: a lock whose write stopped part-way.
const TORN = withStart(OPEN, LOCKED.subarray(0, 20));
// Bytes 0..19 of the saved start back over a locked one: an open cut short.
const TORN_OPEN = withStart(LOCKED, OPEN.subarray(0, 20));
// One byte of the start rewritten since the file was signed.
const CHANGED = Buffer.from(OPEN);
CHANGED[10] ^= 0xff;
// Every other byte the locked header's, the rest the saved start's: no
// write tears that way.
const INTERLEAVED = Buffer.from(OPEN);
for (let i = 0; i < h.BLOCK; i += 2) INTERLEAVED[i] = LOCKED[i];
// A locked WEE whose trailer's ids were edited since: its start is the
// locked header of the old ids.
const LOCKED_IDS_EDITED = Buffer.from(LOCKED);
LOCKED_IDS_EDITED.writeUInt32LE(1, CONTENT.length + 3);
LOCKED_IDS_EDITED.writeUInt32LE(2, CONTENT.length + 7);
// 143 bytes whose header block starts at byte 47, inside bytes 0..47, and
// whose saved start is those bytes: an open WEE too short to lock.
const SHORT_OPEN = (() => {
  const head = h.pattern(47, 9);
  const start = Buffer.concat([head, Buffer.from('Z', 'latin1')]);
  return Buffer.concat([head, h.headerBlock(3, 4), h.scramble(start)]);
})();
// 96 bytes that begin with the magic: a trailer by chance, whose saved start is not the start.
const LOOKALIKE_96 = withStart(h.pattern(96), Buffer.from('Z0B', 'latin1'));
const LOOKALIKE = Buffer.from(CONTENT);
LOOKALIKE.write('Z0B', CONTENT.length - h.TRAILER, 'latin1');

const WEE_STATES = ['open', 'locked', 'changed'];

// [name, bytes, state, ids of a WEE, what the writers then answer: a code,
// 'same' (nothing written) or 'written']
const CASES = [
  ['plain', CONTENT, 'plain', null, { sign: 'written', resign: 'ERR_NOT_WEE' }],
  ['open', OPEN, 'open', [7, 9], { unsign: 'same', resign: 'written' }],
  ['locked', LOCKED, 'locked', [7, 9], { resign: 'same', unsign: 'written' }],
  ['a locked WEE appended to', Buffer.concat([LOCKED, h.pattern(200)]), 'plain-locked-start', null, { sign: 'ERR_WEE_LOCKED' }],
  ['48 bytes of a locked header', LOCKED.subarray(0, h.BLOCK), 'plain-locked-start', null, { sign: 'ERR_WEE_LOCKED' }],
  ['47 bytes of a locked header', LOCKED.subarray(0, h.BLOCK - 1), 'plain', null, { sign: 'ERR_WEE_TOO_SHORT' }],
  ['a lock cut short', TORN, 'locked', [7, 9], { unsign: 'written', resign: 'written' }],
  ['an open cut short', TORN_OPEN, 'locked', [7, 9], { unsign: 'written', resign: 'written' }],
  ['locked, the trailer ids edited since', LOCKED_IDS_EDITED, 'locked', [1, 2], { unsign: 'written', resign: 'written' }],
  ['a start changed since signing', CHANGED, 'changed', [7, 9], { resign: 'ERR_WEE_CHANGED', unsign: 'ERR_WEE_CHANGED' }],
  ['bytes of both blocks, not as a write tears', INTERLEAVED, 'changed', [7, 9], { resign: 'ERR_WEE_CHANGED', unsign: 'ERR_WEE_CHANGED' }],
  ['the magic at size - 96 by chance', LOOKALIKE, 'changed', [LOOKALIKE.readUInt32LE(300 - 93), LOOKALIKE.readUInt32LE(300 - 89)], {
    resign: 'ERR_WEE_CHANGED',
    sign: 'same',
  }],
  ['a WEE under 144 bytes, its own start saved', SHORT_OPEN, 'open', [3, 4], { resign: 'ERR_WEE_TOO_SHORT', unsign: 'ERR_WEE_TOO_SHORT' }],
  ['96 bytes that begin with the magic', LOOKALIKE_96, 'changed', [LOOKALIKE_96.readUInt32LE(3), LOOKALIKE_96.readUInt32LE(7)], {
    resign: 'ERR_WEE_TOO_SHORT',
  }],
  ['95 bytes', h.pattern(95), 'plain', null, { sign: 'written' }],
  ['empty', Buffer.alloc(0), 'plain', null, { sign: 'ERR_WEE_TOO_SHORT' }],
];

function settledNow(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error };
  }
}

// Everything a caller can see of an answer, keys in their order.
function describe(settled) {
  if ('value' in settled) {
    const { value } = settled;
    return { value, keys: value && typeof value === 'object' ? Object.keys(value) : null };
  }
  const { error } = settled;
  return {
    typeError: error instanceof TypeError,
    ownKeys: Object.keys(error).sort(),
    ...Object.fromEntries(['message', 'code', 'errno', 'syscall', 'path'].map((name) => [name, error[name]])),
  };
}

test('inspect tells each state beside isWee and getIds, through both APIs, and changes nothing', async () => {
  const dir = h.scratchDir();
  for (const [name, bytes, state, ids] of CASES) {
    const file = h.writeFile(dir, 'clip', bytes);
    const expected = ids ? { state, id_user: ids[0], id_video: ids[1] } : { state };
    const found = signer.inspect(file);
    assert.deepEqual(found, expected, name);
    assert.deepEqual(Object.keys(found), ids ? ['state', 'id_user', 'id_video'] : ['state'], `${name}: keys in order`);
    assert.notEqual(signer.inspect(file), found, `${name}: a new object each call`);
    assert.equal(signer.isWee(file), WEE_STATES.includes(state), `${name}: isWee agrees`);
    if (ids) assert.deepEqual(signer.getIds(file), { id_user: ids[0], id_video: ids[1] }, `${name}: getIds agrees`);

    const later = await promises.inspect(file).then((value) => ({ value }), (error) => ({ error }));
    assert.deepEqual(describe(later), describe({ value: found }), `${name}: the promise`);
    assert.deepEqual(fs.readFileSync(file), bytes, `${name}: unchanged`);
  }
});

test('each state is what the writers then find', () => {
  const dir = h.scratchDir();
  const call = { sign: (file) => signer.sign(file, 1, 2, ''), resign: (file) => signer.resign(file), unsign: (file) => signer.unsign(file) };
  for (const [name, bytes, , , writers] of CASES) {
    for (const [writer, expected] of Object.entries(writers)) {
      const file = h.writeFile(dir, 'clip', bytes);
      const { error } = settledNow(() => call[writer](file));
      const answer = error ? error.code : fs.readFileSync(file).equals(bytes) ? 'same' : 'written';
      assert.equal(answer, expected, `${name}: ${writer}`);
    }
  }
});

// Another program's edit of one byte, to the value the locked header has
// there: neither a lock nor an open writes bytes in that order, so it is
// the other program's, and nothing writes over it.
test('a start with one byte set to the locked header\'s, at any of bytes 1 to 46, is changed and kept', () => {
  const dir = h.scratchDir();
  for (let i = 1; i <= 46; i++) {
    const edited = Buffer.from(OPEN);
    edited[i] = LOCKED[i];
    const file = h.writeFile(dir, 'clip', edited);
    assert.equal(signer.inspect(file).state, 'changed', `byte ${i}`);
    for (const writer of ['resign', 'unsign']) {
      assert.throws(() => signer[writer](file), { code: 'ERR_WEE_CHANGED' }, `byte ${i}: ${writer}`);
      assert.deepEqual(fs.readFileSync(file), edited, `byte ${i}: ${writer} wrote nothing`);
    }
  }
  // The unsign of a locked WEE whose trailer ids were edited puts back the real start.
  const file = h.writeFile(dir, 'edited', LOCKED_IDS_EDITED);
  signer.unsign(file);
  assert.deepEqual(fs.readFileSync(file).subarray(0, h.BLOCK), CONTENT.subarray(0, h.BLOCK));
});

test('inspect fails as isWee does, in its own name, and its promise rejects alike', async () => {
  const dir = h.scratchDir();
  const missing = path.join(dir, 'missing');
  const calls = [
    ['a missing file', [missing]],
    ['a folder', [dir]],
    ['no arguments', []],
    ['a number for a path', [42]],
    ['a String object for a path', [new String(missing)]], // eslint-disable-line no-new-wrappers
    ['a path holding a NUL', [`${missing}\0tail`]],
  ];
  for (const [name, args] of calls) {
    const isWee = settledNow(() => signer.isWee(...args));
    assert.ok(isWee.error, `${name}: isWee throws`);
    const expected = { ...describe(isWee), message: isWee.error.message.replace('-->isWee >> ', '-->inspect >> ') };
    assert.deepEqual(describe(settledNow(() => signer.inspect(...args))), expected, name);
    let promise;
    assert.doesNotThrow(() => (promise = promises.inspect(...args)), `${name}: nothing thrown at the call`);
    const rejected = await promise.then(() => assert.fail(`${name}: resolved`), (error) => ({ error }));
    assert.deepEqual(describe(rejected), expected, `${name}: the promise`);
  }
});

test('inspect is on the module and on promises without joining their enumerable keys', () => {
  for (const [object, name] of [[signer, 'signer'], [promises, 'signer.promises']]) {
    const descriptor = Object.getOwnPropertyDescriptor(object, 'inspect');
    assert.equal(typeof descriptor?.value, 'function', name);
    assert.equal(descriptor.enumerable, false, name);
    assert.deepEqual(Object.keys(object), ['sign', 'unsign', 'isWee', 'resign', 'getIds'], name);
  }
  assert.equal(require('kelvo-signer/promises').inspect, promises.inspect);
  assert.equal(signer.format, undefined, 'the format is the addon\'s own');
});
