'use strict';
// promises.inspectMany against inspect, entry by entry: the same answer or
// the same error, field by field, as a value, in the order of the paths.
// Then what only a batch has: the call's own failures, workers, teardown in
// the middle of a batch, and a hundred thousand paths in one call.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const h = require('./helpers');

const { signer } = h;
const { promises } = signer;

const CONTENT = h.pattern(300, 5);
const OPEN = h.signedByHand(CONTENT, 7, 9);
const LOCKED = h.lockedByHand(CONTENT, 7, 9);
const CHANGED = Buffer.from(OPEN);
CHANGED[10] ^= 0xff;
// Bytes 0..19 locked, the rest still open: a lock whose write stopped part-way.
const TORN = Buffer.concat([LOCKED.subarray(0, 20), OPEN.subarray(20)]);
const SHORT_WEE = h.signedByHand(h.pattern(48), 1, 2).subarray(1);

// [name, the file (bytes, 'missing' or 'folder')]
const FILES = [
  ['plain', CONTENT],
  ['open', OPEN],
  ['locked', LOCKED],
  ['changed', CHANGED],
  ['torn', TORN],
  ['plain-locked-start', Buffer.concat([LOCKED, h.pattern(200)])],
  ['47 bytes of a locked header', LOCKED.subarray(0, h.BLOCK - 1)],
  ['a WEE under 144 bytes', SHORT_WEE],
  ['95 bytes', h.pattern(95)],
  ['empty', Buffer.alloc(0)],
  ['missing', 'missing'],
  ['folder', 'folder'],
  ['a lone surrogate \uD800', OPEN], // converted alike by both
];

// Values that are not a path inspect takes, each that entry's failure only.
const BAD_VALUES = [42, null, undefined, true, {}, ['open'], new String('open'), Symbol('open'), 7n]; // eslint-disable-line no-new-wrappers

function makeFiles(dir) {
  return FILES.map(([name, what]) => {
    const file = path.join(dir, name);
    if (what === 'folder') fs.mkdirSync(file);
    else if (what !== 'missing') fs.writeFileSync(file, what);
    return file;
  });
}

function settledNow(fn) {
  try {
    return { value: fn() };
  } catch (error) {
    return { error };
  }
}

// Everything a caller can see of an answer or an error.
function describe(settled) {
  if ('value' in settled) {
    const { value } = settled;
    if (!(value instanceof Error)) return { value, keys: value && typeof value === 'object' ? Object.keys(value) : null };
    settled = { error: value };
  }
  const { error } = settled;
  return {
    typeError: Object.getPrototypeOf(error) === TypeError.prototype,
    ownKeys: Object.keys(error).sort(),
    ...Object.fromEntries(['message', 'code', 'errno', 'syscall', 'path'].map((name) => [name, error[name]])),
  };
}

// Each entry in turn, many times over and shuffled, so that the batch
// spreads over several chunks that come back in any order.
function mixedPaths(files, copies) {
  const values = [];
  for (let copy = 0; copy < copies; copy++) values.push(...files, `${files[1]}\0tail`, ...BAD_VALUES);
  let seed = 1;
  for (let i = values.length - 1; i > 0; i--) {
    seed = (seed * 48271) % 2147483647;
    const j = seed % (i + 1);
    [values[i], values[j]] = [values[j], values[i]];
  }
  return values;
}

test('each entry is what inspect returns or throws, in order, as a value, and nothing changes', async () => {
  const dir = h.scratchDir();
  const files = makeFiles(dir);
  const before = files.map((file) => (fs.existsSync(file) && fs.statSync(file).isFile() ? fs.readFileSync(file) : null));
  const values = mixedPaths(files, 40);
  values.push(undefined, undefined, undefined); // each its entry's failure; a hole is the call's (below)
  const entries = await promises.inspectMany(values);
  assert.ok(Array.isArray(entries));
  assert.equal(entries.length, values.length);
  for (const [i, value] of values.entries()) {
    const name = `entry ${i} (${typeof value === 'string' ? path.basename(value) : String(value)})`;
    assert.deepEqual(describe({ value: entries[i] }), describe(settledNow(() => signer.inspect(value))), name);
  }
  const opens = entries.filter((entry) => entry.state === 'open');
  assert.ok(opens.length > 1 && opens[0] !== opens[1], 'a new object for each entry');
  files.forEach((file, i) => {
    if (before[i]) assert.deepEqual(fs.readFileSync(file), before[i], `${FILES[i][0]}: unchanged`);
  });
});

test('an unreadable file is its entry\'s EACCES, as inspect throws it', { skip: h.UNPRIVILEGED_SKIP || h.isWindows }, () => {
  const dir = h.scratchDir();
  const readable = h.writeFile(dir, 'readable', OPEN);
  const unreadable = h.writeFile(dir, 'unreadable', OPEN);
  fs.chmodSync(unreadable, 0o000);
  const list = JSON.stringify([readable, unreadable, readable]);
  const answers = h.runChild(
    `const fields = (e) => ({ message: e.message, code: e.code, errno: e.errno, syscall: e.syscall, path: e.path });
     const entries = await signer.promises.inspectMany(${list});
     return ${list}.map((file, i) => ({
       many: entries[i] instanceof Error ? fields(entries[i]) : entries[i],
       one: (() => { try { return signer.inspect(file); } catch (e) { return fields(e); } })(),
     }));`,
    { unprivileged: true },
  );
  for (const { many, one } of answers) assert.deepEqual(many, one);
  assert.equal(answers[1].many.code, 'EACCES');
  assert.deepEqual(answers[0].many, { state: 'open', id_user: 7, id_video: 9 });
});

test('the call\'s own failures reject in its own name; nothing is thrown at the call', async () => {
  const wrongType = {
    message: 'KelvoSigner-->inspectMany >> Wrong arguments: first argument must be an array of strings which define paths of files.',
    code: 'ERR_INVALID_ARG_TYPE',
  };
  const calls = [
    ['no arguments', [], { message: 'KelvoSigner-->inspectMany >> Wrong number of arguments', code: 'ERR_MISSING_ARGS' }],
    ['a path, not an array', ['clip.mp4'], wrongType],
    ['an array-like object', [{ length: 1, 0: 'clip.mp4' }], wrongType],
    ['a Set', [new Set(['clip.mp4'])], wrongType],
    ['null', [null], wrongType],
  ];
  for (const [name, args, expected] of calls) {
    let promise;
    assert.doesNotThrow(() => (promise = promises.inspectMany(...args)), name);
    const error = await promise.then(() => assert.fail(`${name}: resolved`), (reason) => reason);
    assert.ok(error instanceof TypeError, name);
    assert.deepEqual({ message: error.message, code: error.code }, expected, name);
  }
  // A getter that throws: the call rejects with that very error.
  const thrown = new Error('a getter');
  const paths = ['a', 'b'];
  Object.defineProperty(paths, 1, { get: () => { throw thrown; } });
  assert.equal(await promises.inspectMany(paths).catch((error) => error), thrown);
});

// What the body of an async function returns, run in a child of this host
// (with a heap of `heapMiB` where given), which must exit cleanly; killed
// after two minutes. Deno takes V8's flags from --v8-flags, not NODE_OPTIONS.
function inChild(body, { heapMiB } = {}) {
  const script = `(async () => { ${body} })().then((answer) => process.stdout.write(JSON.stringify(answer)));`;
  const heap = heapMiB ? `--max-old-space-size=${heapMiB}` : null;
  const args = process.versions.deno ? ['eval', ...(heap ? [`--v8-flags=${heap}`] : []), script] : ['-e', script];
  const env = heap ? { ...process.env, NODE_OPTIONS: heap } : process.env;
  const child = spawnSync(process.execPath, args, { encoding: 'utf8', timeout: 120000, env });
  assert.deepEqual([child.status, child.signal, child.stderr], [0, null, ''], child.error?.message ?? child.stderr);
  return JSON.parse(child.stdout);
}

// The most paths and bytes of paths a call takes on a heap of `limit`
// bytes, as docs/promises.md gives them: a quarter of the heap for the
// entries at 1,024 bytes each, in steps of 1,024, and a quarter for the
// paths' bytes at 6 each, in steps of 1 MiB; never more than 2^20 and 2^28.
const boundsFor = (limit) => ({
  paths: Math.min(2 ** 20, Math.max(1, Math.floor(limit / 4 / 1024 / 1024)) * 1024),
  pathBytes: Math.min(2 ** 28, Math.max(1, Math.floor(limit / 4 / 6 / 2 ** 20)) * 2 ** 20),
});
// The heap the bounds are fitted to: the limit index.js tells the addon
// (lib/heap.js's, in the thread that loads it), else the 4 GiB the addon
// assumes. A function of the module's path, so that children use it too.
const HEAP_MODULE = path.join(h.ADDON, 'lib', 'heap.js');
const fittedHeap = (heapModule) => require(heapModule).heapLimit() ?? 4 * 2 ** 30;
const HERE = boundsFor(fittedHeap(HEAP_MODULE));
// Bun: no heap limit is told, and no V8 flag makes a child's heap small.
const NO_HEAP_FITTING = require(HEAP_MODULE).heapLimit() === undefined && 'this host tells no heap limit (lib/heap.js): its bounds are the fixed ones, in a child or a worker alike';
const tooMany = (most) => ['RangeError', 'ERR_WEE_TOO_MANY_PATHS', `KelvoSigner-->inspectMany >> Wrong arguments: more paths than a call takes; the most is ${most}.`];
const tooLong = (most) => ['RangeError', 'ERR_WEE_PATHS_TOO_LONG', `KelvoSigner-->inspectMany >> Wrong arguments: more bytes of paths than a call takes; the most is ${most}.`];
const hole = (index) => ['RangeError', 'ERR_WEE_SPARSE_PATHS', `KelvoSigner-->inspectMany >> Wrong arguments: the array of paths has a hole at index ${index}.`];
const refusal = (error) => [Object.getPrototypeOf(error).constructor.name, error.code, error.message];

test('an array too long, too many bytes of paths, or a hole rejects with a RangeError of its own, and the process lives', () => {
  // In a child with a small heap: before these bounds, the first two ended
  // the process with std::bad_alloc and the third ran the heap out.
  const script = `
    const { promises } = require(${JSON.stringify(h.ADDON)});
    const refusal = ${refusal.toString()};
    const most = (${boundsFor.toString()})((${fittedHeap.toString()})(${JSON.stringify(HEAP_MODULE)}));
    const sparse = []; sparse[2 ** 32 - 2] = 'x';
    const justPast = []; justPast.length = most.paths + 1;
    const atTheMost = []; atTheMost.length = most.paths;
    const long = 'x'.repeat(2 ** 24);
    const cases = [
      ['sparse, of length 2^32 - 1', sparse],
      ['new Array(1e9)', new Array(1e9)],
      ['new Array(1e7)', new Array(1e7)],
      ['one past the most, all holes', justPast],
      ['at the most, all holes', atTheMost],
      ['a hole after two paths', ['a', 'b', , 'c']],
      ['17 paths of 16 MiB', new Array(17).fill(long)],
    ];
    const answers = [];
    for (const [name, paths] of cases) answers.push([name, await promises.inspectMany(paths).then((entries) => entries.length, refusal)]);
    return { most, answers };`;
  const { most, answers } = inChild(script, { heapMiB: 256 });
  assert.deepEqual(Object.fromEntries(answers), {
    'sparse, of length 2^32 - 1': tooMany(most.paths),
    'new Array(1e9)': tooMany(most.paths),
    'new Array(1e7)': tooMany(most.paths),
    'one past the most, all holes': tooMany(most.paths),
    'at the most, all holes': hole(0),
    'a hole after two paths': hole(2),
    '17 paths of 16 MiB': tooLong(most.pathBytes),
  });
});

// A heap of 256 MiB: 2^20 failing entries (some 900 MiB of errors) would
// run it out and end the process, as would 2^28 bytes of paths that fail
// (their errors hold each byte some six times over). The bounds in force
// are fitted to the heap, and what they let through completes.
test('on a small heap the bounds are smaller, and an array at them, every entry failing, completes', { skip: NO_HEAP_FITTING }, () => {
  const script = `
    const { promises } = require(${JSON.stringify(h.ADDON)});
    const refusal = ${refusal.toString()};
    const most = (${boundsFor.toString()})((${fittedHeap.toString()})(${JSON.stringify(HEAP_MODULE)}));
    const looks = [];
    const logged = (length) => new Proxy([], { get: (t, key) => (looks.push(String(key)), key === 'length' ? length : undefined) });
    const past = await promises.inspectMany(logged(most.paths + 1)).catch(refusal);
    const numbers = await promises.inspectMany(new Array(most.paths).fill(7));
    // Paths of 4,000 bytes, each with a character outside Latin-1, of no file:
    // at the most, and a byte past it.
    const each = 4000;
    const wide = (i) => '/nonexistent/\u20ac' + String(i).padStart(each - 16, 'x');
    const count = Math.floor(most.pathBytes / each);
    const paths = Array.from({ length: count }, (_, i) => wide(i));
    const failing = await promises.inspectMany(paths);
    paths.push('y'.repeat(most.pathBytes - count * each + 1));
    const tooLong = await promises.inspectMany(paths).catch(refusal);
    return {
      most, past, looks,
      numbers: [numbers.length, new Set(numbers.map((entry) => entry.code)).size, numbers[0].code],
      failing: [failing.length, failing.every((entry) => entry.code === 'ENOENT'), Buffer.byteLength(paths[0])],
      tooLong,
    };`;
  const answer = inChild(script, { heapMiB: 256 });
  const { most } = answer;
  assert.ok(most.paths < 2 ** 20 && most.pathBytes < 2 ** 28, JSON.stringify(most));
  assert.deepEqual(answer, {
    most,
    past: tooMany(most.paths),
    looks: ['length'],
    numbers: [most.paths, 1, 'ERR_INVALID_ARG_TYPE'],
    failing: [Math.floor(most.pathBytes / 4000), true, 4000],
    tooLong: tooLong(most.pathBytes),
  });
});

test("a worker's bounds are fitted to its own heap", { skip: NO_HEAP_FITTING }, async (t) => {
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { promises } = require(workerData.addon);
    const limit = require('node:v8').getHeapStatistics().heap_size_limit;
    promises.inspectMany(new Proxy([], { get: (t, key) => (key === 'length' ? 2 ** 20 + 1 : undefined) }))
      .catch((error) => parentPort.postMessage({ limit, message: error.message }));`,
  { eval: true, workerData: { addon: h.ADDON }, resourceLimits: { maxOldGenerationSizeMb: 64 } });
  t.after(() => worker.terminate());
  const answer = await Promise.race([
    new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
    new Promise((_, reject) => setTimeout(() => reject(new Error('no answer from the worker within 30 s')), 30_000).unref()),
  ]);
  const most = boundsFor(answer.limit).paths;
  assert.ok(most < HERE.paths, `${most} in the worker, ${HERE.paths} here`);
  assert.equal(answer.message, tooMany(most)[2]);
});

test('the bounds are checked as the array is read: nothing past them is looked at', async () => {
  // A Proxy tells every look: past the most, only its length is read.
  const looks = [];
  const logged = (target, length) => new Proxy(target, {
    get: (t, key) => (looks.push(`get ${String(key)}`), key === 'length' && length !== undefined ? length : Reflect.get(t, key)),
    getOwnPropertyDescriptor: (t, key) => (looks.push(`own ${String(key)}`), Reflect.getOwnPropertyDescriptor(t, key)),
  });
  assert.deepEqual(refusal(await promises.inspectMany(logged([], HERE.paths + 1)).catch((error) => error)), tooMany(HERE.paths));
  assert.deepEqual(looks, ['get length']);
  // A hole: the elements before it are read, the getter after it never runs.
  const paths = ['a', 'b'];
  paths[3] = 'd';
  let gets = 0;
  Object.defineProperty(paths, 4, { get: () => ++gets, enumerable: true });
  looks.length = 0;
  assert.deepEqual(refusal(await promises.inspectMany(logged(paths)).catch((error) => error)), hole(2));
  assert.deepEqual(looks, ['get length', 'own 0', 'get 0', 'own 1', 'get 1', 'own 2']);
  assert.equal(gets, 0);
});

test('a Proxy of an array is read through its traps, as an array; a trap that throws rejects with what it threw', async () => {
  const dir = h.scratchDir();
  const files = makeFiles(dir);
  const values = [...mixedPaths(files, 3), 42];
  assert.ok(Array.isArray(new Proxy(values, {})));
  const direct = (await promises.inspectMany(values)).map((value) => describe({ value }));
  assert.deepEqual((await promises.inspectMany(new Proxy(values, {}))).map((value) => describe({ value })), direct);
  // Its length and elements are what its traps say.
  const renamed = new Proxy(values, { get: (t, key) => (key === 'length' ? 2 : key === '1' ? files[1] : Reflect.get(t, key)) });
  assert.deepEqual((await promises.inspectMany(renamed)).map((value) => describe({ value })), [direct[0], describe(settledNow(() => signer.inspect(files[1])))]);
  const thrown = new Error('a trap');
  const throwing = {
    length: { get: (t, key) => { if (key === 'length') throw thrown; return Reflect.get(t, key); } },
    element: { get: (t, key) => { if (key === '1') throw thrown; return Reflect.get(t, key); } },
    'own property': { getOwnPropertyDescriptor: (t, key) => { if (key === '2') throw thrown; return Reflect.getOwnPropertyDescriptor(t, key); } },
  };
  for (const [name, handler] of Object.entries(throwing)) {
    assert.equal(await promises.inspectMany(new Proxy(values, handler)).catch((error) => error), thrown, name);
  }
  // Revoked, it cannot even say whether it is an array.
  const revocable = Proxy.revocable(values, {});
  revocable.revoke();
  const error = await promises.inspectMany(revocable.proxy).catch((reason) => reason);
  assert.ok(error instanceof TypeError && /revoked/.test(error.message), String(error));
});

test('a getter reaches nothing of the call through its caller, and the process lives', () => {
  // Were the reading function sloppy, its arguments (the addon's own taker
  // of paths) would be the getter's to call after the read.
  const dir = h.scratchDir();
  const open = h.writeFile(dir, 'open', OPEN);
  const answer = inChild(`
    const { promises } = require(${JSON.stringify(h.ADDON)});
    let reached = null;
    let taker;
    const paths = [${JSON.stringify(open)}];
    Object.defineProperty(paths, 0, { enumerable: true, get: function getter() {
      try {
        taker = getter.caller && [...getter.caller.arguments].find((value) => typeof value === 'function');
        reached = taker ? 'a function' : null;
      } catch (error) {
        reached = error.name;
      }
      return ${JSON.stringify(open)};
    } });
    const entries = await promises.inspectMany(paths);
    if (taker) taker('another path');
    return { reached, entries };`);
  assert.deepEqual(answer, { reached: null, entries: [{ state: 'open', id_user: 7, id_video: 9 }] });
});

test('an accessor on Array.prototype[0] sees no answer: each is an own property of the results', () => {
  // In a child: the accessor would be seen by this process's test runner too.
  const dir = h.scratchDir();
  const open = h.writeFile(dir, 'open', OPEN);
  const answers = inChild(`
    const { promises } = require(${JSON.stringify(h.ADDON)});
    // Kept out of arrays, which the accessor would take too.
    let seen = 0;
    const runs = {};
    const saved = Object.getOwnPropertyDescriptor(Array.prototype, 0);
    // The host's own code stores into fresh arrays too, and reads their
    // holes (Deno's queue of ticks does): for all but answers the accessor
    // acts as if it were not there. An answer it sees is counted, not kept.
    Object.defineProperty(Array.prototype, 0, {
      configurable: true,
      get: () => undefined,
      set(value) {
        if (value && typeof value === 'object' && ('state' in value || 'code' in value)) seen++;
        else Object.defineProperty(this, 0, { value, writable: true, enumerable: true, configurable: true });
      },
    });
    const calls = { 'open, 42': [${JSON.stringify(open)}, 42], '42, open': [42, ${JSON.stringify(open)}], open: [${JSON.stringify(open)}] };
    for (const [name, paths] of Object.entries(calls)) {
      const entries = await promises.inspectMany(paths);
      runs[name] = {
        keys: Object.keys(entries),
        own: paths.map((_, i) => { const own = Object.getOwnPropertyDescriptor(entries, i); return own && 'value' in own && (own.value.code ?? own.value); }),
        prototype: Object.getPrototypeOf(entries) === Array.prototype,
      };
    }
    if (saved) Object.defineProperty(Array.prototype, 0, saved);
    else delete Array.prototype[0];
    return { runs, seen };`);
  const answer = { state: 'open', id_user: 7, id_video: 9 };
  assert.deepEqual(answers, {
    runs: {
      'open, 42': { keys: ['0', '1'], own: [answer, 'ERR_INVALID_ARG_TYPE'], prototype: true },
      '42, open': { keys: ['0', '1'], own: ['ERR_INVALID_ARG_TYPE', answer], prototype: true },
      open: { keys: ['0'], own: [answer], prototype: true },
    },
    seen: 0,
  });
});

test('an empty array answers a new empty array; the paths are read at the call', async () => {
  const first = await promises.inspectMany([]);
  assert.deepEqual(first, []);
  assert.notEqual(await promises.inspectMany([]), first);
  const dir = h.scratchDir();
  const open = h.writeFile(dir, 'open', OPEN);
  const paths = [open, open];
  const promise = promises.inspectMany(paths);
  paths[1] = 42;
  paths.push(open);
  assert.deepEqual(await promise, [{ state: 'open', id_user: 7, id_video: 9 }, { state: 'open', id_user: 7, id_video: 9 }]);
});

test('inspectMany is on promises only, outside its enumerable keys, and in the ES module entry', async () => {
  assert.equal(signer.inspectMany, undefined, 'no synchronous twin');
  const descriptor = Object.getOwnPropertyDescriptor(promises, 'inspectMany');
  assert.equal(typeof descriptor?.value, 'function');
  assert.equal(descriptor.enumerable, false);
  assert.deepEqual(Object.keys(promises), ['sign', 'unsign', 'isWee', 'resign', 'getIds']);
  assert.equal((await import('kelvo-signer/promises')).inspectMany, promises.inspectMany);
});

test('batches in workers and on the main thread at once answer alike', async () => {
  const dir = h.scratchDir();
  const values = mixedPaths(makeFiles(dir), 20).filter((value) => typeof value === 'string');
  const expected = values.map((value) => describe(settledNow(() => signer.inspect(value))));
  const { Worker } = require('node:worker_threads');
  const body = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { promises } = require(workerData.addon);
    const describe = ${describe.toString()};
    Promise.all([promises.inspectMany(workerData.values), promises.inspectMany(workerData.values)])
      .then((runs) => parentPort.postMessage(runs.map((entries) => entries.map((value) => describe({ value })))));`;
  const workers = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    const worker = new Worker(body, { eval: true, workerData: { addon: h.ADDON, values } });
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  const [here, ...there] = await Promise.all([promises.inspectMany(values), ...workers]);
  assert.deepEqual(here.map((value) => describe({ value })), expected);
  for (const runs of there) for (const run of runs) assert.deepEqual(run, expected);
});

// Many paths over a few files, for the batches cut off below.
function bigList(dir, count) {
  const files = Array.from({ length: 50 }, (_, i) => h.writeFile(dir, `f${i}`, i % 2 ? OPEN : CONTENT));
  const list = h.writeFile(dir, 'list.json', Buffer.from(JSON.stringify(Array.from({ length: count }, (_, i) => files[i % files.length]))));
  return list;
}

test('process.exit in the middle of batches exits as asked', async () => {
  const list = bigList(h.scratchDir(), 50000);
  const read = `const paths = JSON.parse(require('node:fs').readFileSync(${JSON.stringify(list)}, 'utf8'));`;
  const scripts = [
    [3, `${read} signer.promises.inspectMany(paths); process.exit(3);`],
    // While chunks of a big batch are out and others settle.
    [4, `${read} signer.promises.inspectMany(paths); signer.promises.inspectMany(paths.slice(0, 300)).then(() => process.exit(4));`],
    [5, `${read} for (let i = 0; i < 4; i++) signer.promises.inspectMany(paths); setTimeout(() => process.exit(5), 5);`],
  ];
  for (const [status, script] of scripts) {
    const run = await h.runScript(script);
    assert.deepEqual([run.status, run.signal, run.stderr], [status, null, ''], script);
  }
});

test('a worker terminated in the middle of batches ends cleanly, and the rest go on', async () => {
  const list = bigList(h.scratchDir(), 50000);
  const run = await h.runScript(`
    const { Worker } = require('node:worker_threads');
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const { promises } = require(workerData.addon);
      const paths = JSON.parse(require('node:fs').readFileSync(workerData.list, 'utf8'));
      (async () => {
        promises.inspectMany(paths);
        parentPort.postMessage('started');
        for (;;) await promises.inspectMany(paths.slice(0, 5000));
      })();\`;
    const ends = [];
    const cut = (delay) => new Promise((resolve) => {
      const worker = new Worker(body, { eval: true, workerData: { addon: ${JSON.stringify(h.ADDON)}, list: ${JSON.stringify(list)} } });
      worker.once('message', () => setTimeout(() => worker.terminate().then((code) => { ends.push(code); resolve(); }), delay));
    });
    Promise.all([0, 0, 1, 3, 10, 30].map(cut)).then(async () => {
      const paths = JSON.parse(require('node:fs').readFileSync(${JSON.stringify(list)}, 'utf8'));
      const entries = await signer.promises.inspectMany(paths);
      console.log(JSON.stringify({ ends, count: entries.length, first: entries[1] }));
    });`);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '');
  const answer = JSON.parse(run.stdout);
  assert.deepEqual(answer, { ends: [1, 1, 1, 1, 1, 1], count: 50000, first: { state: 'open', id_user: 7, id_video: 9 } });
});

// Counted by the recorder (test/faults/record.c), which logs each call on one path.
const RECORDER = h.buildPreload('record');
// The pool is held by pbkdf2, which shares libuv's pool with Node-API's work in Node.js only.
const POOL_HELD_SKIP = RECORDER.skip || ((process.versions.bun || process.versions.deno) && 'needs Node.js: its crypto and Node-API share one pool');

test('a worker terminated with many batches queued runs none of the chunks not begun', { skip: POOL_HELD_SKIP }, async () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'clip', OPEN);
  const log = path.join(dir, 'calls.log');
  // Every pool thread busy until well after the batches are queued and the worker terminated.
  const run = await h.runScript(`
    const { Worker } = require('node:worker_threads');
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const { promises } = require(workerData.addon);
      const crypto = require('node:crypto');
      for (let i = 0; i < 4; i++) crypto.pbkdf2('p', 's', 1000000, 32, 'sha256', () => {});
      const paths = new Array(32).fill(workerData.file);
      for (let i = 0; i < 500; i++) promises.inspectMany(paths);
      parentPort.postMessage('queued');\`;
    const worker = new Worker(body, { eval: true, workerData: { addon: ${JSON.stringify(h.ADDON)}, file: ${JSON.stringify(file)} } });
    worker.once('message', () => worker.terminate().then(() => console.log('terminated')));`,
    { env: { LD_PRELOAD: RECORDER.library, SIGNER_RECORD_PATH: file, SIGNER_RECORD_LOG: log, UV_THREADPOOL_SIZE: '4' } });
  // Under qemu-user the host's loader, starting qemu itself, sees LD_PRELOAD too and says it cannot load the guest's library.
  const stderr = run.stderr.replace(/^ERROR: ld\.so: object .* cannot be preloaded .*\n/gm, '');
  assert.deepEqual([run.status, stderr, run.stdout], [0, '', 'terminated\n']);
  const opens = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter((line) => line.split(' ')[1] === 'open').length : 0;
  // At most the runners queued before the end, a chunk of 32 each; not one chunk of every batch.
  assert.ok(opens <= 8 * 32, `${opens} paths inspected`);
});

test('a hundred thousand paths in one call settle, with the memory they take bounded', async () => {
  const dir = h.scratchDir();
  const files = Array.from({ length: 100 }, (_, i) => h.writeFile(dir, `clip-${i}.mp4`, i % 3 ? h.signedByHand(CONTENT, i, 2 * i) : CONTENT));
  files.push(path.join(dir, 'missing.mp4'));
  const paths = Array.from({ length: 100000 }, (_, i) => files[i % files.length]);
  const gc = (() => {
    try {
      require('node:v8').setFlagsFromString('--expose-gc');
      return require('node:vm').runInNewContext('gc');
    } catch {
      return () => {};
    }
  })();
  const rssAfter = async () => {
    const entries = await promises.inspectMany(paths);
    const rss = process.memoryUsage().rss;
    return { entries, rss };
  };
  gc();
  const start = process.memoryUsage().rss;
  const { entries, rss: first } = await rssAfter();
  assert.equal(entries.length, paths.length);
  for (const i of [0, 1, 2, 99, 100, 101, 54321, 99999]) {
    const k = i % files.length;
    const expected = k === 100 ? undefined : k % 3 ? { state: 'open', id_user: k, id_video: 2 * k } : { state: 'plain' };
    if (expected) assert.deepEqual(entries[i], expected, `entry ${i}`);
    else assert.equal(entries[i].code, 'ENOENT', `entry ${i}`);
  }
  // The paths, an entry each and the answers: tens of megabytes, not hundreds.
  const MiB = 1024 * 1024;
  assert.ok(first - start < 150 * MiB, `grew ${((first - start) / MiB).toFixed(1)} MiB`);
  // Nothing kept from one batch to the next but a few spare buffers.
  let last = first;
  for (let i = 0; i < 5; i++) {
    gc();
    last = (await rssAfter()).rss;
  }
  assert.ok(last - first < 80 * MiB, `grew ${((last - first) / MiB).toFixed(1)} MiB over five more batches`);
});
