'use strict';
// npm run bench:boundary: what the JavaScript boundary adds to a call. Each
// synchronous operation on a 10 KiB WEE in the page cache, through the
// package's addon, through another build of it when given (--other FILE, a
// signer.node built from an older commit), and through the floor: the same
// core calls in a native loop (bench/floor.cc), with no JavaScript at all.
// All sides are interleaved within every round. Prints figures; asserts nothing.
//
//   node bench/boundary.js [--other FILE] [--rounds N]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const { values: options } = parseArgs({
  options: { other: { type: 'string' }, rounds: { type: 'string', default: '15' }, pinned: { type: 'boolean' } },
});

// One CPU for every side, where taskset exists.
if (!options.pinned && process.platform === 'linux' && spawnSync('taskset', ['-V']).status === 0) {
  const cpu = String(os.cpus().length - 1);
  const args = ['-c', cpu, process.execPath, __filename, ...process.argv.slice(2), '--pinned'];
  process.exit(spawnSync('taskset', args, { stdio: 'inherit' }).status ?? 1);
}

const root = path.join(__dirname, '..');
const ROUNDS = Number(options.rounds);
const CALLS = 4000;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-bench-boundary-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

const floor = path.join(dir, 'floor');
const core = ['trailer.cc', 'operations.cc', 'turns.cc', process.platform === 'win32' ? 'file_win.cc' : 'file_posix.cc'];
execFileSync('g++', ['-std=c++17', '-O2', '-D_FILE_OFFSET_BITS=64', path.join(__dirname, 'floor.cc'),
  ...core.map((file) => path.join(root, 'src', 'wee', file)), '-o', floor]);

const sides = [{ name: 'addon', signer: require('..') }];
if (options.other) sides.push({ name: 'other', signer: require(path.resolve(options.other)) });

const wee = path.join(dir, 'wee');
fs.writeFileSync(wee, Buffer.alloc(10 * 1024, 0x42));
sides[0].signer.sign(wee, 7, 9, '');

const OPERATIONS = {
  isWee: (s) => s.isWee(wee),
  getIds: (s) => s.getIds(wee),
  sign: (s) => s.sign(wee, 1, 2, ''),
  // In turn, so that each call changes the start.
  'resign+unsign': (s) => (s.resign(wee), s.unsign(wee)),
};

function timeBatch(call, signer) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < CALLS; i++) call(signer);
  return Number(process.hrtime.bigint() - start) / CALLS;
}

function floorBatch(name) {
  return Number(execFileSync(floor, [name, wee, String(CALLS), '1'], { encoding: 'utf8' }));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const pad = (text, width) => String(text).padStart(width);

console.log(`signer boundary benchmark: node ${process.version}, ${os.cpus()[0].model}, ${os.platform()} ${os.release()}`);
console.log(`${ROUNDS} rounds of ${CALLS} calls, medians in ns per call${options.pinned ? ', pinned to one CPU' : ''}\n`);
const header = `${'operation'.padEnd(10)}${pad('floor', 9)}${pad('addon', 9)}` +
  (options.other ? `${pad('other', 9)}${pad('addon/other', 13)}` : '') + `${pad('addon/floor', 13)}`;
console.log(header);
for (const [name, call] of Object.entries(OPERATIONS)) {
  const samples = { floor: [], addon: [], other: [] };
  for (const side of sides) timeBatch(call, side.signer); // warm up
  for (let round = 0; round < ROUNDS; round++) {
    // The order turns every round, so that no side always goes first.
    const order = [...sides.map((side) => side.name), 'floor'];
    for (let k = 0; k < round % order.length; k++) order.push(order.shift());
    for (const sideName of order) {
      samples[sideName].push(sideName === 'floor' ? floorBatch(name) : timeBatch(call, sides.find((s) => s.name === sideName).signer));
    }
  }
  const [f, a, o] = [median(samples.floor), median(samples.addon), options.other ? median(samples.other) : 0];
  console.log(`${name.padEnd(10)}${pad(f.toFixed(0), 9)}${pad(a.toFixed(0), 9)}` +
    (options.other ? `${pad(o.toFixed(0), 9)}${pad((a / o).toFixed(3), 13)}` : '') + `${pad((a / f).toFixed(3), 13)}`);
}
