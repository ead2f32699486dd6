'use strict';
// Loading, the exports, and the entry checks that every function shares.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { getSystemErrorName } = require('node:util');
const { Worker } = require('node:worker_threads');
const h = require('./helpers');

const { signer, assertRaises } = h;
const NAMES = ['sign', 'unsign', 'isWee', 'resign', 'getIds'];
const LONG = 'Wrong arguments: first argument must be a string which define path of file.';
const WRONG_ARGUMENTS = { sign: 'Wrong arguments.', unsign: 'Wrong arguments.', isWee: LONG, resign: LONG, getIds: LONG };
const PATH_ONLY = ['unsign', 'isWee', 'resign', 'getIds'];

test('exports exactly the five functions, in order', () => {
  assert.deepEqual(Object.keys(signer), NAMES);
  for (const name of NAMES) assert.equal(typeof signer[name], 'function');
  assert.equal(require('..'), signer);
});

test('a call without arguments raises the wrong-number message', () => {
  for (const name of NAMES) {
    assertRaises(() => signer[name](), `KelvoSigner-->${name} >> Wrong number of arguments`, 'ERR_MISSING_ARGS');
  }
  assertRaises(() => signer.sign('f', 1), 'KelvoSigner-->sign >> Wrong number of arguments', 'ERR_MISSING_ARGS');
});

test('a path that is not a string primitive is refused before any open', () => {
  // eslint-disable-next-line no-new-wrappers
  const bad = [42, undefined, null, new String('file'), {}, Buffer.from('file')];
  for (const name of NAMES) {
    for (const value of bad) {
      const args = name === 'sign' ? [value, 1, 2, ''] : [value];
      assertRaises(() => signer[name](...args), `KelvoSigner-->${name} >> ${WRONG_ARGUMENTS[name]}`, 'ERR_INVALID_ARG_TYPE');
    }
  }
});

test("sign's identifiers and fourth argument are checked before the path is opened", () => {
  const dir = h.scratchDir();
  const file = path.join(dir, 'never-created');
  const cases = [
    [[file, -1, 2, ''], 'ERR_INVALID_ARG_VALUE'],
    [[file, 1.5, 2, ''], 'ERR_INVALID_ARG_VALUE'],
    [[file, 4294967296, 2, ''], 'ERR_INVALID_ARG_VALUE'],
    [[file, NaN, 2, ''], 'ERR_INVALID_ARG_VALUE'],
    [[file, 1, -1, ''], 'ERR_INVALID_ARG_VALUE'],
    [[file, '7', 2, ''], 'ERR_INVALID_ARG_TYPE'],
    [[file, 1, 2n, ''], 'ERR_INVALID_ARG_TYPE'],
    [[file, 1, 2], 'ERR_INVALID_ARG_TYPE'], // the fourth is missing: a type failure, not a count one
    [[file, 1, 2, 3], 'ERR_INVALID_ARG_TYPE'],
    [[file, 1, 2, undefined], 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [args, code] of cases) {
    assertRaises(() => signer.sign(...args), 'KelvoSigner-->sign >> Wrong arguments.', code);
  }
  assert.equal(fs.existsSync(file), false);
});

test('a path holding a NUL is refused, not cut short', () => {
  const dir = h.scratchDir();
  const real = h.writeFile(dir, 'real', h.signedByHand(h.pattern(200), 1, 2));
  const before = fs.readFileSync(real);
  for (const name of NAMES) {
    const args = name === 'sign' ? [`${real}\0tail`, 1, 2, ''] : [`${real}\0tail`];
    assertRaises(
      () => signer[name](...args),
      `KelvoSigner-->${name} >> Wrong arguments: path must not contain null bytes.`,
      'ERR_INVALID_ARG_VALUE',
    );
  }
  assert.deepEqual(fs.readFileSync(real), before);
});

test('extra arguments change nothing', () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'wee', h.signedByHand(h.pattern(300), 7, 9));
  assert.equal(signer.isWee(file, 1, 2, 3), true);
  assert.deepEqual(signer.getIds(file, 'x'), { id_user: 7, id_video: 9 });
  const plain = h.writeFile(dir, 'plain', h.pattern(300));
  assert.equal(signer.sign(plain, 1, 2, '', 'extra', 5), plain);
  assert.deepEqual(signer.getIds(plain), { id_user: 1, id_video: 2 });
});

test('an open failure names the path and ends with the OS text, and carries the fs error fields', () => {
  const dir = h.scratchDir();
  // A blank, an apostrophe and characters outside ASCII go into the message unchanged.
  const missing = path.join(dir, "no such l'vidéo-日本.bin");
  for (const name of PATH_ONLY) {
    const error = h.thrown(() => signer[name](missing));
    assert.ok(error instanceof TypeError);
    assert.equal(error.message, `KelvoSigner-->${name} >> Can't open file: ${missing} - ERROR: No such file or directory`);
    assert.equal(error.code, 'ENOENT');
    assert.equal(getSystemErrorName(error.errno), 'ENOENT');
    assert.equal(error.syscall, 'open');
    assert.equal(error.path, missing);
  }
  assert.equal(fs.existsSync(missing), false);
  if (!h.isWindows) {
    const error = h.thrown(() => signer.isWee(''));
    assert.equal(error.message, "KelvoSigner-->isWee >> Can't open file:  - ERROR: No such file or directory");
  }
});

test('loads and works in several worker threads at once', async () => {
  const dir = h.scratchDir();
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const signer = require(workerData.addon);
    const fs = require('node:fs');
    fs.writeFileSync(workerData.file, Buffer.alloc(500, workerData.n));
    signer.sign(workerData.file, workerData.n, workerData.n * 2, '');
    signer.resign(workerData.file);
    let error;
    try { signer.resign(workerData.file + '.missing'); } catch (e) { error = e.code; }
    parentPort.postMessage({ isWee: signer.isWee(workerData.file), ids: signer.getIds(workerData.file),
                             unsign: signer.unsign(workerData.file), error });`;
  const runs = [1, 2, 3, 4].map(
    (n) =>
      new Promise((resolve, reject) => {
        const file = path.join(dir, `w${n}`);
        const worker = new Worker(source, { eval: true, workerData: { addon: h.ADDON, file, n } });
        worker.once('message', (answer) => resolve({ n, file, answer }));
        worker.once('error', reject);
      }),
  );
  for (const { n, file, answer } of await Promise.all(runs)) {
    assert.deepEqual(answer, { isWee: true, ids: { id_user: n, id_video: n * 2 }, unsign: file, error: 'ENOENT' });
    assert.deepEqual(fs.readFileSync(file).subarray(0, 500), Buffer.alloc(500, n));
  }
});
