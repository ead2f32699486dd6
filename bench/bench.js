'use strict';
// npm run bench: the cost of each operation through the addon and through
// plain JavaScript (bench/plain.js), on a 10 KiB file and on a sparse 8 GiB
// one; system calls and bytes read per call; resident size over a million
// calls; then the promise API (bench/promises.js), the batch
// (bench/batch.js) and the playback view (bench/playback.js). Prints
// figures; asserts nothing.
//
//   node bench/bench.js [--rounds N] [--quick] [--million]   (--million: the command line over a million files, minutes)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const { values: options } = parseArgs({
  options: { rounds: { type: 'string', default: '15' }, quick: { type: 'boolean' }, pinned: { type: 'boolean' }, million: { type: 'boolean' } },
});

// Pin to one CPU where taskset exists, so both sides run on the same core;
// then the promises' section on every CPU, since their tasks run on the
// thread pool.
if (!options.pinned && process.platform === 'linux' && has('taskset')) {
  const cpu = String(os.cpus().length - 1);
  const args = ['-c', cpu, process.execPath, '--expose-gc', __filename, ...process.argv.slice(2), '--pinned'];
  const pinned = spawnSync('taskset', args, { stdio: 'inherit' }).status ?? 1;
  process.exit(pinned || runPromises() || runPlayback());
}

// The playback view against plain reads (bench/playback.js), unpinned too:
// its streams read on the thread pool.
function runPlayback() {
  const args = [path.join(__dirname, 'playback.js'), ...(options.quick ? ['--quick'] : [])];
  return spawnSync(process.execPath, args, { stdio: 'inherit' }).status ?? 1;
}

function runPromises() {
  // The promise API, then the batch: each child in a scratch folder of its own.
  for (const script of ['promises.js', 'batch.js']) {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-bench-promises-'));
    try {
      const flags = [...(options.quick ? ['--quick'] : []), ...(options.million && script === 'batch.js' ? ['--million'] : [])];
      const args = ['--expose-gc', path.join(__dirname, script), scratch, ...flags];
      const status = spawnSync(process.execPath, args, { stdio: 'inherit' }).status ?? 1;
      if (status) return status;
    } finally {
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  }
  return 0;
}

const signer = require('..');
const plain = require('./plain');

const KiB = 1024;
const GiB = 1024 ** 3;
const ROUNDS = Number(options.rounds);
const SCALE = options.quick ? 0.1 : 1;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

function has(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
}

// A plain file of `size` bytes: written for the small one, sparse for the big one.
function makePlain(name, size) {
  const file = path.join(dir, name);
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, Buffer.alloc(Math.min(size, 10 * KiB), 0x42), 0, Math.min(size, 10 * KiB), 0);
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
  return file;
}

function makeWee(name, size) {
  const file = makePlain(name, size);
  signer.sign(file, 7, 9, '');
  return file;
}

plain.learnKey(signer, path.join(dir, 'key'));

const SIZES = [
  { label: '10 KiB', bytes: 10 * KiB },
  { label: '8 GiB', bytes: 8 * GiB },
];

// Each operation: how many calls make one timed batch, how to make the
// files for a batch, and the call on each side.
const OPERATIONS = [
  { name: 'isWee', calls: 4000, addon: (f) => signer.isWee(f), plain: (f) => plain.isWee(f) },
  { name: 'getIds', calls: 4000, addon: (f) => signer.getIds(f), plain: (f) => plain.getIds(f) },
  { name: 'sign (on a WEE)', calls: 4000, addon: (f) => signer.sign(f, 1, 2, ''), plain: (f) => plain.sign(f, 1, 2) },
  // A lock and an open in turn, so that each call changes the start (a
  // second resign finds the file locked and writes nothing).
  { name: 'resign + unsign', calls: 2000, addon: (f) => (signer.resign(f), signer.unsign(f)), plain: (f) => (plain.resign(f), plain.unsign(f)) },
  {
    name: 'sign (appending)',
    calls: 100,
    fresh: true, // every call needs a plain file of its own
    addon: (f) => signer.sign(f, 1, 2, ''),
    plain: (f) => plain.sign(f, 1, 2),
  },
];

let freshCount = 0;
function filesFor(operation, size, count) {
  if (!operation.fresh) return new Array(count).fill(size.wee);
  return Array.from({ length: count }, () => makePlain(`fresh-${freshCount++}`, size.bytes));
}

function timeBatch(call, files) {
  const start = process.hrtime.bigint();
  for (const file of files) call(file);
  return Number(process.hrtime.bigint() - start) / files.length;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function removeAll(files) {
  for (const file of new Set(files)) if (file.includes('fresh-')) fs.rmSync(file);
}

// Both sides and both sizes are interleaved within every round, so that the
// machine's drift falls on all four alike.
function measure(operation) {
  const calls = Math.max(10, Math.round(operation.calls * SCALE));
  const samples = SIZES.map(() => ({ addon: [], plain: [] }));
  for (const size of SIZES) {
    for (const side of ['addon', 'plain']) timeBatch(operation[side], filesFor(operation, size, Math.min(calls, 20)));
  }
  for (let round = 0; round < ROUNDS; round++) {
    // A B in even rounds, B A in odd ones, so that neither side always goes first.
    const order = round % 2 ? ['plain', 'addon'] : ['addon', 'plain'];
    SIZES.forEach((size, i) => {
      for (const side of order) {
        const files = filesFor(operation, size, calls);
        samples[i][side].push(timeBatch(operation[side], files));
        removeAll(files);
      }
    });
  }
  return samples.map((sample) => ({ addon: median(sample.addon), plain: median(sample.plain) }));
}

function pad(text, width) {
  return String(text).padStart(width);
}

console.log(`signer benchmark: node ${process.version}, ${os.cpus()[0].model}, ${os.platform()} ${os.release()}`);
console.log(`${ROUNDS} rounds, medians; files in ${os.tmpdir()}${options.pinned ? ', pinned to one CPU' : ''}\n`);
for (const size of SIZES) size.wee = makeWee(`wee-${size.bytes}`, size.bytes);

console.log(
  `${'operation'.padEnd(18)}${pad('size', 8)}${pad('addon ns', 11)}${pad('plain JS ns', 13)}${pad('JS/addon', 10)}${pad('8GiB/10KiB', 12)}`,
);
for (const operation of OPERATIONS) {
  const results = measure(operation);
  results.forEach((result, i) => {
    const ratio = i === 1 ? pad((result.addon / results[0].addon).toFixed(3), 12) : '';
    console.log(
      `${operation.name.padEnd(18)}${pad(SIZES[i].label, 8)}${pad(result.addon.toFixed(0), 11)}` +
        `${pad(result.plain.toFixed(0), 13)}${pad((result.plain / result.addon).toFixed(2), 10)}${ratio}`,
    );
  });
}

// System calls and bytes read per call, from a child that makes N calls
// against one that makes none: the difference is the calls' own.
function childCounts(operation, calls) {
  const out = path.join(dir, `strace-${operation}-${calls}`);
  const args = ['-f', '-c', '-o', out, process.execPath, path.join(__dirname, 'syscalls.js'), operation, String(calls), dir];
  const run = spawnSync('strace', args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  const counts = {};
  for (const line of fs.readFileSync(out, 'utf8').split('\n')) {
    const fields = line.trim().split(/\s+/);
    const name = fields[fields.length - 1];
    if (fields.length >= 5 && /^\d+$/.test(fields[3]) && name !== 'total') counts[name] = Number(fields[3]);
  }
  return { counts, bytesRead: JSON.parse(run.stdout).bytesRead };
}

console.log('\nper call, on a 10 KiB file in the page cache:');
// What each operation should cost: open, fstat, its reads and writes, close,
// and for the writers the lock (flock) and a second fstat (the first names the
// file for its turn, the second measures it under the lock); inspect, resign
// and unsign read the trailer and the start, resign and unsign measure the
// file again before they write, and resign flushes before and after; an
// append within one sector (the 10 KiB file) writes the whole trailer at
// the end (pwritev2, RWF_APPEND), flushes and measures; across a boundary
// (10 KiB and 480 bytes) it writes the trailer without its magic, flushes,
// measures, writes the magic, flushes and measures again; view is
// inspect's reads under the lock taken shared.
const EXPECTED_CALLS = { isWee: 4, getIds: 4, inspect: 5, view: 6, 'sign-wee': 6, resign: 11, unsign: 9, 'sign-append': 10, 'sign-append-across': 13 };
if (process.platform === 'linux' && has('strace')) {
  const calls = 2000;
  for (const [operation, expected] of Object.entries(EXPECTED_CALLS)) {
    const base = childCounts(operation, 0);
    const run = childCounts(operation, calls);
    const perCall = Object.keys(run.counts)
      .map((name) => [name, (run.counts[name] - (base.counts[name] ?? 0)) / calls])
      .filter(([, n]) => n >= 0.5)
      .sort((a, b) => b[1] - a[1]);
    const total = perCall.reduce((sum, [, n]) => sum + n, 0);
    const detail = perCall.map(([name, n]) => (Math.abs(n - 1) < 0.05 ? name : `${name} x${n.toFixed(1)}`)).join(', ');
    const bytes = (run.bytesRead - base.bytesRead) / calls;
    const verdict = Math.abs(total - expected) < 0.05 ? 'as expected' : `EXPECTED ${expected}`;
    console.log(`${operation.padEnd(12)} ${total.toFixed(1)} system calls, ${verdict} (${detail}); ${bytes.toFixed(0)} bytes read`);
  }
} else {
  console.log('(strace is not installed here: no system-call counts)');
}

// Resident size over a million mixed calls on the small WEE.
const mixed = [
  () => signer.isWee(SIZES[0].wee),
  () => signer.getIds(SIZES[0].wee),
  () => signer.sign(SIZES[0].wee, 1, 2, ''),
  () => signer.resign(SIZES[0].wee),
  () => signer.unsign(SIZES[0].wee),
];
const total = Math.round(1e6 * SCALE);
global.gc?.();
const before = process.memoryUsage().rss;
for (let i = 0; i < total; i++) mixed[i % mixed.length]();
global.gc?.();
const after = process.memoryUsage().rss;
const MiB = (bytes) => (bytes / 1024 / 1024).toFixed(1);
console.log(`\nresident size over ${total} mixed calls: ${MiB(before)} MiB before, ${MiB(after)} MiB after (${MiB(after - before)} MiB)`);

// Without taskset this process ran unpinned; the promises' section follows here.
if (!options.pinned) process.exitCode = runPromises() || runPlayback();
