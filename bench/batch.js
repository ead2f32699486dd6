'use strict';
// Child of bench.js, on every CPU: promises.inspectMany over 10,000 signed
// 10 KiB files in the page cache, at pools of 4, 8 and 16 threads, against
// the floor (bench/threads.c: as many C threads doing inspect's system
// calls, with no JavaScript) and against one promises.inspect per file; and
// the JavaScript thread's own time per file. Each pool size runs in a node
// of its own (libuv reads UV_THREADPOOL_SIZE once), alternated with the
// floor three times; the medians are shown. Then `signer info -r --json`
// over the same files, as whole processes, against a node doing one
// promises.inspect a file and against a C program that walks and inspects
// them (bench/walk.c); with --million, `signer info -r --ndjson` over
// 1,000,000 sparse files against 10,000 of them (minutes: making and
// removing the files takes most). Prints figures; asserts nothing.
//   node bench/batch.js DIR [--quick] [--million] [--cli]   (--cli: the command line's part only)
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

function main(dir, quick, cliOnly) {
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

  if (cliOnly) return commandLine(dir, path.join(dir, 'files'), FILES, quick ? 3 : 9);
  const floor = path.join(dir, 'threads');
  const floorMissing = compile('threads.c', floor);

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
  commandLine(dir, path.join(dir, 'files'), FILES, quick ? 3 : 9);
}

// Builds bench/SOURCE into `out`; answers why it could not, or null.
function compile(source, out) {
  try {
    execFileSync('cc', ['-O2', '-pthread', path.join(__dirname, source), '-o', out], { stdio: 'pipe' });
    return null;
  } catch (error) {
    return error.code === 'ENOENT' ? 'no C compiler' : String(error.stderr);
  }
}

const CLI = path.join(__dirname, '..', 'bin', 'signer.js');

// Whole processes over `folder`, interleaved round by round, the first
// round left out (it warms the caches); medians in ms.
function commandLine(dir, folder, count, rounds) {
  const batchScript = `const fs = require('fs'); const { promises } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const dir = ${JSON.stringify(folder)};
    const files = fs.readdirSync(dir).map((name) => dir + '/' + name);
    Promise.all(files.map((file) => promises.inspect(file))).then((found) => process.stdout.write(JSON.stringify(found)));`;
  const walk = path.join(dir, 'walk');
  const walkMissing = compile('walk.c', walk);
  const processes = {
    cli: [process.execPath, [CLI, 'info', '-r', '--json', folder]],
    batch: [process.execPath, ['-e', batchScript]],
    start: [process.execPath, ['-e', '0']],
    ...(walkMissing ? {} : { walk: [walk, [folder]] }),
  };
  const times = Object.fromEntries(Object.keys(processes).map((name) => [name, []]));
  for (let round = 0; round <= rounds; round++) {
    for (const [name, [command, args]] of Object.entries(processes)) {
      const start = process.hrtime.bigint();
      const run = spawnSync(command, args, { maxBuffer: 1 << 30 });
      if (run.status !== 0 && name !== 'cli') throw new Error(`${name}: ${run.stderr}`);
      if (round > 0) times[name].push(seconds(start) * 1000);
    }
  }
  const [cli, batch, start] = ['cli', 'batch', 'start'].map((name) => median(times[name]));
  const walkText = walkMissing ? `C walk not built (${walkMissing})` : `a C walk inspecting each file ${median(times.walk).toFixed(0)} ms (the command line past start-up ${((cli - start) / median(times.walk)).toFixed(2)}x that)`;
  console.log(
    `\nsigner info -r --json over the ${count} files, whole processes (median of ${rounds}): ${cli.toFixed(0)} ms; ` +
      `node doing one promises.inspect a file ${batch.toFixed(0)} ms; node -e 0 ${start.toFixed(0)} ms; past start-up the command line takes ` +
      `${((cli - start) / (batch - start)).toFixed(2)}x the batch's time; ${walkText}`,
  );
}

// 1,000,000 sparse files of 1 MiB in folders of 1,000, every other one a
// WEE (its trailer written by hand), and `signer info -r --ndjson` over 10
// folders of them and over all: ms per file past start-up, and the peak
// resident size.
function million(dir) {
  const signer = require('..');
  const FOLDERS = 1000;
  const PER_FOLDER = 1000;
  const SIZE = 1 << 20;
  const root = path.join(dir, 'million');
  const template = path.join(dir, 'template');
  fs.closeSync(fs.openSync(template, 'w'));
  fs.truncateSync(template, SIZE);
  signer.sign(template, 7, 9, '');
  const trailer = fs.readFileSync(template).subarray(SIZE);
  const made = process.hrtime.bigint();
  for (let f = 0; f < FOLDERS; f++) {
    const folder = path.join(root, String(f).padStart(4, '0'));
    fs.mkdirSync(folder, { recursive: true });
    for (let i = 0; i < PER_FOLDER; i++) {
      const fd = fs.openSync(path.join(folder, `${String(i).padStart(4, '0')}.mp4`), 'w');
      if (i % 2) fs.writeSync(fd, trailer, 0, trailer.length, SIZE);
      else fs.ftruncateSync(fd, SIZE);
      fs.closeSync(fd);
    }
  }
  // A million new inodes are still being written back for a while, which
  // slows every open and stat meanwhile: measured once they are on disk.
  spawnSync('sync');
  console.log(`\n${FOLDERS * PER_FOLDER} sparse files made in ${seconds(made).toFixed(0)} s`);
  // The peak resident size, from the process itself as it exits.
  const wrapper = path.join(dir, 'peak.js');
  fs.writeFileSync(wrapper, `process.on('exit', () => require('fs').writeSync(3, String(process.resourceUsage().maxRSS)));\nrequire(${JSON.stringify(CLI)});\n`);
  const timed = (args) => {
    const start = process.hrtime.bigint();
    const run = spawnSync(process.execPath, [wrapper, ...args], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    if (run.status !== 0) throw new Error(String(run.stderr));
    return { ms: seconds(start) * 1000, peakKiB: Number(String(run.output[3])) };
  };
  const start = median(Array.from({ length: 5 }, () => timed(['--version']).ms));
  const some = fs.readdirSync(root).slice(0, 10).map((name) => path.join(root, name));
  timed(['info', '-r', '--ndjson', ...some]); // warms the caches
  const small = median(Array.from({ length: 5 }, () => timed(['info', '-r', '--ndjson', ...some]).ms));
  // The first walks over a tree just made run at half speed or less, the
  // kernel still settling it (even once synced): two first, then the median of three.
  for (let warm = 0; warm < 2; warm++) timed(['info', '-r', '--ndjson', root]);
  const runs = Array.from({ length: 3 }, () => timed(['info', '-r', '--ndjson', root])).sort((x, y) => x.ms - y.ms);
  const all = { ms: runs[1].ms, peakKiB: Math.max(...runs.map((run) => run.peakKiB)) };
  const perFile = (ms, count) => ((ms - start) * 1000) / count;
  const [a, b] = [perFile(small, 10 * PER_FOLDER), perFile(all.ms, FOLDERS * PER_FOLDER)];
  console.log(
    `signer info -r --ndjson, past start-up: 10,000 of them ${a.toFixed(2)} µs a file, all ${FOLDERS * PER_FOLDER} ${b.toFixed(2)} µs a file ` +
      `(${(b / a).toFixed(2)}x), ${(all.ms / 1000).toFixed(1)} s; peak resident size ${(all.peakKiB / 1024).toFixed(0)} MiB`,
  );
  const removed = process.hrtime.bigint();
  fs.rmSync(root, { recursive: true, force: true });
  console.log(`removed in ${seconds(removed).toFixed(0)} s`);
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]));
} else {
  main(process.argv[2], process.argv.includes('--quick'), process.argv.includes('--cli'));
  if (process.argv.includes('--million')) million(process.argv[2]);
}
