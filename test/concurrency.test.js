'use strict';
// Writers on one file take turns under the writers' lock, whoever runs
// them: other processes, other threads, other tools holding the lock. No
// interleaving loses a file's start or lets two signs both win.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const h = require('./helpers');

const { signer, assertRaises } = h;
const HAS_FLOCK = process.platform === 'linux' && spawnSync('flock', ['--version']).status === 0;

// Holds the lock on `file` with util-linux's flock(1), as another program
// would, for `seconds`; resolves once it is held, with the holder.
async function holdLock(file, seconds) {
  // --no-fork and exec: one process holds it, so killing the holder lets go.
  const holder = spawn('flock', ['--no-fork', '-x', file, '-c', `echo held; exec sleep ${seconds}`]);
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('error', reject);
  });
  return holder;
}

// One call in a child, without blocking this process: its value or error.
async function childAsync(source) {
  const run = await h.runScript(`let answer; try { answer = { value: (() => { ${source} })() ?? null }; }
    catch (e) { answer = { message: e.message, code: e.code, syscall: e.syscall }; }
    process.stdout.write(JSON.stringify(answer));`);
  if (run.status !== 0) throw new Error(`child exited ${run.status}: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

test('while another program holds the lock, writers give up with EAGAIN and readers go on', { skip: !HAS_FLOCK && 'needs flock(1)' }, async () => {
  const dir = h.scratchDir();
  const bytes = h.signedByHand(h.pattern(300), 4, 5);
  const file = h.writeFile(dir, 'held', bytes);
  const holder = await holdLock(file, 30);
  try {
    assert.equal(signer.isWee(file), true);
    assert.deepEqual(signer.getIds(file), { id_user: 4, id_video: 5 });
    const f = JSON.stringify(file);
    const answers = await Promise.all([`return signer.resign(${f})`, `return signer.unsign(${f})`, `return signer.sign(${f}, 1, 2, '')`].map(childAsync));
    assert.deepEqual(answers, ['resign', 'unsign', 'sign'].map((op) => ({
      message: `KelvoSigner-->${op} >> Can't open file: ${file} - ERROR: Resource temporarily unavailable`,
      code: 'EAGAIN',
      syscall: 'flock',
    })));
    assert.deepEqual(fs.readFileSync(file), bytes);
  } finally {
    holder.kill();
  }
  // A lock let go during the wait lets the writer through.
  const brief = await holdLock(file, 0.3);
  assert.deepEqual(await childAsync(`return signer.resign(${JSON.stringify(file)})`), { value: null });
  brief.kill();
  assert.deepEqual(fs.readFileSync(file), h.lockedByHand(h.pattern(300), 4, 5));
});

// Files whose lock another program holds, and the holders.
async function heldFiles(dir, count) {
  const files = Array.from({ length: count }, (_, i) => h.writeFile(dir, `held${i}`, h.signedByHand(h.pattern(300, i), i, i)));
  const holders = await Promise.all(files.map((file) => holdLock(file, 30)));
  return { files, release: () => holders.forEach((holder) => holder.kill()) };
}

test('promise writers wait for a held lock from the event loop: no pool thread sleeps, the same EAGAIN after the wait', { skip: !HAS_FLOCK && 'needs flock(1)' }, async () => {
  const dir = h.scratchDir();
  // More held files than the pool has threads: with one thread asleep on
  // each, the reads below would queue behind them.
  const { files, release } = await heldFiles(dir, 8);
  const readable = h.writeFile(dir, 'readable', h.pattern(4096));
  try {
    const order = [];
    const writers = files.map((file, i) =>
      signer.promises[i % 2 ? 'resign' : 'unsign'](file).then(
        () => order.push('writer settled'),
        (error) => { order.push('writer settled'); return error; }));
    const reads = Array.from({ length: 20 }, () => fs.promises.readFile(readable).then(() => order.push('read')));
    await Promise.all(reads);
    const errors = await Promise.all(writers);
    assert.deepEqual(order, [...Array(20).fill('read'), ...Array(8).fill('writer settled')]);
    errors.forEach((error, i) => {
      const op = i % 2 ? 'resign' : 'unsign';
      assert.equal(error.message, `KelvoSigner-->${op} >> Can't open file: ${files[i]} - ERROR: Resource temporarily unavailable`);
      assert.deepEqual([error.code, error.syscall], ['EAGAIN', 'flock']);
    });
  } finally {
    release();
  }
  files.forEach((file, i) => assert.deepEqual(fs.readFileSync(file), h.signedByHand(h.pattern(300, i), i, i)));
});

test('a lock let go while a promise waits lets it through', { skip: !HAS_FLOCK && 'needs flock(1)' }, async () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'briefly held', h.signedByHand(h.pattern(300), 4, 5));
  const holder = await holdLock(file, 30);
  const locking = signer.promises.resign(file);
  setTimeout(() => holder.kill(), 200);
  assert.equal(await locking, undefined);
  assert.deepEqual(fs.readFileSync(file), h.lockedByHand(h.pattern(300), 4, 5));
});

test('exiting, or ending a worker, does not wait for promise writers waiting on held locks', { skip: !HAS_FLOCK && 'needs flock(1)' }, async () => {
  const dir = h.scratchDir();
  const { files, release } = await heldFiles(dir, 8);
  try {
    const list = JSON.stringify(files);
    // The wait for a held lock lasts about two seconds; neither ending may sit it out.
    const exiting = h.runScript(`
      for (const file of ${list}) signer.promises.resign(file);
      setTimeout(() => { process.stdout.write(String(Date.now())); process.exit(0); }, 100);`);
    const ending = h.runScript(`
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(\`
        const signer = require(\${JSON.stringify(${JSON.stringify(h.ADDON)})});
        for (const file of ${list}) signer.promises.unsign(file);
        require('node:worker_threads').parentPort.postMessage('waiting');\`, { eval: true });
      worker.once('message', () => setTimeout(() => {
        const started = Date.now();
        worker.terminate().then(() => process.stdout.write(String(Date.now() - started)));
      }, 100));`);
    const [exited, ended] = await Promise.all([exiting, ending]);
    const exitedAt = Date.now();
    assert.deepEqual([exited.status, exited.stderr], [0, '']);
    assert.ok(exitedAt - Number(exited.stdout) < 1500, `exit took ${exitedAt - Number(exited.stdout)} ms`);
    assert.deepEqual([ended.status, ended.stderr], [0, '']);
    assert.ok(Number(ended.stdout) < 1500, `terminate took ${ended.stdout} ms`);
  } finally {
    release();
  }
  files.forEach((file, i) => assert.deepEqual(fs.readFileSync(file), h.signedByHand(h.pattern(300, i), i, i)));
});

test('sign refuses a file that starts with a locked header and has lost its trailer', () => {
  const dir = h.scratchDir();
  const content = h.pattern(500, 3);
  // A locked WEE that a resumed download appended to: plain again at its end.
  const appended = Buffer.concat([h.lockedByHand(content, 7, 9), h.pattern(1000, 8)]);
  const file = h.writeFile(dir, 'resumed', appended);
  assertRaises(() => signer.sign(file, 1, 2, ''), `KelvoSigner-->sign >> File: '${file}' starts with a locked header.`, 'ERR_WEE_LOCKED');
  assert.deepEqual(fs.readFileSync(file), appended);
  // Only the magic counts: a start one bit away from it is signed.
  appended[2] ^= 0x80;
  const near = h.writeFile(dir, 'near', appended);
  assert.equal(signer.sign(near, 1, 2, ''), near);
});

// Every racer walks the same fresh files in the same order, so several of
// them hit each file at once, and also works on one shared file throughout.
// Each racer's ids are its own, so the bytes tell whose sign won.
const RACED_AT_LEAST = 30;
const RACER = `
  const fs = require('node:fs');
  module.exports = function race({ addon, files, shared, racer, until }) {
    const signer = require(addon);
    const wins = [];
    const unexpected = [];
    const attempt = (fn) => { try { return fn(); } catch (e) { if (e.code !== 'ERR_NOT_WEE') unexpected.push(e.message); } };
    // The first few files whatever the clock says: a racer whose host was slow
    // to start it (Wine, a loaded machine) still races the others on them.
    for (let i = 0; i < files.length && (i < ${RACED_AT_LEAST} || Date.now() < until); i++) {
      for (const file of [files[i], shared]) {
        if (attempt(() => signer.sign(file, racer, file === shared ? 0 : i, '')) === file) wins.push(file === shared ? -1 : i);
        for (let k = 0; k < 3; k++) attempt(() => (Math.random() < 0.5 ? signer.resign(file) : signer.unsign(file)));
      }
    }
    return { racer, wins, unexpected };
  };`;

test('processes and worker threads racing on the same files lose no start and sign each file once', async () => {
  const dir = h.scratchDir();
  const racerModule = h.writeFile(dir, 'racer.js', Buffer.from(RACER));
  const original = (i) => h.pattern(400 + (i % 7), i);
  const files = Array.from({ length: 400 }, (_, i) => h.writeFile(dir, `fresh${i}`, original(i)));
  const shared = h.writeFile(dir, 'shared', original(-1));
  const until = Date.now() + 3000;
  const job = (racer) => ({ addon: h.ADDON, files, shared, racer, until });

  const inProcesses = [1, 2, 3].map((racer) =>
    h.runScript(`process.stdout.write(JSON.stringify(require(${JSON.stringify(racerModule)})(${JSON.stringify(job(racer))})))`).then((run) => {
      if (run.status !== 0) throw new Error(`racer exited ${run.status}: ${run.stderr}`);
      return JSON.parse(run.stdout);
    }),
  );
  const inWorkers = [4, 5, 6].map(
    (racer) =>
      new Promise((resolve, reject) => {
        const worker = new Worker(
          `const { parentPort, workerData } = require('node:worker_threads');
           parentPort.postMessage(require(workerData.module)(workerData.job));`,
          { eval: true, workerData: { module: racerModule, job: job(racer) } },
        );
        worker.once('message', resolve);
        worker.once('error', reject);
      }),
  );
  const results = await Promise.all([...inProcesses, ...inWorkers]);

  for (const { racer, unexpected } of results) assert.deepEqual(unexpected, [], `racer ${racer}`);
  const winners = new Map();
  for (const { racer, wins } of results) {
    for (const i of wins) {
      assert.equal(winners.has(i), false, `file ${i} signed twice`);
      winners.set(i, racer);
    }
  }
  const reached = Math.max(...results.flatMap(({ wins }) => wins));
  assert.ok(reached > 20, 'the racers got through several files');
  for (const i of [-1, ...files.keys()]) {
    const file = i === -1 ? shared : files[i];
    const bytes = fs.readFileSync(file);
    const start = original(i);
    if (!winners.has(i)) {
      assert.deepEqual(bytes, start, `file ${i}: plain and untouched`);
      continue;
    }
    const open = h.signedByHand(start, winners.get(i), i === -1 ? 0 : i);
    const locked = h.lockedByHand(start, winners.get(i), i === -1 ? 0 : i);
    assert.ok(bytes.equals(open) || bytes.equals(locked), `file ${i}: open or locked, with the winner's ids`);
    signer.unsign(file);
    assert.deepEqual(fs.readFileSync(file).subarray(0, start.length), start, `file ${i}: its start is back`);
  }
});

// ---------------------------------------------------------------------------
// Writers of one process take turns among themselves before the lock, in
// the order they came, whatever thread or worker they run on: the lock is
// left to order them against other processes only.

// Under emulation (Wine, qemu) a tenth as many: each call costs ten times as much there.
const MANY_WRITERS = h.isWine || process.env.QEMU_LD_PREFIX ? 10_000 : 100_000;

test(`${MANY_WRITERS.toLocaleString('en')} promise writers on one file: none fails, every one settles, the file stays valid`, async () => {
  const dir = h.scratchDir();
  const content = h.pattern(1000, 3);
  const file = h.writeFile(dir, 'crowded', h.signedByHand(content, 4, 5));
  const calls = [(f) => signer.promises.resign(f), (f) => signer.promises.unsign(f), (f) => signer.promises.sign(f, 1, 2, '')];
  const settled = await Promise.allSettled(Array.from({ length: MANY_WRITERS }, (_, i) => calls[i % 3](file)));
  const failures = {};
  for (const { status, reason } of settled) if (status === 'rejected') failures[reason.code] = (failures[reason.code] ?? 0) + 1;
  assert.deepEqual(failures, {});
  // unsign answers the path; resign nothing; sign, finding the trailer, nothing.
  settled.forEach(({ value }, i) => assert.equal(value, i % 3 === 1 ? file : undefined));
  const bytes = fs.readFileSync(file);
  assert.ok(bytes.equals(h.signedByHand(content, 4, 5)) || bytes.equals(h.lockedByHand(content, 4, 5)));
});

test('writers of one process queued behind another process\'s hold all give up with EAGAIN after one wait, not one wait each', { skip: !HAS_FLOCK && 'needs flock(1)' }, async () => {
  const dir = h.scratchDir();
  const bytes = h.signedByHand(h.pattern(300), 4, 5);
  const file = h.writeFile(dir, 'held', bytes);
  // Held for four waits: writers waiting one after another, two seconds
  // each, would see it let go from the fifth on, and go through.
  const holder = await holdLock(file, 8);
  try {
    const settled = await Promise.allSettled(Array.from({ length: 30 }, (_, i) => (i % 2 ? signer.promises.resign(file) : signer.promises.unsign(file))));
    for (const { status, reason } of settled) {
      assert.equal(status, 'rejected');
      assert.deepEqual([reason.code, reason.syscall], ['EAGAIN', 'flock']);
    }
  } finally {
    holder.kill();
  }
  assert.deepEqual(fs.readFileSync(file), bytes);
  // Let go during the wait, the lock lets every writer queued behind it through.
  const brief = await holdLock(file, 0.3);
  const settled = await Promise.allSettled(Array.from({ length: 30 }, (_, i) => (i % 2 ? signer.promises.resign(file) : signer.promises.unsign(file))));
  brief.kill();
  assert.deepEqual(settled.map(({ status }) => status), Array(30).fill('fulfilled'));
});

// Racers in one process: the main thread and workers, each mixing
// synchronous calls with promises in flight, on the same fresh files.
const IN_PROCESS_RACER = `
  module.exports = async function race({ addon, files, racer }) {
    const signer = require(addon);
    const wins = [];
    const unexpected = [];
    const note = (e) => { if (e.code !== 'ERR_NOT_WEE') unexpected.push(e.message); };
    const now = (fn) => { try { return fn(); } catch (e) { note(e); } };
    const pending = [];
    for (const [i, file] of files.entries()) {
      if ((i + racer) % 2) pending.push(signer.promises.sign(file, racer, i, '').then((v) => v === file && wins.push(i), note));
      else if (now(() => signer.sign(file, racer, i, '')) === file) wins.push(i);
      for (let k = 0; k < 3; k++) {
        const op = Math.random() < 0.5 ? 'resign' : 'unsign';
        if (Math.random() < 0.5) pending.push(signer.promises[op](file).catch(note));
        else now(() => signer[op](file));
      }
      // Promises of earlier files still run while the next files' synchronous calls do.
      if (i % 16 === 15) await Promise.all(pending.splice(0, pending.length - 8));
    }
    await Promise.all(pending);
    return { racer, wins, unexpected };
  };`;

// Runs IN_PROCESS_RACER on the main thread and in three workers of one child.
async function raceInOneProcess(dir, files, env) {
  const racerModule = h.writeFile(dir, 'in-process-racer.js', Buffer.from(IN_PROCESS_RACER));
  const job = JSON.stringify({ addon: h.ADDON, files });
  const run = await h.runScript(`
    const { Worker } = require('node:worker_threads');
    const race = require(${JSON.stringify(racerModule)});
    const job = ${job};
    const inWorkers = [1, 2, 3].map((racer) => new Promise((resolve, reject) => {
      const worker = new Worker(\`const { parentPort, workerData } = require('node:worker_threads');
        require(workerData.module)(workerData.job).then((result) => parentPort.postMessage(result));\`,
        { eval: true, workerData: { module: ${JSON.stringify(racerModule)}, job: { ...job, racer } } });
      worker.once('message', resolve);
      worker.once('error', reject);
    }));
    Promise.all([race({ ...job, racer: 0 }), ...inWorkers]).then((results) => process.stdout.write(JSON.stringify(results)));`, { env });
  if (run.status !== 0) throw new Error(`racers exited ${run.status}: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// Each file signed once, by the racer that won, and its start intact.
function assertRaced(files, original, results) {
  for (const { racer, unexpected } of results) assert.deepEqual(unexpected, [], `racer ${racer}`);
  const winners = new Map();
  for (const { racer, wins } of results) {
    for (const i of wins) {
      assert.equal(winners.has(i), false, `file ${i} signed twice`);
      winners.set(i, racer);
    }
  }
  files.forEach((file, i) => {
    assert.ok(winners.has(i), `file ${i} signed`);
    const bytes = fs.readFileSync(file);
    const open = h.signedByHand(original(i), winners.get(i), i);
    assert.ok(bytes.equals(open) || bytes.equals(h.lockedByHand(original(i), winners.get(i), i)), `file ${i}: open or locked, with the winner's ids`);
    signer.unsign(file);
    assert.deepEqual(fs.readFileSync(file), open, `file ${i}: its start is back`);
  });
}

const NO_FLOCK = h.buildPreload('interpose');
const flocklessSkip = NO_FLOCK.skip;

for (const [label, env, skip] of [
  ['with the lock', undefined, false],
  ['where the file system refuses the lock (ENOLCK)', { ...process.env, LD_PRELOAD: NO_FLOCK.library, SIGNER_NO_FLOCK: '1' }, flocklessSkip],
]) {
  test(`the main thread and workers racing on the same files, sync and promise calls alike, ${label}: each file signed once, no start lost`, { skip }, async () => {
    const dir = h.scratchDir();
    const original = (i) => h.pattern(400 + (i % 7), i);
    const files = Array.from({ length: 150 }, (_, i) => h.writeFile(dir, `fresh${i}`, original(i)));
    assertRaced(files, original, await raceInOneProcess(dir, files, env));
  });
}

test('a worker ended while its writers wait in a file\'s line lets the others\' turns through', async () => {
  const dir = h.scratchDir();
  const content = h.pattern(500, 1);
  const file = h.writeFile(dir, 'shared', h.signedByHand(content, 2, 3));
  const run = await h.runScript(`
    const { Worker } = require('node:worker_threads');
    const file = ${JSON.stringify(file)};
    const worker = new Worker(\`const { parentPort } = require('node:worker_threads');
      const signer = require(\${JSON.stringify(${JSON.stringify(h.ADDON)})});
      for (let i = 0; i < 20000; i++) (i % 2 ? signer.promises.resign : signer.promises.unsign)(\${JSON.stringify(${JSON.stringify(file)})}).catch(() => {});
      parentPort.postMessage('queued');\`, { eval: true });
    worker.once('message', () => {
      // Ours join the line behind the worker's, which end with it mid-wait.
      const ours = Array.from({ length: 2000 }, (_, i) => (i % 2 ? signer.promises.resign(file) : signer.promises.unsign(file)));
      worker.terminate().then(() => {
        signer.resign(file);
        return Promise.allSettled(ours);
      }).then((settled) => {
        signer.unsign(file);
        process.stdout.write(JSON.stringify(settled.map(({ status }) => status).filter((status) => status !== 'fulfilled')));
      });
    });`);
  assert.deepEqual([run.status, run.stderr, run.stdout], [0, '', '[]']);
  assert.deepEqual(fs.readFileSync(file), h.signedByHand(content, 2, 3));
});

// ---------------------------------------------------------------------------
// Lock waits need none of the host's timers: a test runner's fake timers,
// or a stubbed or frozen setTimeout, installed before or after the package
// is loaded, keep no promise from settling.

const FAKE_TIMERS = (() => {
  try {
    return require.resolve('@sinonjs/fake-timers');
  } catch {
    return null;
  }
})();

// [label, source run before the package loads, source run after it]
const TIMERS = [
  ['a do-nothing setTimeout installed before loading', 'globalThis.setTimeout = () => 0;', ''],
  ['a do-nothing setTimeout installed after loading', '', 'globalThis.setTimeout = () => 0;'],
  ['a setTimeout that throws', '', "globalThis.setTimeout = () => { throw new Error('frozen'); };"],
  ...(FAKE_TIMERS ? [['@sinonjs/fake-timers installed before loading, never ticked', `require(${JSON.stringify(FAKE_TIMERS)}).install();`, '']] : []),
];

test('promise writers waiting for their turn or for another process\'s lock settle under fake or frozen timers', { skip: !FAKE_TIMERS && '@sinonjs/fake-timers is not installed' }, async () => {
  const dir = h.scratchDir();
  for (const [label, before, after] of TIMERS) {
    const crowded = h.writeFile(dir, 'crowded', h.signedByHand(h.pattern(300), 4, 5));
    const held = h.writeFile(dir, 'held', h.signedByHand(h.pattern(300), 6, 7));
    // Another process holds `held` until the child has asked, and a little after.
    const holder = HAS_FLOCK ? await holdLock(held, 30) : null;
    const child = h.runScript(`${after}
      const calls = Array.from({ length: 300 }, (_, i) => (i % 2 ? signer.promises.resign : signer.promises.unsign)(${JSON.stringify(crowded)}));
      if (${Boolean(holder)}) calls.push(signer.promises.resign(${JSON.stringify(held)}));
      process.stdout.write('asked\\n');
      Promise.allSettled(calls).then((settled) => process.stdout.write(JSON.stringify(settled.map(({ status }) => status))));`, { before });
    if (holder) {
      await new Promise((resolve) => globalThis.setTimeout(resolve, 300));
      holder.kill();
    }
    const run = await child;
    assert.equal(run.status, 0, `${label}: ${run.stderr}`);
    const [asked, statuses] = run.stdout.split('\n');
    assert.equal(asked, 'asked', label);
    assert.deepEqual(JSON.parse(statuses), Array(holder ? 301 : 300).fill('fulfilled'), label);
    if (holder) assert.deepEqual(fs.readFileSync(held), h.lockedByHand(h.pattern(300), 6, 7), label);
  }
});

test('a writer whose file went away while it waited in line lets the line go on at once', { skip: h.isWindows && 'Windows keeps a file that is open from being removed' }, async () => {
  const dir = h.scratchDir();
  const content = h.pattern(500, 2);
  const file = h.writeFile(dir, 'doomed', h.signedByHand(content, 2, 3));
  const link = path.join(dir, 'same file');
  fs.linkSync(file, link);
  // The promise writers queue on `file`; it is unlinked under them, so those
  // in line fail to open again when their turn comes. A synchronous writer on
  // the same file through the link, on this thread, waits behind them: it
  // must not wait for this thread to take their outcomes.
  const script = `
    const signer = require(${JSON.stringify(h.ADDON)});
    const fs = require('node:fs');
    const calls = Array.from({ length: 3000 }, (_, i) => (i % 2 ? signer.promises.resign : signer.promises.unsign)(${JSON.stringify(file)}));
    fs.unlinkSync(${JSON.stringify(file)});
    signer.resign(${JSON.stringify(link)});
    Promise.allSettled(calls).then((settled) => {
      const codes = new Set(settled.map(({ status, reason }) => (status === 'fulfilled' ? 'ok' : reason.code)));
      process.stdout.write(JSON.stringify([...codes].sort()));
    });`;
  const child = spawnSync(process.execPath, [h.EVAL ?? '-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(child.signal, null, 'the child hung');
  assert.equal(child.status, 0, child.stderr);
  assert.ok(JSON.parse(child.stdout).every((code) => code === 'ok' || code === 'ENOENT'), child.stdout);
  assert.deepEqual(fs.readFileSync(link), h.lockedByHand(content, 2, 3));
});

// ---------------------------------------------------------------------------
// Waiting for another process's lock: the wait is queued by the kernel, so
// it never loses to other processes' short holds, and it still ends after
// about two seconds against one holder that keeps the lock.

// One writer thread of a child: sign once, then resign and unsign in turns
// until `until`, synchronously, or as promises with IN_FLIGHT of them
// unsettled at any time; what failed, by code. The promises keep the
// process's line of writers full, so that its writers hand the lock on to
// one another, and the other processes' polls would find it held.
const IN_FLIGHT = 8;

// Runs `script` in a child node, noted in `children` for the test to kill
// if it is still there at the end; resolves to its output once it exits 0.
function runChild(script, children) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [h.EVAL ?? '-e', script]);
    children.push(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('error', reject);
    child.once('close', (status) => (status === 0 ? resolve(stdout) : reject(new Error(`child exited ${status}: ${stderr}`))));
  });
}
const TURN_TAKER = `
  const { workerData: { addon, file, until, promised, inFlight } } = require('node:worker_threads');
  const signer = require(addon);
  const failures = {};
  let calls = 0;
  let slowest = 0;
  const note = (error) => { failures[error.code] = (failures[error.code] ?? 0) + 1; };
  async function call(op, ...args) {
    const started = performance.now();
    calls++;
    try {
      if (promised) await signer.promises[op](file, ...args);
      else signer[op](file, ...args);
    } catch (error) {
      note(error);
    }
    slowest = Math.max(slowest, performance.now() - started);
  }
  (async () => {
    await call('sign', 1, 2, '');
    const writeInTurns = async (first) => {
      for (let i = first; Date.now() < until; i++) await call(i % 2 ? 'unsign' : 'resign');
    };
    await Promise.all(Array.from({ length: promised ? inFlight : 1 }, (_, i) => writeInTurns(i)));
    require('node:worker_threads').parentPort.postMessage({ calls, failures, slowest });
  })();`;

test('8 processes of 2 writer threads each, sync and promise calls, taking turns on one file for 10 s: not one EAGAIN', {
  skip: process.platform !== 'linux' && 'waits are queued by the kernel on Linux only; elsewhere they poll',
  timeout: 120_000,
}, async (t) => {
  const dir = h.scratchDir();
  const content = h.pattern(1000, 8);
  const file = h.writeFile(dir, 'contended', content);
  const takerModule = h.writeFile(dir, 'taker.js', Buffer.from(TURN_TAKER));
  const until = Date.now() + 10_000;
  const children = [];
  t.after(() => children.forEach((child) => child.kill('SIGKILL')));
  // Half the processes write with two synchronous threads, half with a
  // synchronous and a promise thread.
  const script = (promisedToo) => `
    const { Worker } = require('node:worker_threads');
    const tallies = [false, ${promisedToo}].map((promised) => new Promise((resolve, reject) => {
      const worker = new Worker(${JSON.stringify(takerModule)},
        { workerData: { addon: ${JSON.stringify(h.ADDON)}, file: ${JSON.stringify(file)}, until: ${until}, promised, inFlight: ${IN_FLIGHT} } });
      worker.once('message', resolve);
      worker.once('error', reject);
    }));
    Promise.all(tallies).then((all) => process.stdout.write(JSON.stringify(all)));`;
  const runs = Array.from({ length: 8 }, (_, i) => runChild(script(i % 2 === 1), children));
  const tallies = (await Promise.all(runs)).flatMap((stdout) => JSON.parse(stdout));
  const failures = {};
  for (const tally of tallies) for (const [code, count] of Object.entries(tally.failures)) failures[code] = (failures[code] ?? 0) + count;
  const calls = tallies.reduce((sum, { calls }) => sum + calls, 0);
  const slowest = Math.max(...tallies.map(({ slowest }) => slowest));
  assert.deepEqual(failures, {}, `${calls} calls, the slowest ${slowest.toFixed(0)} ms`);
  assert.ok(tallies.every(({ calls }) => calls > 10), 'every writer got through');
  const bytes = fs.readFileSync(file);
  assert.ok(bytes.equals(h.signedByHand(content, 1, 2)) || bytes.equals(h.lockedByHand(content, 1, 2)), 'signed once, open or locked');
});

test('against one holder that keeps the lock, a sync and a promise writer each fail with EAGAIN, not before two seconds', { skip: !HAS_FLOCK && 'needs flock(1)', timeout: 60_000 }, async (t) => {
  const dir = h.scratchDir();
  const bytes = h.signedByHand(h.pattern(300), 4, 5);
  const file = h.writeFile(dir, 'held', bytes);
  const holder = await holdLock(file, 3);
  const children = [holder];
  t.after(() => children.forEach((child) => child.kill('SIGKILL')));
  const synchronous = runChild(`const started = performance.now();
    try { require(${JSON.stringify(h.ADDON)}).resign(${JSON.stringify(file)}); } catch (e) {
      process.stdout.write(JSON.stringify({ code: e.code, syscall: e.syscall, took: performance.now() - started }));
    }`, children);
  const started = performance.now();
  const promised = signer.promises.unsign(file).then(
    () => ({ settled: 'fulfilled' }),
    (e) => ({ code: e.code, syscall: e.syscall, took: performance.now() - started }),
  );
  for (const answer of [JSON.parse((await synchronous) || '{}'), await promised]) {
    assert.deepEqual([answer.code, answer.syscall], ['EAGAIN', 'flock']);
    assert.ok(answer.took >= 2000, `gave up after ${answer.took.toFixed(0)} ms`);
  }
  assert.deepEqual(fs.readFileSync(file), bytes);
});

// Deno starts threads of its own as it runs (after a while of allocation,
// with no call of the addon's), and exits when it cannot: "Deno could not
// start: unable to create worker threads".
const THREAD_LIMIT_SKIP = process.versions.deno && 'Deno exits where it may start no more threads of its own';

// A process that may start no more threads (a uid at its RLIMIT_NPROC):
// starting the watchdog, a lock waiter or the waiter fails, and the calls
// do without it or fail, rather than abort the process.
test('where no thread can be started, writers facing a held lock fail with EAGAIN and the process lives on', { skip: (!HAS_FLOCK && 'needs flock(1)') || h.PRLIMIT_SKIP || THREAD_LIMIT_SKIP || h.UNPRIVILEGED_SKIP || (!h.isRoot && 'needs root to run a child as another user'), timeout: 60_000 }, async (t) => {
  const dir = h.scratchDir();
  const bytes = h.signedByHand(h.pattern(300), 4, 5);
  const file = h.writeFile(dir, 'held', bytes);
  fs.chmodSync(file, 0o666);
  const holder = await holdLock(file, 10);
  t.after(() => holder.kill('SIGKILL'));
  const script = `
    const fs = require('node:fs');
    const { spawnSync } = require('node:child_process');
    const signer = require(${JSON.stringify(h.reachableBinary())});
    const file = ${JSON.stringify(file)};
    ${h.ATTEMPT}
    (async () => {
      await signer.promises.isWee(file);  // the pool's threads start now
      // This uid's threads are at least this process's: no more may start.
      const threads = fs.readdirSync('/proc/self/task').length;
      const limited = spawnSync('prlimit', ['--pid', String(process.pid), '--nproc=' + threads + ':' + threads], { encoding: 'utf8' });
      if (limited.status !== 0) throw new Error('prlimit: ' + limited.stderr);
      const answers = [await attempt(() => signer.resign(file)), await attempt(() => signer.promises.resign(file))];
      process.stdout.write(JSON.stringify(answers));
    })();`;
  const child = spawn(process.execPath, ['-e', script], { uid: 65534, gid: 65534, timeout: 30_000, killSignal: 'SIGKILL' });
  t.after(() => child.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const [status, signal] = await new Promise((resolve) => child.once('close', (...ended) => resolve(ended)));
  assert.deepEqual({ status, signal }, { status: 0, signal: null }, `the child: ${stderr}`);
  const [synchronous, promised] = JSON.parse(stdout);
  // Without the watchdog the wait polls, to the same end.
  assert.deepEqual([synchronous.code, synchronous.syscall], ['EAGAIN', 'flock']);
  assert.ok(synchronous.took >= 2000, `gave up after ${synchronous.took.toFixed(0)} ms`);
  // Neither a lock waiter nor the waiter to pause on can be started: the promise fails at once.
  assert.deepEqual([promised.code, promised.syscall], ['EAGAIN', 'pthread_create']);
  assert.deepEqual(fs.readFileSync(file), bytes);
});

// Linux's number for flock(2), as /proc/self/task/*/syscall gives it.
const FLOCK_SYSCALL = process.platform === 'linux' ? { x64: 73, ia32: 143, arm: 143, arm64: 32, riscv64: 32, loong64: 32 }[process.arch] : undefined;

// Promise views wait for a held lock on the library's lock waiters, as
// writers do; the child counts its threads blocked in flock(2) to see how
// many. (Not all its threads: Bun and Deno start threads of their own at
// any time, and the addon's inherit the name of whichever thread started them.)
test('views of one held file take one lock waiter between them, leaving the others to writers of other files; they still give up with EAGAIN after the wait', { skip: (!HAS_FLOCK && 'needs flock(1)') || (FLOCK_SYSCALL === undefined && 'reads the syscall of each thread in /proc, on Linux of a known architecture') || (process.env.SIGNER_TEST_HOST === 'qemu' && "under qemu-user, /proc gives the host's system calls, not the guest's"), timeout: 60_000 }, async (t) => {
  const dir = h.scratchDir();
  const viewed = h.writeFile(dir, 'viewed', h.signedByHand(h.pattern(300), 4, 5));
  const written = h.writeFile(dir, 'written', h.signedByHand(h.pattern(300), 6, 7));
  const run = h.runScript(`
    const fs = require('node:fs');
    const { spawn } = require('node:child_process');
    // The threads in flock(2) now; one that ends as it is read is in none.
    const inFlock = () => fs.readdirSync('/proc/self/task').filter((task) => {
      try { return fs.readFileSync('/proc/self/task/' + task + '/syscall', 'utf8').split(' ')[0] === '${FLOCK_SYSCALL}'; }
      catch { return false; }
    }).length;
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const hold = (file, seconds) => new Promise((resolve, reject) => {
      const holder = spawn('flock', ['--no-fork', '-x', file, '-c', 'echo held; exec sleep ' + seconds]);
      holder.stdout.once('data', () => resolve(holder));
      holder.once('error', reject);
    });
    ${h.ATTEMPT}
    (async () => {
      await signer.promises.isWee(${JSON.stringify(viewed)});  // the pool's threads start now
      const holders = [await hold(${JSON.stringify(viewed)}, 5), await hold(${JSON.stringify(written)}, 60)];
      const before = inFlock();
      const views = Array.from({ length: 20 }, () => attempt(() => signer.promises.view(${JSON.stringify(viewed)})));
      await sleep(300);
      const withViews = inFlock();
      const writer = attempt(() => signer.promises.resign(${JSON.stringify(written)}));
      await sleep(300);
      const withWriter = inFlock();
      holders[1].kill('SIGKILL');
      const answers = { before, withViews, withWriter, views: await Promise.all(views), writer: await writer };
      holders[0].kill('SIGKILL');
      process.stdout.write(JSON.stringify(answers));
    })();`, { timeout: 30_000 });
  t.after(() => run.child.kill('SIGKILL'));
  const { status, signal, stdout, stderr } = await run;
  assert.deepEqual({ status, signal }, { status: 0, signal: null }, `the child: ${stderr}`);
  const { before, withViews, withWriter, views, writer } = JSON.parse(stdout);
  // One lock waiter blocked for all 20 views; the others pause on the waiter, in no flock.
  assert.deepEqual([before, withViews], [0, 1], 'threads in flock before and with 20 views of one file');
  assert.equal(withWriter, 2, 'the writer of another file waits on a lock waiter of its own');
  assert.deepEqual(writer, { settled: 'fulfilled' });
  for (const [i, view] of views.entries()) {
    assert.deepEqual([view.code, view.syscall], ['EAGAIN', 'flock'], `view ${i + 1}`);
    assert.ok(view.took >= 2000, `view ${i + 1} gave up after ${view.took.toFixed(0)} ms`);
  }
});
