'use strict';
// sign appending, on files whose trailer lies within one 512-byte sector
// (10 KiB: one write, one flush) and across a boundary (10 KiB + 480 bytes:
// two of each), through this package's addon and, when given, another
// build of it (--other FILE, a signer.node), both interleaved in each round,
// medians. Each side runs in a child of its own (two builds of one addon in
// one process share their C++ runtime's symbols, and crash). Each call
// signs a fresh plain file, written and flushed before the timing, so that
// a flush writes only what sign wrote.
//   node bench/append.js [--other FILE] [--rounds N] [--calls N]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const { values: options } = parseArgs({
  options: {
    other: { type: 'string' },
    rounds: { type: 'string', default: '11' },
    calls: { type: 'string', default: '200' },
    // A child's: the addon to load and the size to sign.
    addon: { type: 'string' },
    bytes: { type: 'string' },
  },
});
const rounds = Number(options.rounds);
const calls = Number(options.calls);
const sides = [{ name: 'addon', addon: path.join(__dirname, '..') }];
if (options.other) sides.push({ name: 'other', addon: path.resolve(options.other) });
const SIZES = [
  { label: 'within a sector', bytes: 10 * 1024 },
  { label: 'across a boundary', bytes: 10 * 1024 + 480 },
];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-append-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// `count` plain files of `bytes`, on the disk.
function freshFiles(bytes, count, tag) {
  const content = Buffer.alloc(bytes, 0x42);
  const files = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(dir, `${tag}-${i}`);
    const fd = fs.openSync(file, 'w');
    fs.writeSync(fd, content);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    files.push(file);
  }
  return files;
}

if (options.addon) {
  const signer = require(options.addon);
  const files = freshFiles(Number(options.bytes), calls, 'f');
  const start = process.hrtime.bigint();
  for (const file of files) signer.sign(file, 1, 2, '');
  process.stdout.write(String(Number(process.hrtime.bigint() - start) / calls / 1000));
  process.exit(0);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const samples = new Map();
for (let round = 0; round < rounds; round++) {
  // A B, then B A: neither side always runs first.
  const order = round % 2 ? [...sides].reverse() : sides;
  for (const size of SIZES) {
    for (const side of order) {
      const args = [__filename, '--addon', side.addon, '--bytes', String(size.bytes), '--calls', String(calls)];
      const child = spawnSync(process.execPath, args, { encoding: 'utf8' });
      if (child.status !== 0) throw new Error(`${side.name}: ${child.stderr}`);
      const key = `${side.name} ${size.label}`;
      samples.set(key, [...(samples.get(key) ?? []), Number(child.stdout)]);
    }
  }
}

console.log(`sign appending, ${rounds} rounds of ${calls} calls, medians, files in ${os.tmpdir()}`);
for (const size of SIZES) {
  const line = sides.map((side) => `${side.name} ${median(samples.get(`${side.name} ${size.label}`)).toFixed(1)} µs`);
  if (options.other) {
    const ratio = median(samples.get(`addon ${size.label}`)) / median(samples.get(`other ${size.label}`));
    line.push(`addon/other ${ratio.toFixed(3)}`);
  }
  console.log(`${size.label.padEnd(18)} (${size.bytes} bytes): ${line.join(', ')}`);
}
