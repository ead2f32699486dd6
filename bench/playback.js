'use strict';
// The playback view against plain reads of the original file, side by
// side in one run: createReadStream of a locked WEE against
// fs.createReadStream of the original (throughput in 64 KiB and 1 MiB
// chunks, and time to the first byte), and view against inspect. Files in
// the page cache; sides interleaved in every round, A B then B A; medians.
// Prints figures; asserts nothing.
//
//   node bench/playback.js [--rounds N] [--quick]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const signer = require('..');

const { values: options } = parseArgs({ options: { rounds: { type: 'string', default: '15' }, quick: { type: 'boolean' } } });
const ROUNDS = Number(options.rounds);
const SCALE = options.quick ? 0.1 : 1;
const MiB = 1024 * 1024;
const SIZE = Math.round(64 * SCALE) * MiB;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-bench-playback-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// The original and its locked copy; both read once, so both are cached.
const original = path.join(dir, 'original.mp4');
const locked = path.join(dir, 'locked.mp4');
const content = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i += 4096) content.writeUInt32LE(i, i);
// Both written alike, so that neither side's pages lie better in memory.
fs.writeFileSync(original, content);
fs.writeFileSync(locked, content);
signer.sign(locked, 7, 9, '');
signer.resign(locked);
fs.readFileSync(original);
fs.readFileSync(locked);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const now = () => process.hrtime.bigint();

// Reads the whole stream; answers its bytes a second.
function throughput(stream) {
  const started = now();
  let bytes = 0;
  return new Promise((resolve, reject) => {
    stream.on('data', (chunk) => (bytes += chunk.length));
    stream.on('error', reject);
    stream.on('end', () => {
      if (bytes !== SIZE) reject(new Error(`read ${bytes} of ${SIZE} bytes`));
      resolve(bytes / (Number(now() - started) / 1e9));
    });
  });
}

// From the call to the first chunk, in ns.
function firstByte(open) {
  const started = now();
  return new Promise((resolve, reject) => {
    const stream = open();
    stream.once('data', () => {
      const took = Number(now() - started);
      stream.destroy();
      stream.once('close', () => resolve(took));
    });
    stream.once('error', reject);
  });
}

async function sideBySide(sides, sample, rounds) {
  const samples = Object.fromEntries(Object.keys(sides).map((name) => [name, []]));
  const names = Object.keys(sides);
  for (const name of names) await sample(sides[name]); // warm up
  for (let round = 0; round < rounds; round++) {
    for (const name of round % 2 ? [...names].reverse() : names) samples[name].push(await sample(sides[name]));
  }
  return Object.fromEntries(names.map((name) => [name, median(samples[name])]));
}

async function main() {
  console.log(`\nplayback: node ${process.version}, a ${SIZE / MiB} MiB file in the page cache, ${ROUNDS} rounds, medians`);

  for (const highWaterMark of [64 * 1024, MiB]) {
    const result = await sideBySide(
      {
        view: () => signer.createReadStream(locked, { highWaterMark }),
        plain: () => fs.createReadStream(original, { highWaterMark }),
      },
      (open) => throughput(open()),
      ROUNDS,
    );
    const label = highWaterMark === MiB ? '1 MiB' : '64 KiB';
    console.log(
      `throughput, ${label.padStart(6)} chunks: createReadStream ${(result.view / MiB).toFixed(0)} MiB/s, ` +
        `fs.createReadStream ${(result.plain / MiB).toFixed(0)} MiB/s, view/plain ${(result.view / result.plain).toFixed(2)}`,
    );
  }

  // Many first bytes a round, so that one sample is not one timer tick.
  const FIRST = Math.max(20, Math.round(200 * SCALE));
  const firsts = async (open) => {
    const times = [];
    for (let i = 0; i < FIRST; i++) times.push(await firstByte(open));
    return median(times);
  };
  const first = await sideBySide(
    { view: () => signer.createReadStream(locked), plain: () => fs.createReadStream(original) },
    firsts,
    ROUNDS,
  );
  console.log(
    `time to first byte: createReadStream ${(first.view / 1000).toFixed(1)} µs, fs.createReadStream ` +
      `${(first.plain / 1000).toFixed(1)} µs, view/plain ${(first.view / first.plain).toFixed(2)}`,
  );

  const small = path.join(dir, 'small.mp4');
  fs.writeFileSync(small, content.subarray(0, 10 * 1024));
  signer.sign(small, 7, 9, '');
  signer.resign(small);
  const CALLS = Math.max(200, Math.round(4000 * SCALE));
  const batch = (call) => {
    const started = now();
    for (let i = 0; i < CALLS; i++) call(small);
    return Number(now() - started) / CALLS;
  };
  const calls = await sideBySide({ view: (file) => signer.view(file), inspect: (file) => signer.inspect(file) }, batch, ROUNDS);
  console.log(
    `per call, a locked 10 KiB WEE: view ${(calls.view / 1000).toFixed(2)} µs, inspect ${(calls.inspect / 1000).toFixed(2)} µs, ` +
      `view/inspect ${(calls.view / calls.inspect).toFixed(2)}`,
  );
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
