'use strict';
// Child of bench.js, on every CPU (the promises' tasks run on the pool's
// threads): files per second for isWee and getIds through the synchronous
// loop, the promise API under Promise.all, and plain fs.promises under
// Promise.all; the event loop's longest stall while files are signed; and
// descriptors and resident size over a million promise calls; the command
// line's info over a folder of them; the JavaScript thread's time per
// promise call, and what capturing a stack at each call would add to it;
// and 100,000 promise writers on one file.
//   node --expose-gc bench/promises.js DIR [--quick]

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');
const signer = require('..');

const [dir, quick] = [process.argv[2], process.argv.includes('--quick')];
const SCALE = quick ? 0.1 : 1;
const FILES = Math.round(10000 * SCALE);
const ROUNDS = quick ? 3 : 7;
const TRAILER = 96;

// fs.promises, the way a user would read the trailer without the addon.
async function plainRead(file, length) {
  const handle = await fs.promises.open(file, 'r');
  try {
    const { size } = await handle.stat();
    if (size < TRAILER) return null;
    const bytes = Buffer.alloc(length);
    await handle.read(bytes, 0, length, size - TRAILER);
    return bytes;
  } finally {
    await handle.close();
  }
}
const plain = {
  isWee: async (file) => (await plainRead(file, 3))?.toString('latin1') === 'Z0B',
  getIds: async (file) => {
    const header = await plainRead(file, 11);
    return { id_user: header.readUInt32LE(3), id_video: header.readUInt32LE(7) };
  },
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

async function filesPerSecond(files, run) {
  await run(files.slice(0, 100)); // warm up
  const samples = [];
  for (let round = 0; round < ROUNDS; round++) {
    const start = process.hrtime.bigint();
    await run(files);
    samples.push(files.length / seconds(start));
  }
  return median(samples);
}

function makeFiles(prefix, count, signed) {
  const content = Buffer.alloc(10 * 1024, 0x42);
  fs.mkdirSync(path.join(dir, prefix));
  return Array.from({ length: count }, (_, i) => {
    const file = path.join(dir, prefix, `${i}.mp4`);
    fs.writeFileSync(file, content);
    if (signed) signer.sign(file, 7, i, '');
    return file;
  });
}

// The longest the event loop waited while `work` ran, in ms.
async function stall(work) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  await new Promise((resolve) => setTimeout(resolve, 20));
  await work();
  await new Promise((resolve) => setTimeout(resolve, 20));
  histogram.disable();
  return { max: histogram.max / 1e6, p99: histogram.percentile(99) / 1e6 };
}

async function main() {
  const pool = process.env.UV_THREADPOOL_SIZE ?? 4;
  console.log(`\npromises: ${FILES} signed 10 KiB files in the page cache, files per second (median of ${ROUNDS}), pool of ${pool}`);
  const files = makeFiles('cached', FILES, true);
  for (const name of ['isWee', 'getIds']) {
    const sync = await filesPerSecond(files, async (batch) => batch.forEach((file) => signer[name](file)));
    const promised = await filesPerSecond(files, (batch) => Promise.all(batch.map((file) => signer.promises[name](file))));
    const fsPromises = await filesPerSecond(files, (batch) => Promise.all(batch.map((file) => plain[name](file))));
    console.log(
      `${name.padEnd(8)} sync loop ${Math.round(sync)}/s; promises ${Math.round(promised)}/s (${(promised / sync).toFixed(2)}x sync); ` +
        `fs.promises ${Math.round(fsPromises)}/s (promises ${(promised / fsPromises).toFixed(1)}x that)`,
    );
  }

  // The command line over the same folder, as whole processes, against a
  // whole process doing the library's own batch of what info asks each
  // file (isWee, then getIds) and against Node's start-up alone.
  const cli = path.join(__dirname, '..', 'bin', 'signer.js');
  const folder = path.join(dir, 'cached');
  const batchScript = `const fs = require('fs'); const s = require(${JSON.stringify(path.join(__dirname, '..'))}).promises;
    const dir = ${JSON.stringify(folder)};
    const files = fs.readdirSync(dir).map((name) => dir + '/' + name);
    Promise.all(files.map(async (file) => (await s.isWee(file)) && s.getIds(file))).then((r) => process.stdout.write(JSON.stringify(r)));`;
  const processes = {
    cli: [cli, 'info', '-r', '--json', folder],
    batch: ['-e', batchScript],
    start: ['-e', '0'],
  };
  const times = { cli: [], batch: [], start: [] };
  for (let round = 0; round < ROUNDS + 1; round++) {
    for (const [name, args] of Object.entries(processes)) {
      const start = process.hrtime.bigint();
      const run = spawnSync(process.execPath, args, { maxBuffer: 1 << 30 });
      if (run.status !== 0) throw new Error(`${name}: ${run.stderr}`);
      if (round > 0) times[name].push(seconds(start) * 1000); // the first round warms the caches
    }
  }
  const [viaCli, viaBatch, bare] = ['cli', 'batch', 'start'].map((name) => median(times[name]));
  console.log(
    `whole processes over the ${FILES} files (median of ${ROUNDS}): signer info -r --json ${viaCli.toFixed(0)} ms ` +
      `(${Math.round(FILES / (viaCli / 1000))} files/s); node running the library's batch (isWee, then getIds) ${viaBatch.toFixed(0)} ms; ` +
      `node -e 0 ${bare.toFixed(0)} ms; past start-up the command line takes ${((viaCli - bare) / (viaBatch - bare)).toFixed(2)}x the batch's time`,
  );

  const count = Math.round(1000 * Math.max(SCALE, 0.2));
  const viaSync = makeFiles('sign-sync', count, false);
  const viaPromises = makeFiles('sign-promises', count, false);
  const syncStall = await stall(async () => viaSync.forEach((file) => signer.sign(file, 1, 2, '')));
  const promiseStall = await stall(() => Promise.all(viaPromises.map((file) => signer.promises.sign(file, 1, 2, ''))));
  const ms = ({ max, p99 }) => `max ${max.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms`;
  console.log(`event loop stall while ${count} files are signed: sync loop ${ms(syncStall)}; one Promise.all ${ms(promiseStall)}`);

  // The JavaScript thread's share of a promise call (the event loop's active
  // time over a Promise.all, queueing and settling included), made from a
  // few frames down as in an application; against the same with an Error
  // made at each call, as capturing the caller's stack there would.
  const frames = (depth, fn) => (depth === 0 ? fn() : frames(depth - 1, fn));
  const mainThreadPerCall = async (name, capture) => {
    const before = performance.eventLoopUtilization();
    await frames(8, () => Promise.all(files.map((file) => (capture && new Error(), signer.promises[name](file)))));
    return (performance.eventLoopUtilization(before).active * 1000) / files.length;
  };
  for (const name of ['isWee', 'getIds']) {
    const plainTimes = [];
    const capturing = [];
    for (let round = 0; round < ROUNDS * 2 + 1; round++) {
      plainTimes.push(await mainThreadPerCall(name, false));
      capturing.push(await mainThreadPerCall(name, true));
    }
    const [bare, withStack] = [median(plainTimes), median(capturing)];
    console.log(
      `${name.padEnd(8)} JavaScript thread per promise call ${bare.toFixed(2)} µs (median of ${plainTimes.length}); ` +
        `an Error made at each call would add ${(withStack - bare).toFixed(2)} µs (${(((withStack - bare) / bare) * 100).toFixed(0)} %)`,
    );
  }

  // Writers of one process on one file take turns: none fails, memory stays bounded.
  const writers = Math.round(100000 * Math.max(SCALE, 0.1));
  const [crowded] = makeFiles('crowded', 1, true);
  global.gc?.();
  const rssBefore = process.memoryUsage().rss;
  let rssPeak = rssBefore;
  const sampler = setInterval(() => (rssPeak = Math.max(rssPeak, process.memoryUsage().rss)), 20);
  const crowdStart = process.hrtime.bigint();
  const writerCalls = [(f) => signer.promises.resign(f), (f) => signer.promises.unsign(f), (f) => signer.promises.sign(f, 1, 2, '')];
  const settledWriters = await Promise.allSettled(Array.from({ length: writers }, (_, i) => writerCalls[i % 3](crowded)));
  const crowdTook = seconds(crowdStart);
  clearInterval(sampler);
  const failedWriters = {};
  for (const { status, reason } of settledWriters) if (status === 'rejected') failedWriters[reason.code] = (failedWriters[reason.code] ?? 0) + 1;
  const MiB0 = (bytes) => (bytes / 1024 / 1024).toFixed(1);
  console.log(
    `${writers} promise writers on one file (resign, unsign, sign in turn): ${crowdTook.toFixed(1)} s, ${Math.round(writers / crowdTook)}/s; ` +
      `failures ${JSON.stringify(failedWriters)}; ${signer.inspect(crowded).state} after; ` +
      `resident ${MiB0(rssBefore)} MiB before, at most ${MiB0(rssPeak)} MiB`,
  );

  const total = Math.round(1e6 * SCALE);
  const descriptors = () => fs.readdirSync('/proc/self/fd').length;
  const calls = [(f) => signer.promises.isWee(f), (f) => signer.promises.getIds(f), (f) => signer.promises.sign(f, 1, 2, '')];
  const batch = async (n) => {
    for (let done = 0; done < n; done += 1000) {
      await Promise.all(files.slice(0, 1000).map((file, i) => calls[i % calls.length](file)));
    }
  };
  await batch(20000); // the heap's and the pool's steady state first
  global.gc?.();
  const before = { rss: process.memoryUsage().rss, fds: descriptors() };
  await batch(total);
  global.gc?.();
  const after = { rss: process.memoryUsage().rss, fds: descriptors() };
  const MiB = (bytes) => (bytes / 1024 / 1024).toFixed(1);
  console.log(
    `over ${total} promise calls: resident ${MiB(before.rss)} MiB before, ${MiB(after.rss)} MiB after; ` +
      `descriptors ${before.fds} before, ${after.fds} after`,
  );
}

main();
