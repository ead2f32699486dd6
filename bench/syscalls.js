'use strict';
// Child of bench.js, run under strace: makes N calls of one operation on a
// 10 KiB file (sign-append-across: 10 KiB and 480 bytes, so that the
// trailer crosses a sector boundary) and reports the bytes that its read
// system calls returned.
//   node bench/syscalls.js OPERATION N DIR

const fs = require('node:fs');
const path = require('node:path');
const signer = require('..');

const [operation, count, dir] = process.argv.slice(2);
const calls = Number(count);
const content = Buffer.alloc(10 * 1024 + (operation === 'sign-append-across' ? 480 : 0), 0x42);
const wee = path.join(dir, `syscalls-${operation}-${calls}`);
fs.writeFileSync(wee, content);
signer.sign(wee, 7, 9, '');

// A file of its own for each call where a call changes the file's state:
// plain ones to append to, open WEEs to lock, locked ones to open. Made
// before counting starts, by the N-call and the 0-call child alike.
const fresh = [];
const appending = operation.startsWith('sign-append');
if (appending || ['resign', 'unsign'].includes(operation)) {
  for (let i = 0; i < 2000; i++) {
    fresh.push(path.join(dir, `syscalls-fresh-${calls}-${i}`));
    fs.writeFileSync(fresh[i], content);
    if (!appending) signer.sign(fresh[i], 7, 9, '');
    if (operation === 'unsign') signer.resign(fresh[i]);
  }
}

const run = {
  isWee: () => signer.isWee(wee),
  getIds: () => signer.getIds(wee),
  inspect: () => signer.inspect(wee),
  view: () => signer.view(wee),
  'sign-wee': () => signer.sign(wee, 1, 2, ''),
  resign: (i) => signer.resign(fresh[i]),
  unsign: (i) => signer.unsign(fresh[i]),
  'sign-append': (i) => signer.sign(fresh[i], 1, 2, ''),
  'sign-append-across': (i) => signer.sign(fresh[i], 1, 2, ''),
}[operation];

// rchar: bytes returned by this process's read calls (reading it counts
// too, alike in the N-call and the 0-call child).
const readBytes = () => Number(/rchar: (\d+)/.exec(fs.readFileSync('/proc/self/io', 'utf8'))[1]);
const before = readBytes();
for (let i = 0; i < calls; i++) run(i);
const bytesRead = readBytes() - before;
for (const file of [wee, ...fresh]) fs.rmSync(file);
process.stdout.write(JSON.stringify({ bytesRead }));
