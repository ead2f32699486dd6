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
// The entry checks hold for every function, listed or not: a new one is checked as it comes.
const EVERY = Object.getOwnPropertyNames(signer).filter((name) => typeof signer[name] === 'function');
const LONG = 'Wrong arguments: first argument must be a string which define path of file.';
const wrongArguments = (name) => (name === 'sign' || name === 'unsign' ? 'Wrong arguments.' : LONG);
const PATH_ONLY = ['unsign', 'isWee', 'resign', 'getIds'];

test('exports exactly the five functions, in order', () => {
  assert.deepEqual(Object.keys(signer), NAMES);
  for (const name of NAMES) assert.equal(typeof signer[name], 'function');
  assert.equal(require('..'), signer);
});

test('a call without arguments raises the wrong-number message', () => {
  for (const name of EVERY) {
    assertRaises(() => signer[name](), `KelvoSigner-->${name} >> Wrong number of arguments`, 'ERR_MISSING_ARGS');
  }
  assertRaises(() => signer.sign('f', 1), 'KelvoSigner-->sign >> Wrong number of arguments', 'ERR_MISSING_ARGS');
});

test('a path that is not a string primitive is refused before any open', () => {
  // eslint-disable-next-line no-new-wrappers
  const bad = [42, undefined, null, new String('file'), {}, Buffer.from('file')];
  for (const name of EVERY) {
    for (const value of bad) {
      const args = name === 'sign' ? [value, 1, 2, ''] : [value];
      assertRaises(() => signer[name](...args), `KelvoSigner-->${name} >> ${wrongArguments(name)}`, 'ERR_INVALID_ARG_TYPE');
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
    [[file, -0, 2, ''], 'ERR_INVALID_ARG_VALUE'], // an integer by value, but not a Uint32
    [[file, Infinity, 2, ''], 'ERR_INVALID_ARG_VALUE'],
    [[file, 1, -Infinity, ''], 'ERR_INVALID_ARG_VALUE'],
    [[file, 1, 2 ** 32, ''], 'ERR_INVALID_ARG_VALUE'], // would wrap to 0
    [[file, 1, 2 ** 32 + 5, ''], 'ERR_INVALID_ARG_VALUE'], // would wrap to 5
    [[file, 1, 4294967295.5, ''], 'ERR_INVALID_ARG_VALUE'],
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
  for (const name of EVERY) {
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

test('errors are built whole before they are thrown: setters on the prototypes never run', () => {
  const dir = h.scratchDir();
  const plain = h.writeFile(dir, 'plain', h.pattern(300));
  const missing = path.join(dir, 'missing');
  // In a child, so that the trapped prototypes touch nothing else.
  const answer = h.runChild(`
    const calls = [];
    const names = ['code', 'errno', 'syscall', 'path'];
    const protos = [Object.prototype, Error.prototype, TypeError.prototype];
    const own = (fn) => {
      try { fn(); return 'not thrown'; } catch (e) {
        const fields = Object.create(null); // the traps would catch plain assignments
        for (const name of names) {
          const d = Object.getOwnPropertyDescriptor(e, name);
          if (d) fields[name] = 'value' in d ? d.value : 'accessor';
        }
        return { typeError: e instanceof TypeError, message: e.message, fields };
      }
    };
    // Node's own internals trip over these traps too: nothing but the
    // addon's calls runs while they are set.
    for (const proto of protos) {
      for (const name of names) {
        Object.defineProperty(proto, name, {
          configurable: true,
          get() { calls.push('get ' + name); return 'trapped'; },
          set(value) { calls.push('set ' + name); },
        });
      }
    }
    const answers = [own(() => signer.isWee(${JSON.stringify(missing)})),
                     own(() => signer.resign(${JSON.stringify(plain)})),
                     own(() => signer.getIds())];
    for (const proto of protos) for (const name of names) delete proto[name];
    if (typeof answers[0].fields?.errno === 'number') answers[0].fields.errno = require('node:util').getSystemErrorName(answers[0].fields.errno);
    return { answers, calls };`);
  assert.deepEqual(answer.calls, []);
  assert.deepEqual(answer.answers, [
    {
      typeError: true,
      message: `KelvoSigner-->isWee >> Can't open file: ${missing} - ERROR: No such file or directory`,
      fields: { code: 'ENOENT', errno: 'ENOENT', syscall: 'open', path: missing },
    },
    { typeError: true, message: `KelvoSigner-->resign >> File: '${plain}' is not a WEE.`, fields: { code: 'ERR_NOT_WEE' } },
    { typeError: true, message: 'KelvoSigner-->getIds >> Wrong number of arguments', fields: { code: 'ERR_MISSING_ARGS' } },
  ]);
});

test('a lone surrogate in a path names the file that fs names (U+FFFD)', () => {
  const dir = h.scratchDir();
  const content = h.pattern(300);
  const written = path.join(dir, 'clip\uD800.mp4');
  fs.writeFileSync(written, content);
  assert.equal(signer.sign(written, 3, 4, ''), written);
  assert.equal(signer.isWee(written), true);
  signer.resign(written);
  assert.equal(signer.unsign(written), written);
  assert.deepEqual(fs.readdirSync(dir), ['clip\uFFFD.mp4']);
  assert.deepEqual(fs.readFileSync(written), h.signedByHand(content, 3, 4));

  const missing = path.join(dir, 'gone\uDC00');
  const error = h.thrown(() => signer.isWee(missing));
  const converted = path.join(dir, 'gone\uFFFD');
  assert.equal(error.message, `KelvoSigner-->isWee >> Can't open file: ${converted} - ERROR: No such file or directory`);
  assert.equal(error.path, converted);
});

// A path longer in UTF-8 than V8's longest string (2 bytes a character
// here), and one so long that no message could hold it: both raise.
test('a path too long for any message still raises the open error', { skip: h.isWindows && 'long paths differ' }, () => {
  const answers = h.runChild(`
    const kMaxLength = require('node:buffer').constants.MAX_STRING_LENGTH;
    const check = (p) => { try { signer.isWee(p); return 'not thrown'; } catch (e) {
      return { code: e.code, syscall: e.syscall, samePath: e.path === p, length: e.message.length,
               start: e.message.slice(0, 64), end: e.message.slice(-40) }; } };
    return [check('/' + '\\u00e9'.repeat(2 ** 28)), check('/' + 'a'.repeat(kMaxLength - 1))];`);
  const start = "KelvoSigner-->isWee >> Can't open file: /";
  const end = ' - ERROR: File name too long';
  const [wide, longest] = answers;
  assert.deepEqual({ ...wide, start: wide.start.slice(0, start.length) }, {
    code: 'ENAMETOOLONG', syscall: 'open', samePath: true, length: start.length + 2 ** 28 + end.length,
    start, end: wide.end,
  });
  assert.ok(wide.end.endsWith(`\u00e9${end}`));
  assert.equal(longest.code, 'ENAMETOOLONG');
  assert.equal(longest.samePath, true);
  assert.ok(longest.start.startsWith(start + 'aaaa'));
  assert.ok(longest.end.endsWith(`a...${end}`), longest.end);
});
