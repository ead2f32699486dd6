'use strict';
// Child of bench.js, on every CPU: promises.inspectMany over 10,000 signed
// 10 KiB files in the page cache, at pools of 4, 8 and 16 threads, against
// the floor (bench/threads.c: as many C threads doing inspect's system
// calls, with no JavaScript) and against one promises.inspect per file; and
// the JavaScript thread's own time per file. Each pool size runs in a node
// of its own (libuv reads UV_THREADPOOL_SIZE once), alternated with the
// floor three times; the medians are shown. Prints figures; asserts nothing.
//   node bench/batch.js DIR [--quick]
//   node bench/batch.js --child LIST ROUNDS     (the node of one pool size)

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

// The JavaScript thread's own time on the CPU, in ns: the kernel's count
// where it gives one (updated at each tick and each sleep, so read over many
// rounds), else the event loop's busy time.
const threadBusy = fs.existsSync('/proc/thread-self/schedstat')
  ? () => Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0])
  : (() => {
      const start = performance.eventLoopUtilization();
      return () => performance.eventLoopUtilization(start).active * 1e6;
    })();

async function child(list, rounds) {
  const { promises } = require('..');
  const files = fs.readFileSync(list, 'utf8').trim().split('\n');
  const rate = async (run) => {
    await run(); // warm up
    const samples = [];
    let busy = 0;
    for (let round = 0; round < rounds; round++) {
      const before = threadBusy();
      const start = process.hrtime.bigint();
      await run();
      samples.push(files.length / seconds(start));
      busy += threadBusy() - before;
    }
    return { perSecond: median(samples), busyPerFile: busy / (rounds * files.length) };
  };
  const many = await rate(() => promises.inspectMany(files));
  const each = await rate(() => Promise.all(files.map((file) => promises.inspect(file))));
  process.stdout.write(JSON.stringify({ many, each }));
}

function main(dir, quick) {
  const signer = require('..');
  const FILES = quick ? 2000 : 10000;
  const ROUNDS = quick ? 5 : 15;
  const REPEATS = quick ? 1 : 3;
  const content = Buffer.alloc(10 * 1024, 0x42);
  fs.mkdirSync(path.join(dir, 'files'));
  const files = Array.from({ length: FILES }, (_, i) => {
    const file = path.join(dir, 'files', `${i}.mp4`);
    fs.writeFileSync(file, content);
    signer.sign(file, 7, i, '');
    return file;
  });
  const list = path.join(dir, 'list');
  fs.writeFileSync(list, `${files.join('\n')}\n`);

  const floor = path.join(dir, 'threads');
  let floorMissing = null;
  try {
    execFileSync('cc', ['-O2', '-pthread', path.join(__dirname, 'threads.c'), '-o', floor], { stdio: 'pipe' });
  } catch (error) {
    floorMissing = error.code === 'ENOENT' ? 'no C compiler' : String(error.stderr);
  }

  console.log(
    `\ninspectMany: ${FILES} signed 10 KiB files in the page cache, files per second (median of ${ROUNDS} rounds, ` +
      `${REPEATS} runs alternated with the floor: medians); the JavaScript thread's own time per file`,
  );
  for (const pool of [4, 8, 16]) {
    const runs = { floor: [], many: [], each: [], busyMany: [], busyEach: [] };
    for (let repeat = 0; repeat < REPEATS; repeat++) {
      if (!floorMissing) runs.floor.push(Number(execFileSync(floor, [list, String(pool), String(ROUNDS)], { encoding: 'utf8' })));
      const run = spawnSync(process.execPath, [__filename, '--child', list, String(ROUNDS)], {
        encoding: 'utf8',
        env: { ...process.env, UV_THREADPOOL_SIZE: String(pool) },
      });
      if (run.status !== 0) throw new Error(run.stderr);
      const { many, each } = JSON.parse(run.stdout);
      runs.many.push(many.perSecond);
      runs.each.push(each.perSecond);
      runs.busyMany.push(many.busyPerFile);
      runs.busyEach.push(each.busyPerFile);
    }
    const [many, each] = [median(runs.many), median(runs.each)];
    const floorText = floorMissing
      ? `floor not built (${floorMissing})`
      : `C threads ${Math.round(median(runs.floor))}/s; inspectMany ${(many / median(runs.floor)).toFixed(2)}x that`;
    console.log(
      `pool ${String(pool).padStart(2)}: inspectMany ${Math.round(many)}/s, JS thread ${(median(runs.busyMany) / 1000).toFixed(2)} µs/file; ` +
        `one promises.inspect a file ${Math.round(each)}/s, JS thread ${(median(runs.busyEach) / 1000).toFixed(2)} µs/file; ${floorText}`,
    );
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]));
} else {
  main(process.argv[2], process.argv.includes('--quick'));
}
