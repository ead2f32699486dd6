'use strict';
// view: the original video's length and true first bytes, from one open
// that writes nothing; through both APIs, against bytes built by hand.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

const { signer } = h;

const CONTENT = h.pattern(300, 5);
const OPEN = h.signedByHand(CONTENT, 7, 9);
const LOCKED = h.lockedByHand(CONTENT, 7, 9);
const TORN = Buffer.concat([LOCKED.subarray(0, 20), OPEN.subarray(20)]);
const CHANGED = Buffer.from(OPEN);
CHANGED[10] ^= 0xff;
const LOOKALIKE = Buffer.from(CONTENT);
LOOKALIKE.write('Z0B', CONTENT.length - h.TRAILER, 'latin1');
// 143 bytes: 47 of content, then a trailer whose saved start is those 47 and the magic's 'Z'.
const SHORT_HEAD = h.pattern(47, 9);
const SHORT_OPEN = Buffer.concat([SHORT_HEAD, h.headerBlock(3, 4), h.scramble(Buffer.concat([SHORT_HEAD, Buffer.from('Z')]))]);
const BIG_IDS = h.lockedByHand(CONTENT, 4294967295, 16777216);

const CHANGED_TEXT = "' has been changed since it was signed.";
const LOCKED_TEXT = "' starts with a locked header.";

// [name, bytes, answer (state, size, start, ids) or [code, text]]
const CASES = [
  ['plain', CONTENT, { state: 'plain', size: 300, start: CONTENT.subarray(0, 48) }],
  ['plain, shorter than a block', h.pattern(20), { state: 'plain', size: 20, start: h.pattern(20) }],
  ['plain, 95 bytes', h.pattern(95), { state: 'plain', size: 95, start: h.pattern(48) }],
  ['empty', Buffer.alloc(0), { state: 'plain', size: 0, start: Buffer.alloc(0) }],
  ['open', OPEN, { state: 'open', size: 300, start: CONTENT.subarray(0, 48), id_user: 7, id_video: 9 }],
  ['locked', LOCKED, { state: 'locked', size: 300, start: CONTENT.subarray(0, 48), id_user: 7, id_video: 9 }],
  ['a lock cut short', TORN, { state: 'locked', size: 300, start: CONTENT.subarray(0, 48), id_user: 7, id_video: 9 }],
  ['ids at their largest', BIG_IDS, { state: 'locked', size: 300, start: CONTENT.subarray(0, 48), id_user: 4294967295, id_video: 16777216 }],
  ['a WEE under 144 bytes', SHORT_OPEN, { state: 'open', size: 47, start: SHORT_HEAD, id_user: 3, id_video: 4 }],
  ['a start changed since signing', CHANGED, ['ERR_WEE_CHANGED', CHANGED_TEXT]],
  ['the magic at size - 96 by chance', LOOKALIKE, ['ERR_WEE_CHANGED', CHANGED_TEXT]],
  ['a locked WEE appended to', Buffer.concat([LOCKED, h.pattern(200)]), ['ERR_WEE_LOCKED', LOCKED_TEXT]],
  ['48 bytes of a locked header', LOCKED.subarray(0, 48), ['ERR_WEE_LOCKED', LOCKED_TEXT]],
];

function settle(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error };
  }
}

function checkAnswer(settled, expected, file, label) {
  if (Array.isArray(expected)) {
    const [code, text] = expected;
    assert.ok(settled.error instanceof TypeError, `${label}: refused`);
    assert.equal(settled.error.message, `KelvoSigner-->view >> File: '${file}${text}`, label);
    assert.equal(settled.error.code, code, label);
    return;
  }
  const { value } = settled;
  assert.ok(value, `${label}: ${settled.error?.message}`);
  assert.ok(Buffer.isBuffer(value.start), `${label}: start is a Buffer`);
  assert.deepEqual(Object.keys(value), Object.keys(expected), label);
  assert.deepEqual({ ...value, start: [...value.start] }, { ...expected, start: [...expected.start] }, label);
}

test('view answers the original length, start and ids, or refuses with the code of the case; it writes nothing', async () => {
  const dir = h.scratchDir();
  for (const [name, bytes, expected] of CASES) {
    const file = h.writeFile(dir, name.replace(/\W+/g, '-'), bytes);
    const past = new Date(2001, 0, 1);
    fs.utimesSync(file, past, past);
    checkAnswer(settle(() => signer.view(file)), expected, file, name);
    const promised = await signer.promises.view(file).then((value) => ({ value }), (error) => ({ error }));
    checkAnswer(promised, expected, file, `${name} (promise)`);
    // The same state as inspect, where view answers.
    if (!Array.isArray(expected)) assert.equal(signer.inspect(file).state, expected.state, name);
    assert.deepEqual(fs.readFileSync(file), bytes, `${name}: bytes unchanged`);
    assert.equal(fs.statSync(file).mtimeMs, past.getTime(), `${name}: not written`);
  }
});

test('each answer has a Buffer of its own', () => {
  const file = h.writeFile(h.scratchDir(), 'locked', LOCKED);
  const first = signer.view(file);
  first.start.fill(0);
  assert.deepEqual(signer.view(file).start, CONTENT.subarray(0, 48));
});

test('view refuses what cannot be opened or read as the other functions do', async () => {
  const dir = h.scratchDir();
  const missing = path.join(dir, 'missing');
  for (const [file, code, text] of [
    [missing, 'ENOENT', 'No such file or directory'],
    [dir, h.DIRECTORY_ERROR.code, h.DIRECTORY_ERROR.text],
  ]) {
    const message = `KelvoSigner-->view >> Can't open file: ${file} - ERROR: ${text}`;
    h.assertRaises(() => signer.view(file), message, code);
    await assert.rejects(signer.promises.view(file), { message, code, path: file, syscall: 'open' });
  }
  h.assertRaises(() => signer.view(), 'KelvoSigner-->view >> Wrong number of arguments', 'ERR_MISSING_ARGS');
  const wrong = 'KelvoSigner-->view >> Wrong arguments: first argument must be a string which define path of file.';
  h.assertRaises(() => signer.view(42), wrong, 'ERR_INVALID_ARG_TYPE');
  await assert.rejects(signer.promises.view(42), { message: wrong, code: 'ERR_INVALID_ARG_TYPE' });
});

test('view reads a file it may not write', { skip: h.UNPRIVILEGED_SKIP }, () => {
  const file = h.writeFile(h.scratchDir(), 'read-only', LOCKED);
  fs.chmodSync(file, 0o444);
  const answer = h.runChild(`const v = signer.view(${JSON.stringify(file)}); return { ...v, start: [...v.start] };`, { unprivileged: true });
  assert.deepEqual(answer, { state: 'locked', size: 300, start: [...CONTENT.subarray(0, 48)], id_user: 7, id_video: 9 });
});

test('view, createReadStream and respond are not among the module keys, which stay the five', () => {
  assert.deepEqual(Object.keys(signer), ['sign', 'unsign', 'isWee', 'resign', 'getIds']);
  assert.deepEqual(Object.keys(signer.promises), ['sign', 'unsign', 'isWee', 'resign', 'getIds']);
  for (const name of ['view', 'createReadStream', 'respond']) assert.equal(typeof signer[name], 'function', name);
  assert.equal(typeof signer.promises.view, 'function');
});

test('view takes the writers\' lock shared: beside other readers at once, after a writer', { skip: h.FLOCK_SKIP }, async () => {
  const file = h.writeFile(h.scratchDir(), 'held', LOCKED);
  const expected = { state: 'locked', size: 300, start: CONTENT.subarray(0, 48), id_user: 7, id_video: 9 };
  const reader = await h.holdLock(file, '-s', 30);
  try {
    checkAnswer(settle(() => signer.view(file)), expected, file, 'beside a shared holder');
    const run = await h.runScript(`try { signer.unsign(${JSON.stringify(file)}); } catch (e) { process.stdout.write(e.code); }`);
    assert.equal(run.stdout, 'EAGAIN', 'a writer still waits for the shared holder');
  } finally {
    reader.kill();
  }
  const writer = await h.holdLock(file, '-x', 30);
  try {
    const message = `KelvoSigner-->view >> Can't open file: ${file} - ERROR: Resource temporarily unavailable`;
    // Both wait at once: the promise's own wait runs out while the sync call blocks.
    const promised = assert.rejects(signer.promises.view(file), { message, code: 'EAGAIN', syscall: 'flock' });
    h.assertRaises(() => signer.view(file), message, 'EAGAIN');
    await promised;
  } finally {
    writer.kill();
  }
  // A writer that lets go during the wait lets view through.
  const brief = await h.holdLock(file, '-x', 0.3);
  checkAnswer(await signer.promises.view(file).then((value) => ({ value })), expected, file, 'after a brief writer');
  brief.kill();
});
