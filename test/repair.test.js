'use strict';
// repair: a WEE's saved start put back over its first 48 bytes, whatever
// they are, with what was there told; through both APIs, for each state.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

const { signer } = h;

const CONTENT = h.pattern(300, 5);
const OPEN = h.signedByHand(CONTENT, 7, 9);
const LOCKED = h.lockedByHand(CONTENT, 7, 9);
const withStart = (bytes, start) => Buffer.concat([start, bytes.subarray(start.length)]);
const startOf = (bytes) => bytes.subarray(0, h.BLOCK);

// A lock cut short after 30 bytes, then the open that redid it after 10:
// three pieces, which resign and unsign refuse.
const THREE_PIECES = withStart(OPEN, Buffer.concat([OPEN.subarray(0, 10), LOCKED.subarray(10, 30), OPEN.subarray(30, 48)]));
// Another program's bytes over the start.
const REWRITTEN = withStart(OPEN, Buffer.alloc(h.BLOCK, 0xee));
const TORN = withStart(OPEN, LOCKED.subarray(0, 20));
const LOOKALIKE = Buffer.from(CONTENT);
LOOKALIKE.write('Z0B', CONTENT.length - h.TRAILER, 'latin1');

// [name, bytes, what repair answers: the state it found, or an error's code]
const CASES = [
  ['a start of three pieces', THREE_PIECES, 'changed'],
  ["another program's start", REWRITTEN, 'changed'],
  ['locked', LOCKED, 'locked'],
  ['a lock cut short', TORN, 'locked'],
  ['open', OPEN, 'open'],
  ['plain', CONTENT, 'ERR_NOT_WEE'],
  ['a locked WEE appended to', Buffer.concat([LOCKED, h.pattern(10)]), 'ERR_NOT_WEE'],
  ['95 bytes', h.pattern(95), 'ERR_NOT_WEE'],
  ['a WEE under 144 bytes', (() => { const short = h.pattern(143); short.write('Z0B', 143 - h.TRAILER, 'latin1'); return short; })(), 'ERR_WEE_TOO_SHORT'],
];

// What a file repaired from `bytes` must be: the saved start its trailer
// holds, unscrambled, over its first 48 bytes, every other byte kept.
const repairedOf = (bytes) => withStart(bytes, h.scramble(bytes.subarray(bytes.length - h.BLOCK)));

test('repair: each state, through both APIs, and the bytes it leaves', async (t) => {
  const dir = h.scratchDir();
  for (const api of ['sync', 'promise']) {
    for (const [name, bytes, expected] of CASES) {
      await t.test(`${api}: ${name}`, async () => {
        const file = h.writeFile(dir, `${api}-${name}`, bytes);
        const call = () => (api === 'sync' ? signer.repair(file) : signer.promises.repair(file));
        if (expected.startsWith('ERR_')) {
          await assert.rejects(async () => call(), (error) => error instanceof TypeError && error.code === expected);
          assert.deepEqual(fs.readFileSync(file), bytes, 'untouched');
          return;
        }
        const answer = await call();
        assert.deepEqual(Object.keys(answer), ['was', 'replaced']);
        assert.equal(answer.was, expected);
        assert.ok(Buffer.isBuffer(answer.replaced));
        assert.deepEqual(answer.replaced, expected === 'open' ? Buffer.alloc(0) : startOf(bytes));
        assert.deepEqual(fs.readFileSync(file), OPEN);
        assert.equal(signer.inspect(file).state, 'open');
        // Done once, there is nothing left to put back.
        assert.deepEqual(signer.repair(file), { was: 'open', replaced: Buffer.alloc(0) });
      });
    }
  }
});

test('repair puts back a start that the magic found by chance calls its own, and says what it replaced', () => {
  // No way to tell such a file from a WEE: the caller asked.
  const file = h.writeFile(h.scratchDir(), 'lookalike', LOOKALIKE);
  assert.equal(signer.inspect(file).state, 'changed');
  assert.deepEqual(signer.repair(file), { was: 'changed', replaced: startOf(LOOKALIKE) });
  assert.deepEqual(fs.readFileSync(file), repairedOf(LOOKALIKE));
});

test("repair's arguments and failures are the other functions', and it is not among the enumerable keys", async () => {
  const dir = h.scratchDir();
  const missing = path.join(dir, 'missing.mp4');
  const cases = [
    [[], 'ERR_MISSING_ARGS', 'KelvoSigner-->repair >> Wrong number of arguments'],
    [[42], 'ERR_INVALID_ARG_TYPE', 'KelvoSigner-->repair >> Wrong arguments: first argument must be a string which define path of file.'],
    [['a\0b'], 'ERR_INVALID_ARG_VALUE', 'KelvoSigner-->repair >> Wrong arguments: path must not contain null bytes.'],
    [[missing], 'ENOENT', `KelvoSigner-->repair >> Can't open file: ${missing} - ERROR: No such file or directory`],
    [[dir], h.DIRECTORY_ERROR.code, undefined],
  ];
  for (const [args, code, message] of cases) {
    const check = (error) => error instanceof TypeError && error.code === code && (message === undefined || error.message === message);
    assert.throws(() => signer.repair(...args), check, `sync ${code}`);
    await assert.rejects(signer.promises.repair(...args), check, `promise ${code}`);
  }
  assert.equal(fs.existsSync(missing), false, 'no file is created');
  assert.deepEqual(Object.keys(signer), ['sign', 'unsign', 'isWee', 'resign', 'getIds']);
  assert.deepEqual(Object.keys(signer.promises), ['sign', 'unsign', 'isWee', 'resign', 'getIds']);
  assert.equal(typeof signer.repair, 'function');
});

test('each answer has a Buffer of its own', () => {
  const dir = h.scratchDir();
  const a = signer.repair(h.writeFile(dir, 'a', REWRITTEN)).replaced;
  const b = signer.repair(h.writeFile(dir, 'b', REWRITTEN)).replaced;
  a.fill(0);
  assert.deepEqual(b, startOf(REWRITTEN));
});
