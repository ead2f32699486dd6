'use strict';
// The promise API against the synchronous one, case for case: the same
// result or the same error, field by field, and the same bytes left on
// disk. Then what only the promises have: no synchronous throw, many calls
// in flight, workers and teardown.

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
const LOCKED_THEN_APPENDED = Buffer.concat([LOCKED, h.pattern(200)]);
const SHORT_WEE = h.signedByHand(h.pattern(48), 1, 2).subarray(1);

// [name, what the file is (bytes, 'missing' or 'folder'), function, extra arguments]
const CASES = [
  ['isWee on a WEE', OPEN, 'isWee'],
  ['isWee on a plain file', CONTENT, 'isWee'],
  ['isWee on a tiny file', h.pattern(10), 'isWee'],
  ['isWee on a missing file', 'missing', 'isWee'],
  ['isWee on a folder', 'folder', 'isWee'],
  ['getIds on a WEE', LOCKED, 'getIds'],
  ['getIds on a tiny file', h.pattern(10), 'getIds'],
  ['sign a plain file', CONTENT, 'sign', [7, 9, '']],
  ['sign a WEE', OPEN, 'sign', [1, 2, '']],
  ['sign a short file', h.pattern(20), 'sign', [1, 2, '']],
  ['sign a missing file', 'missing', 'sign', [1, 2, '']],
  ['sign a locked start', LOCKED_THEN_APPENDED, 'sign', [1, 2, '']],
  ['sign with a negative id', CONTENT, 'sign', [-1, 2, '']],
  ['sign with a string id', CONTENT, 'sign', ['7', 2, '']],
  ['sign without its text', CONTENT, 'sign', [7, 9]],
  ['resign a WEE', OPEN, 'resign'],
  ['resign a plain file', CONTENT, 'resign'],
  ['resign a WEE under 144 bytes', SHORT_WEE, 'resign'],
  ['unsign a locked WEE', LOCKED, 'unsign'],
  ['unsign a missing file', 'missing', 'unsign'],
];
// Calls whose arguments fail before any path is made.
const BAD_CALLS = [
  ['no arguments', 'isWee', []],
  ['too few for sign', 'sign', ['clip', 1]],
  ['a number for a path', 'getIds', [42]],
  ['a path holding a NUL', 'resign', ['clip\0.mp4']],
];

// Everything a caller can see of an answer.
function describe(settled) {
  if ('value' in settled) return { value: settled.value };
  const error = settled.error;
  return {
    typeError: error instanceof TypeError,
    ownKeys: Object.keys(error).sort(),
    ...Object.fromEntries(['message', 'code', 'errno', 'syscall', 'path'].map((name) => [name, error[name]])),
  };
}

function setUp(dir, what) {
  const file = path.join(dir, 'clip \uD800.mp4'); // a lone surrogate, converted alike by both
  fs.rmSync(file, { recursive: true, force: true });
  if (what === 'folder') fs.mkdirSync(file);
  else if (what !== 'missing') fs.writeFileSync(file, what);
  return file;
}

const bytesOf = (file) => (fs.existsSync(file) && fs.statSync(file).isFile() ? fs.readFileSync(file) : null);

test('each promise settles as its synchronous twin returns or throws, and leaves the same bytes', async () => {
  const dir = h.scratchDir();
  for (const [name, what, fn, extra = []] of CASES) {
    let file = setUp(dir, what);
    let now;
    try {
      now = { value: signer[fn](file, ...extra) };
    } catch (error) {
      now = { error };
    }
    const bytesNow = bytesOf(file);

    file = setUp(dir, what);
    const promise = promises[fn](file, ...extra);
    assert.ok(promise instanceof Promise, name);
    const later = await promise.then((value) => ({ value }), (error) => ({ error }));
    assert.deepEqual(describe(later), describe(now), name);
    if ('value' in now && typeof now.value === 'string') assert.equal(later.value, file, `${name}: the caller's path`);
    assert.deepEqual(bytesOf(file), bytesNow, `${name}: bytes`);
  }
});

test('argument errors reject, as the synchronous ones throw; nothing is thrown at the call', async () => {
  for (const [name, fn, args] of BAD_CALLS) {
    const thrown = h.thrown(() => signer[fn](...args));
    let promise;
    assert.doesNotThrow(() => (promise = promises[fn](...args)), name);
    const rejected = await promise.then(() => assert.fail(`${name}: resolved`), (error) => error);
    assert.deepEqual(describe({ error: rejected }), describe({ error: thrown }), name);
  }
});

test('the native module still exports exactly the five functions', () => {
  const native = require(require('node-gyp-build').resolve(path.join(__dirname, '..')));
  assert.deepEqual(Object.keys(native), ['sign', 'unsign', 'isWee', 'resign', 'getIds']);
  assert.deepEqual(Object.keys(promises), ['sign', 'unsign', 'isWee', 'resign', 'getIds']);
  assert.equal(require('kelvo-signer/promises'), promises);
});

test('many promise writers on one file take turns: one sign wins, the file stays valid', async () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'contended', CONTENT);
  const calls = [];
  for (let i = 0; i < 60; i++) {
    calls.push(promises.sign(file, i, i, ''), i % 2 ? promises.resign(file) : promises.unsign(file));
  }
  const settled = await Promise.allSettled(calls);
  const signs = settled.filter((_, i) => i % 2 === 0);
  const winners = signs.map(({ value }, i) => (value === file ? i : -1)).filter((i) => i >= 0);
  assert.equal(winners.length, 1);
  for (const { status, reason } of settled) {
    if (status === 'rejected') assert.equal(reason.code, 'ERR_NOT_WEE'); // a lock or open before the sign
  }
  const [winner] = winners;
  const bytes = fs.readFileSync(file);
  assert.ok(bytes.equals(h.signedByHand(CONTENT, winner, winner)) || bytes.equals(h.lockedByHand(CONTENT, winner, winner)));
});

test('a Promise.all over many files never holds more descriptors than the pool has threads', { skip: h.PRLIMIT_SKIP }, async () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'wee', OPEN);
  // 40 descriptors in all: far fewer than the 5,000 calls in flight.
  const run = await h.runScript(`
    Promise.all(Array.from({ length: 5000 }, () => signer.promises.isWee(${JSON.stringify(file)})))
      .then((answers) => console.log(answers.every((a) => a === true) ? 'all true' : 'wrong'),
            (error) => console.log(error.message));`, { prlimit: ['--nofile=40'] });
  assert.equal(run.stdout.trim(), 'all true', run.stderr);
});

test('promises work in a worker; a worker terminated with thousands pending ends cleanly, its files whole', async () => {
  const dir = h.scratchDir();
  const files = Array.from({ length: 3000 }, (_, i) => h.writeFile(dir, `f${i}`, h.pattern(200, i)));
  const list = h.writeFile(dir, 'list.json', Buffer.from(JSON.stringify(files)));
  const run = await h.runScript(`
    const { Worker } = require('node:worker_threads');
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const signer = require(workerData.addon);
      const files = JSON.parse(require('node:fs').readFileSync(workerData.list, 'utf8'));
      signer.promises.getIds(files[0]).then((ids) => {
        parentPort.postMessage({ ids });
        // Thousands in flight, then terminated at once.
        for (const [i, file] of files.entries()) signer.promises.sign(file, i, i, '');
        parentPort.postMessage('queued');
      });\`;
    const worker = new Worker(body, { eval: true, workerData: { addon: ${JSON.stringify(h.ADDON)}, list: ${JSON.stringify(list)} } });
    worker.on('message', (message) => {
      if (message.ids) console.log(JSON.stringify(message.ids));
      else worker.terminate().then(() => console.log('terminated'));
    });
    worker.on('exit', () => console.log('exited'));`);
  assert.equal(run.status, 0, run.stderr);
  const start = h.pattern(200, 0);
  const [ids, ...ends] = run.stdout.trim().split('\n');
  assert.deepEqual(JSON.parse(ids), { id_user: start.readUInt32LE(200 - 93), id_video: start.readUInt32LE(200 - 89) });
  assert.deepEqual(ends.sort(), ['exited', 'terminated']);
  // Every file was signed by its task, or never touched: nothing half done.
  files.forEach((file, i) => {
    const bytes = fs.readFileSync(file);
    const plain = h.pattern(200, i);
    assert.ok(bytes.equals(plain) || bytes.equals(h.signedByHand(plain, i, i)), `file ${i}`);
  });
});

test('a terminated worker drops its queued writers: it ends without running them', async () => {
  const dir = h.scratchDir();
  const files = Array.from({ length: 10000 }, (_, i) => h.writeFile(dir, `f${i}`, OPEN));
  const list = h.writeFile(dir, 'list.json', Buffer.from(JSON.stringify(files)));
  const run = await h.runScript(`
    const { Worker } = require('node:worker_threads');
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const signer = require(workerData.addon);
      for (const file of JSON.parse(require('node:fs').readFileSync(workerData.list, 'utf8'))) signer.promises.resign(file);
      parentPort.postMessage('queued');\`;
    const worker = new Worker(body, { eval: true, workerData: { addon: ${JSON.stringify(h.ADDON)}, list: ${JSON.stringify(list)} } });
    worker.once('message', () => worker.terminate().then(() => console.log('terminated')));`);
  assert.deepEqual([run.status, run.stderr, run.stdout], [0, '', 'terminated\n']);
  const locked = files.filter((file) => fs.readFileSync(file).equals(LOCKED)).length;
  // Those in hand when it ended, at most a runner's batch each; never the whole queue.
  assert.ok(locked < files.length / 2, `${locked} of ${files.length} locked`);
  for (const file of files) assert.ok([OPEN, LOCKED].some((bytes) => fs.readFileSync(file).equals(bytes)), file);
});

test('the process exits normally with promises still pending', async () => {
  const dir = h.scratchDir();
  const files = Array.from({ length: 200 }, (_, i) => h.writeFile(dir, `f${i}`, h.pattern(200, i)));
  const list = JSON.stringify(files);
  const unawaited = await h.runScript(`for (const file of ${list}) signer.promises.sign(file, 1, 2, '');`);
  assert.deepEqual([unawaited.status, unawaited.stderr], [0, '']);
  // Nobody waited, but every task ran before the loop let the process go.
  for (const [i, file] of files.entries()) assert.deepEqual(fs.readFileSync(file), h.signedByHand(h.pattern(200, i), 1, 2));
  const exiting = await h.runScript(`for (const file of ${list}) signer.promises.isWee(file); process.exit(3);`);
  assert.deepEqual([exiting.status, exiting.signal, exiting.stderr], [3, null, '']);
});

test('a descriptor is held only while a task runs', { skip: !h.DESCRIPTORS_DIR && 'no descriptor list' }, async () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'wee', OPEN);
  const before = h.openDescriptors();
  await Promise.all(Array.from({ length: 2000 }, (_, i) => (i % 2 ? promises.getIds(file) : promises.isWee(file + (i % 4 ? '' : '.missing')).catch(() => {}))));
  assert.equal(h.openDescriptors(), before);
});

// A rejection names the functions awaiting the call, as a synchronous throw
// names its caller: [what the file is, function, extra arguments].
const STACK_CASES = [
  ['missing', 'isWee'],
  ['missing', 'getIds'],
  ['folder', 'inspect'],
  [h.pattern(20), 'sign', [1, 2, '']],
  [CONTENT, 'resign'],
  [CONTENT, 'unsign'],
];

// Bun's JavaScriptCore keeps no async stack trace of the awaiting functions.
const NO_ASYNC_STACKS = process.versions.bun && 'JavaScriptCore traces no awaiting functions';

test('a rejection carries the stack of the functions awaiting the call', { skip: NO_ASYNC_STACKS }, async () => {
  const dir = h.scratchDir();
  for (const [what, fn, extra = []] of STACK_CASES) {
    const file = setUp(dir, what);
    const name = `callerOf_${fn}`;
    const caller = { async [name]() { return await promises[fn](file, ...extra); } }[name];
    const outer = async () => { await caller(); };
    const error = await outer().then(() => assert.fail(`${fn}: resolved`), (e) => e);
    assert.ok(error instanceof TypeError, fn);
    const [head, first, second] = error.stack.split('\n').filter((line, i) => i === 0 || /^\s+at /.test(line));
    assert.equal(head, `TypeError: ${error.message.split('\n')[0]}`, fn);
    assert.match(first, new RegExp(`at async (Object\\.)?${name} `), fn);
    assert.match(second, /at async outer /, fn);
  }
  // Through Promise.all, the function awaiting it.
  const file = setUp(dir, 'missing');
  async function callerOfMany() { await Promise.all([promises.isWee(file), promises.getIds(file)]); }
  const error = await callerOfMany().catch((e) => e);
  assert.match(error.stack, /\n\s+at async callerOfMany /);
  // An argument refused at the call names the caller as a throw would.
  function callerOfBadCall() { return promises.getIds(42); }
  const refused = await callerOfBadCall().catch((e) => e);
  assert.match(refused.stack.split('\n')[1], /at callerOfBadCall /);
});
