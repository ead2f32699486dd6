'use strict';
// Every system call of every operation made to fail in turn, come back
// short or be interrupted, through an LD_PRELOAD interposer built here
// (test/faults/interpose.c): the call succeeds only when the file is in its
// new state, fails with the right message otherwise, leaves the file as it
// was (or in a valid state) and leaves no descriptor open.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { spawn, spawnSync } = require('node:child_process');
const h = require('./helpers');

const { library: INTERPOSER, skip: SKIP = false } = h.buildPreload('interpose');

const ERRNO = os.constants.errno;
// How many times in a row an interrupted call is tried again before its
// EINTR stands, as docs/errors.md and docs/concurrency.md say (src/wee/file_shared.h).
const EINTR_RETRIES = 32;

const TEXT = {
  EIO: 'Input/output error',
  ENOSPC: 'No space left on device',
  EINTR: 'Interrupted system call',
  EACCES: 'Permission denied',
  EFBIG: 'File too large',
};
// Beyond the sweep's: a descriptor the file system disowns.
const MORE_TEXT = { EBADF: 'Bad file descriptor' };
const SYSCALL = {
  open: 'open', fstat: 'fstat', flock: 'flock', pread: 'read', pwrite: 'write', write: 'write', fdatasync: 'fdatasync', close: 'close',
};
const ACTION = {
  open: "Can't open file: ", fstat: "Can't open file: ", flock: "Can't open file: ", pread: "Can't read file: ",
  pwrite: "Can't write file: ", write: "Can't write file: ", fdatasync: "Can't write file: ",
};
// The open measures the file (a writer twice: which file it is, for its
// turn, and its length under the lock); a writer measures it again once it
// has read it, before it writes, and that is part of the writing.
const actionOf = (operation, call, index) => (call === 'fstat' && index > operation.calls.indexOf('pread') ? ACTION.write : ACTION[call]);

// 300 bytes: sign's trailer lies within one 512-byte sector, appended in
// one step. 480: across a sector boundary, in two (the magic last).
const PLAIN = h.pattern(300, 11);
const OPEN = h.signedByHand(PLAIN, 7, 9);
const LOCKED = h.lockedByHand(PLAIN, 7, 9);
// Its start rewritten by another program: what repair is for.
const CHANGED = Buffer.concat([Buffer.alloc(h.BLOCK, 0xee), OPEN.subarray(h.BLOCK)]);
const bufferJson = (bytes) => ({ type: 'Buffer', data: [...bytes] });
const ACROSS = h.pattern(480, 11);
const ACROSS_OPEN = h.signedByHand(ACROSS, 7, 9);
// A signed file's trailer as sign appends it across a boundary: its magic as zeros.
const withoutMagic = (open) => {
  const bytes = Buffer.from(open);
  bytes.fill(0, open.length - h.TRAILER, open.length - h.TRAILER + 3);
  return bytes;
};

// Each operation: the file it starts from, what it answers and leaves on
// success, whether it writes, and its calls on the file in order.
const OPERATIONS = [
  { op: 'isWee', from: OPEN, value: true, to: OPEN, calls: ['open', 'fstat', 'pread', 'close'] },
  { op: 'getIds', from: OPEN, value: { id_user: 7, id_video: 9 }, to: OPEN, calls: ['open', 'fstat', 'pread', 'close'] },
  // The trailer, then the start.
  { op: 'inspect', from: LOCKED, value: { state: 'locked', id_user: 7, id_video: 9 }, to: LOCKED, calls: ['open', 'fstat', 'pread', 'pread', 'close'] },
  // A WEE that may not be opened for writing is looked at read-only, and answered.
  // Writers measure the file once to know which file it is, for their turn, and again under the lock.
  { op: 'sign', label: 'sign on a WEE', from: OPEN, value: null, to: OPEN, answeredReadOnly: true, calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'close'] },
  // Within one sector: the whole trailer appended at the end (pwritev2,
  // RWF_APPEND: counted as a write) and flushed, the length checked. Any
  // failure before the close cuts the file back.
  {
    op: 'sign', label: 'sign appending in one step', from: PLAIN, value: 'PATH', to: OPEN, durable: true,
    calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'pread', 'write', 'fdatasync', 'fstat', 'close'],
  },
  // Across a sector boundary: the trailer with its magic as zeros, flushed,
  // the length checked; the magic written and flushed, the length checked again.
  {
    op: 'sign', label: 'sign appending in two steps', from: ACROSS, value: 'PATH', to: ACROSS_OPEN, durable: true,
    calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'pread', 'write', 'fdatasync', 'fstat', 'pwrite', 'fdatasync', 'fstat', 'close'],
  },
  // Both read the trailer, then the start they are about to overwrite, and
  // measure the file again right before the write; resign flushes before
  // and after it. A failure after the write leaves it written.
  {
    op: 'resign', from: OPEN, value: null, to: LOCKED, writes: true, writtenAfter: 8,
    calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'pread', 'fdatasync', 'fstat', 'pwrite', 'fdatasync', 'close'],
  },
  // Found locked already, it is flushed all the same: that lock may still be unwritten.
  { op: 'resign', label: 'resign on a locked WEE', from: LOCKED, value: null, to: LOCKED, calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'pread', 'fdatasync', 'close'] },
  { op: 'unsign', from: LOCKED, value: 'PATH', to: OPEN, writes: true, writtenAfter: 7, calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'pread', 'fstat', 'pwrite', 'close'] },
  // As unsign, over any start, then flushed: a repair reported is a repair kept.
  {
    op: 'repair', from: CHANGED, value: { was: 'changed', replaced: bufferJson(CHANGED.subarray(0, h.BLOCK)) }, to: OPEN, writes: true, writtenAfter: 7,
    calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'pread', 'fstat', 'pwrite', 'fdatasync', 'close'],
  },
  // Found open, it is flushed all the same: the open that wrote it may not have been.
  { op: 'repair', label: 'repair on an open WEE', from: OPEN, value: { was: 'open', replaced: bufferJson([]) }, to: OPEN, writes: true, calls: ['open', 'fstat', 'flock', 'fstat', 'pread', 'pread', 'fdatasync', 'close'] },
];

// What an operation answers and leaves when it succeeds.
function succeeded(operation, file) {
  return { answer: { value: operation.value === 'PATH' ? file : operation.value }, after: operation.to };
}

// What it answers when `syscall` failed with the errno `kind`, and the bytes it leaves.
function failed(operation, file, action, kind, syscall, after = operation.from) {
  const text = TEXT[kind] ?? MORE_TEXT[kind];
  return {
    answer: { message: `KelvoSigner-->${operation.op} >> ${action}${file} - ERROR: ${text}`, code: kind, errno: -ERRNO[kind], syscall },
    after,
  };
}

// What a fault must lead to: { value } for success, or the error; and the
// bytes the file must hold after.
function expectation(operation, call, index, kind, file) {
  const success = succeeded(operation, file);
  const written = index > (operation.writtenAfter ?? Infinity);
  const failure = (action, syscall = SYSCALL[call]) => failed(operation, file, action, kind, syscall, written ? operation.to : operation.from);
  if (kind === 'short') return success;
  if (operation.answeredReadOnly && call === 'open' && kind === 'EACCES') return success;
  if (call === 'close') {
    // A durable append stands; a reader's interrupted close is no failure;
    // a writer's failed close is, though its write was made.
    if (operation.durable) return success;
    if (operation.writes) return failure("Can't write file: ", 'close');
    return kind === 'EINTR' ? success : failure("Can't read file: ", 'close');
  }
  if (kind === 'EINTR') return success; // retried
  return failure(actionOf(operation, call, index));
}

function sweepCases(file) {
  const cases = [];
  for (const operation of OPERATIONS) {
    operation.calls.forEach((call, index) => {
      const nth = operation.calls.slice(0, index + 1).filter((c) => c === call).length;
      const kinds = ['pread', 'pwrite', 'write'].includes(call) ? [...Object.keys(TEXT), 'short'] : Object.keys(TEXT);
      for (const kind of kinds) {
        cases.push({
          name: `${operation.label ?? operation.op}: ${call} #${nth} ${kind}`,
          op: operation.op,
          from: operation.from,
          faults: `${call}:${nth}:${kind}`,
          ...expectation(operation, call, index, kind, file),
        });
      }
    });
  }
  return cases;
}

// A failed append whose cut-back fails too: the error says so, with the
// length to cut back to, and the file holds what was written of the trailer
// (its magic still zeros, but after the magic's own write).
function cutBackCases(file) {
  const notCutBack = (text, length) =>
    `KelvoSigner-->sign >> Can't write file: ${file} - ERROR: ${text}; ` +
    `the file could not be cut back to its old length of ${length} bytes: Input/output error`;
  const writeFailed = (kind, syscall, length) => ({ message: notCutBack(TEXT[kind], length), code: kind, errno: -ERRNO[kind], syscall });
  const across = [
    {
      name: 'append cut short, cut back',
      faults: 'write:1:short,write:2:ENOSPC',
      answer: { message: `KelvoSigner-->sign >> Can't write file: ${file} - ERROR: No space left on device`, code: 'ENOSPC', errno: -ERRNO.ENOSPC, syscall: 'write' },
      after: ACROSS,
      appendsItself: true,
    },
    { name: 'append cut short, not cut back', faults: 'write:1:short,write:2:ENOSPC,ftruncate:1:EIO', answer: writeFailed('ENOSPC', 'write', ACROSS.length), after: withoutMagic(ACROSS_OPEN).subarray(0, ACROSS.length + 1), appendsItself: true },
    { name: 'flush failed, not cut back', faults: 'fdatasync:1:EIO,ftruncate:1:EIO', answer: writeFailed('EIO', 'fdatasync', ACROSS.length), after: withoutMagic(ACROSS_OPEN) },
    { name: 'flush failed, the length not measured', faults: 'fdatasync:1:EIO,fstat:3:EIO', answer: writeFailed('EIO', 'fdatasync', ACROSS.length), after: withoutMagic(ACROSS_OPEN), appendsItself: true },
    { name: "the magic's flush failed, not cut back", faults: 'fdatasync:2:EIO,ftruncate:1:EIO', answer: writeFailed('EIO', 'fdatasync', ACROSS.length), after: ACROSS_OPEN },
  ].map((entry) => ({ ...entry, name: `two steps: ${entry.name}`, from: ACROSS }));
  // In one step the trailer has its magic from the first byte on: left
  // behind, the message says so by the length it should have had.
  const within = [
    { name: 'one step: flush failed, not cut back', faults: 'fdatasync:1:EIO,ftruncate:1:EIO', answer: writeFailed('EIO', 'fdatasync', PLAIN.length), after: OPEN },
  ].map((entry) => ({ ...entry, from: PLAIN }));
  return [...across, ...within].map((entry) => ({ ...entry, op: 'sign' }));
}

// A lock that stops part-way leaves the trailer whole, for unsign to mend.
function partialLockCase(file) {
  const after = Buffer.from(OPEN);
  after[0] = LOCKED[0];
  return {
    name: 'lock cut short',
    op: 'resign',
    from: OPEN,
    faults: 'pwrite:1:short,pwrite:2:EIO',
    answer: { message: `KelvoSigner-->resign >> Can't write file: ${file} - ERROR: Input/output error`, code: 'EIO', errno: -ERRNO.EIO, syscall: 'write' },
    after,
  };
}

// Runs the cases one after another in one child under the interposer,
// through the promise API for those marked `promise`. A call that never
// returns would hang the child: it is stopped after a minute, and fails.
function runUnderFaults(file, cases) {
  const script = `
    const fs = require('node:fs');
    const signer = require(${JSON.stringify(h.ADDON)});
    const file = ${JSON.stringify(file)};
    const calls = { isWee: (api) => api.isWee(file), getIds: (api) => api.getIds(file), inspect: (api) => api.inspect(file),
                    sign: (api) => api.sign(file, 7, 9, ''),
                    resign: (api) => api.resign(file), unsign: (api) => api.unsign(file), repair: (api) => api.repair(file) };
    const descriptors = () => fs.readdirSync('/proc/self/fd').length;
    const cases = JSON.parse(fs.readFileSync(0, 'utf8'));
    (async () => {
      const answers = [];
      for (const { op, from, faults, promise } of cases) {
        fs.writeFileSync(file, Buffer.from(from, 'base64'));
        const before = descriptors();
        process.env.SIGNER_FAULT = faults;
        let answer;
        try { answer = { value: (promise ? await calls[op](signer.promises) : calls[op](signer)) ?? null }; }
        catch (e) { answer = { message: e.message, code: e.code, errno: e.errno, syscall: e.syscall }; }
        delete process.env.SIGNER_FAULT;
        answers.push({ answer, leaked: descriptors() - before, after: fs.readFileSync(file).toString('base64') });
      }
      process.stdout.write(JSON.stringify(answers));
    })();`;
  const input = JSON.stringify(cases.map(({ op, from, faults, promise }) => ({ op, from: from.toString('base64'), faults, promise })));
  const child = spawnSync(process.execPath, ['-e', script], {
    input,
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: INTERPOSER, SIGNER_FAULT_PATH: file },
    timeout: 60_000,
  });
  if (child.status !== 0) throw new Error(`child failed (${child.signal ?? child.status}): ${child.stderr}`);
  return JSON.parse(child.stdout);
}

// Asserts each case's answer, the bytes it left and that it left no descriptor open.
function assertCases(cases, answers) {
  cases.forEach((entry, i) => {
    const { answer, leaked, after } = answers[i];
    assert.deepEqual(answer, entry.answer, entry.name);
    assert.equal(after, entry.after.toString('base64'), `${entry.name}: the bytes left`);
    assert.equal(leaked, 0, `${entry.name}: descriptors left open`);
  });
}

// Bun keeps process.env to itself: a change made there never reaches the C
// library's getenv(), where the interposer reads each case's SIGNER_FAULT.
// Only native code could tell, so the host is named.
const ENV_UNSEEN = process.versions.bun && "Bun's process.env does not reach the C library's getenv()";

// Whether this kernel refuses RWF_APPEND (qemu-user's arm64 does), from one
// sign under the recorder: its first write then fails, and sign appends
// through a second descriptor, whose calls the interposer does not count.
function appendFlagRefused() {
  const recorder = h.buildPreload('record');
  if (recorder.skip) return false;
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'probe', PLAIN);
  const log = path.join(dir, 'probe.log');
  const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(h.ADDON)}).sign(${JSON.stringify(file)}, 1, 2, '')`], {
    env: { ...process.env, LD_PRELOAD: recorder.library, SIGNER_RECORD_PATH: file, SIGNER_RECORD_LOG: log },
    timeout: 60_000,
  });
  if (child.status !== 0) throw new Error(`the probe failed: ${child.stderr}`);
  const [first] = fs.readFileSync(log, 'utf8').split('\n').filter((line) => line.split(' ')[1] === 'write');
  return first !== undefined && Number(first.split(' ').at(-2)) < 0;
}

test('every call of every operation, failing in turn', { skip: SKIP || ENV_UNSEEN }, (t) => {
  const file = path.join(h.scratchDir(), 'video');
  // Where the append goes through a second descriptor, the cases that
  // count the append's own writes, or the fstat after it, count others.
  const refused = appendFlagRefused();
  const cutBack = cutBackCases(file).filter((entry) => !(refused && entry.appendsItself));
  if (refused) t.diagnostic(`RWF_APPEND refused here: ${cutBackCases(file).length - cutBack.length} cases that count the append's own calls left out`);
  const cases = [...sweepCases(file), ...cutBack, partialLockCase(file)];
  assertCases(cases, runUnderFaults(file, cases));
});

// Interrupted again and again: a FUSE daemon answering EINTR to everything,
// or a storm of signals. Every call but close is tried again
// EINTR_RETRIES times, then fails with EINTR, leaving the file as it was;
// a promise settles all the same.
test('an interrupted call is retried a bounded number of times, then fails with EINTR', { skip: SKIP || ENV_UNSEEN }, () => {
  const file = path.join(h.scratchDir(), 'video');
  const runs = [
    { label: 'without end', nth: '1+', fails: true },
    { label: 'without end, promise', nth: '1+', fails: true, promise: true },
    { label: `${EINTR_RETRIES} times`, nth: `1-${EINTR_RETRIES}`, fails: false },
    { label: `${EINTR_RETRIES + 1} times`, nth: `1-${EINTR_RETRIES + 1}`, fails: true },
  ];
  const cases = [];
  for (const operation of OPERATIONS) {
    for (const call of new Set(operation.calls)) {
      if (call === 'close') continue; // never retried (the sweep)
      // A call first made after the write (repair's flush) fails with the write made.
      const after = operation.calls.indexOf(call) > (operation.writtenAfter ?? Infinity) ? operation.to : operation.from;
      for (const { label, nth, fails, promise } of runs) {
        cases.push({
          name: `${operation.label ?? operation.op}: ${call} interrupted ${label}`,
          op: operation.op,
          from: operation.from,
          faults: `${call}:${nth}:EINTR`,
          promise,
          ...(fails ? failed(operation, file, ACTION[call], 'EINTR', SYSCALL[call], after) : succeeded(operation, file)),
        });
      }
    }
  }
  assertCases(cases, runUnderFaults(file, cases));
});

// Each errno keeps its own name and number, as Node's own fs errors carry
// them: the name Node gives the number where it knows one, else a name
// that os.constants.errno gives it; 'UNKNOWN' only for a number with none.
test('every errno keeps its own name and number', { skip: SKIP || ENV_UNSEEN }, () => {
  const file = path.join(h.scratchDir(), 'video');
  const namesOf = new Map();
  for (const [name, number] of Object.entries(ERRNO)) namesOf.set(number, [...(namesOf.get(number) ?? []), name]);
  namesOf.delete(ERRNO.EINTR); // retried, and then named: the test above
  const numbers = [...namesOf.keys(), 4000];
  const cases = numbers.map((number) => ({ op: 'isWee', from: OPEN, faults: `open:1:${number}` }));
  const answers = runUnderFaults(file, cases);
  const nodeNames = util.getSystemErrorMap();
  const codeOf = new Map();
  numbers.forEach((number, i) => {
    const { answer, leaked } = answers[i];
    const names = namesOf.get(number) ?? [];
    const label = `errno ${number} (${names.join(', ') || 'no name'})`;
    assert.ok(answer.message.startsWith(`KelvoSigner-->isWee >> Can't open file: ${file} - ERROR: `), label);
    assert.equal(answer.errno, -number, label);
    assert.equal(answer.syscall, 'open', label);
    assert.equal(leaked, 0, label);
    if (nodeNames.has(-number)) assert.equal(answer.code, nodeNames.get(-number)[0], label);
    else if (names.length) assert.ok(names.includes(answer.code), `${label}: ${answer.code}`);
    else assert.equal(answer.code, 'UNKNOWN', label);
    codeOf.set(number, answer.code);
  });
  // Those that Node's fs itself cannot name, and the network file systems' own.
  for (const name of ['ENOLCK', 'EDQUOT', 'ESTALE', 'ENOTCONN', 'ETIMEDOUT']) assert.equal(codeOf.get(ERRNO[name]), name);
});

// A file system without flock (NFS without its lock daemon, some FUSE and
// network ones): the writers go on without the lock, which only orders
// callers of this library. Any other failure of flock still fails the call.
test('writers go on without the lock where the file system refuses locks', { skip: SKIP || ENV_UNSEEN }, () => {
  const file = path.join(h.scratchDir(), 'video');
  const refusals = ['ENOLCK', 'EOPNOTSUPP', 'ENOTSUP', 'ENOSYS', 'EINVAL'];
  const cases = [];
  for (const operation of OPERATIONS.filter(({ calls }) => calls.includes('flock'))) {
    for (const kind of [...refusals, 'EBADF', 'EIO']) {
      cases.push({
        name: `${operation.label ?? operation.op}: flock ${kind}`,
        op: operation.op,
        from: operation.from,
        faults: `flock:1+:${ERRNO[kind]}`,
        ...(refusals.includes(kind) ? succeeded(operation, file) : failed(operation, file, ACTION.flock, kind, 'flock')),
      });
    }
  }
  assertCases(cases, runUnderFaults(file, cases));
});

// A sign slowed between finding no trailer and reading the start it saves,
// while another caller signs and locks the same file: the other caller
// waits for the lock, so the start saved is the real one.
test('a slow sign and a sign-and-lock on the same file lose no start', { skip: SKIP }, async () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'video', PLAIN);
  const slow = spawn(process.execPath, ['-e', `
    const answer = require(${JSON.stringify(h.ADDON)}).sign(${JSON.stringify(file)}, 1, 1, '');
    process.stdout.write(JSON.stringify(answer ?? null));`], {
    env: { ...process.env, LD_PRELOAD: INTERPOSER, SIGNER_FAULT_PATH: file, SIGNER_FAULT: 'pread:2:delay700' },
  });
  let stdout = '';
  slow.stdout.on('data', (chunk) => (stdout += chunk));
  // Wait until the slow sign sits between its two reads.
  await new Promise((resolve, reject) => {
    slow.stderr.on('data', (chunk) => String(chunk).includes('signer-fault: delaying') && resolve());
    slow.once('exit', () => reject(new Error('the slow sign ended before its delay')));
  });
  const other = h.runChild(`const f = ${JSON.stringify(file)};
    return [attempt(() => signer.sign(f, 2, 2, '')), attempt(() => signer.resign(f))];`);
  const status = await new Promise((resolve) => slow.once('close', resolve));
  assert.equal(status, 0);
  assert.equal(JSON.parse(stdout), file, 'the slow sign appended');
  assert.deepEqual(other, [{ value: null }, { value: null }], 'the other sign found its trailer');
  assert.deepEqual(fs.readFileSync(file), h.lockedByHand(PLAIN, 1, 1));
  h.signer.unsign(file);
  assert.deepEqual(fs.readFileSync(file).subarray(0, h.BLOCK), PLAIN.subarray(0, h.BLOCK));
});

// Runs `op` on `file` in a child under the interposer with SIGNER_FAULT
// `faults`; at each delay it announces (in order), calls the next of
// `during` while the call waits. Resolves to the call's answer. The child
// is killed in t.after, and every wait is bounded.
async function runWithDelays(t, op, file, faults, during) {
  const child = spawn(process.execPath, ['-e', `
    const signer = require(${JSON.stringify(h.ADDON)});
    const file = ${JSON.stringify(file)};
    try { (${JSON.stringify(op)} === 'sign' ? signer.sign(file, 7, 9, '') : signer[${JSON.stringify(op)}](file)); process.stdout.write('{}'); }
    catch (e) { process.stdout.write(JSON.stringify({ message: e.message, code: e.code })); }`], {
    env: { ...process.env, LD_PRELOAD: INTERPOSER, SIGNER_FAULT_PATH: file, SIGNER_FAULT: faults },
  });
  t.after(() => child.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  const closed = new Promise((resolve) => child.once('close', resolve));
  const delays = [];
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
    for (const line of String(chunk).split('\n')) if (line.startsWith('signer-fault: delaying')) delays.push(line);
  });
  const bounded = (promise, what) =>
    Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${file}: no ${what} within 10 s: ${stderr}`)), 10_000).unref())]);
  for (const [i, action] of during.entries()) {
    await bounded(new Promise((resolve, reject) => {
      const poll = setInterval(() => delays.length > i && (clearInterval(poll), resolve()), 2);
      closed.then(() => (clearInterval(poll), reject(new Error(`${op} ended before its delay: ${stderr}`))));
    }), 'delay');
    action();
  }
  assert.equal(await bounded(closed, 'exit'), 0, stderr);
  return JSON.parse(stdout);
}

// Another program, taking no lock, appends while a writer holds the file:
// before sign's append, after it, or after its check and before its magic;
// before resign's or unsign's write. Where the file then ends with sign's
// whole trailer, magic and all (one step, their bytes first), it is a WEE
// and sign says so. Otherwise the writer fails with ERR_WEE_GREW and
// writes nothing more; the other program's bytes are all there, where it
// put them, and the start is the one the file had.
test('a writer refuses a file that another program grew meanwhile, and keeps its bytes', { skip: SKIP }, async (t) => {
  const dir = h.scratchDir();
  const theirs = Buffer.from('bytes another program appended');
  const trailerOf = (open) => open.subarray(open.length - h.TRAILER);
  const grew = 'grew while it was being signed.';
  const cases = [
    { name: 'one step, between measuring and appending', op: 'sign', from: PLAIN, delay: 'pread:2', why: null, after: [PLAIN, theirs, trailerOf(OPEN)] },
    { name: 'one step, between appending and its check', op: 'sign', from: PLAIN, delay: 'fdatasync:1', why: grew, after: [OPEN, theirs] },
    // Where RWF_APPEND is refused, a second descriptor opened O_APPEND appends: after their bytes too.
    { name: 'one step, appending through a second descriptor', op: 'sign', from: PLAIN, delay: 'pread:2', more: ',write:1:95', why: null, after: [PLAIN, theirs, trailerOf(OPEN)] },
    { name: 'two steps, between measuring and appending', op: 'sign', from: ACROSS, delay: 'pread:2', why: grew, after: [ACROSS, theirs, trailerOf(withoutMagic(ACROSS_OPEN))] },
    { name: 'two steps, between appending and its check', op: 'sign', from: ACROSS, delay: 'fdatasync:1', why: grew, after: [withoutMagic(ACROSS_OPEN), theirs] },
    // Past the check, the magic written: the trailer no longer ends the file, which is plain.
    { name: 'two steps, between its check and the magic', op: 'sign', from: ACROSS, delay: 'pwrite:1', why: grew, after: [ACROSS_OPEN, theirs] },
    { name: 'resign, before its write', op: 'resign', from: OPEN, delay: 'fdatasync:1', why: 'grew before its start could be written.', after: [OPEN, theirs] },
    { name: 'unsign, before its write', op: 'unsign', from: LOCKED, delay: 'pread:2', why: 'grew before its start could be written.', after: [LOCKED, theirs] },
    { name: 'repair, before its write', op: 'repair', from: CHANGED, delay: 'pread:2', why: 'grew before its start could be written.', after: [CHANGED, theirs] },
  ];
  for (const { name, op, from, delay, more = '', why, after } of cases) {
    const file = h.writeFile(dir, name.replace(/\W+/g, '-'), from);
    const answer = await runWithDelays(t, op, file, `${delay}:delay400${more}`, [() => fs.appendFileSync(file, theirs)]);
    const expected = why ? { message: `KelvoSigner-->${op} >> File: '${file}' ${why}`, code: 'ERR_WEE_GREW' } : {};
    assert.deepEqual(answer, expected, name);
    assert.deepEqual(fs.readFileSync(file), Buffer.concat(after), `${name}: the bytes left`);
  }
});

// Another program cuts the file after resign, unsign or repair read it:
// measured again right before the write, the file is refused as made
// shorter (not as a changed start, for which repair would be the way back:
// its trailer may be gone), and nothing is written.
test('resign, unsign and repair refuse a file that another program cut meanwhile, and write nothing', { skip: SKIP }, async (t) => {
  const dir = h.scratchDir();
  const cases = [
    { op: 'resign', from: OPEN, delay: 'fdatasync:1' },
    { op: 'unsign', from: LOCKED, delay: 'pread:2' },
    { op: 'repair', from: CHANGED, delay: 'pread:2' },
  ];
  for (const { op, from, delay } of cases) {
    const file = h.writeFile(dir, `${op}-cut`, from);
    const answer = await runWithDelays(t, op, file, `${delay}:delay400`, [() => fs.truncateSync(file, 200)]);
    assert.deepEqual(answer, {
      message: `KelvoSigner-->${op} >> File: '${file}' was made shorter by another program before its start could be written; nothing was written.`,
      code: 'ERR_WEE_SHRANK',
    }, op);
    assert.deepEqual(fs.readFileSync(file), from.subarray(0, 200), `${op}: the bytes left`);
  }
});

// Another program cuts the file while sign holds it, and may write again
// after: sign never writes past the new end that it measured, and what it
// wrote there anyway (its magic, when the cut fell between its check and
// that write) it cuts back, with the zeros its write put before it as far
// as the file system kept them unwritten; the message says what is left.
test("sign and a program that cuts the file: nothing of sign's is left past that program's end", { skip: SKIP }, async (t) => {
  const dir = h.scratchDir();
  // 16,864 bytes: 480 past a sector boundary (two steps), and some 4 KiB
  // blocks after the cut's, which a file system leaves unwritten when a
  // write lengthens the file.
  const BIG = h.pattern(16_864, 5);
  const theirs = Buffer.from('what that program wrote after its cut');
  const cutTo = (file, length, append) => () => {
    fs.truncateSync(file, length);
    if (append) fs.appendFileSync(file, theirs);
  };
  const message = (file, text) => ({ message: `KelvoSigner-->sign >> File: '${file}' ${text}`, code: 'ERR_WEE_SHRANK' });
  const shrank = 'was made shorter by another program while it was being signed; nothing of sign\'s lies past its new end.';
  const gap = (length) => `was made shorter by another program while sign wrote its magic, which made it longer again; cut back to ${length} bytes: nothing of sign's lies past them, though zeros that its write added may lie just before them.`;
  const holeAt = 4096;
  const cases = [
    // Cut before the append, which lands at the new end: taken back off.
    { name: 'one step, cut before the append', from: PLAIN, faults: 'pread:2:delay300', during: [(f) => cutTo(f, 100)], text: 'was made shorter by another program while it was being signed, then longer by sign\'s append; cut back to 100 bytes, as that program left it.', after: PLAIN.subarray(0, 100) },
    { name: 'one step, cut after the append', from: PLAIN, faults: 'fdatasync:1:delay300', during: [(f) => cutTo(f, 100)], text: shrank, after: PLAIN.subarray(0, 100) },
    { name: 'two steps, cut before the magic', from: BIG, faults: 'fdatasync:1:delay300', during: [(f) => cutTo(f, 100)], text: shrank, after: BIG.subarray(0, 100) },
    // The cut between the check and the magic's write, which lengthens the
    // file again: cut back to the first unwritten block after their bytes.
    { name: 'two steps, cut under the magic', from: BIG, faults: 'pwrite:1:delay300', during: [(f) => cutTo(f, 100)], text: gap(holeAt), after: Buffer.concat([BIG.subarray(0, 100), Buffer.alloc(holeAt - 100)]) },
    { name: 'two steps, cut and written again under the magic', from: BIG, faults: 'pwrite:1:delay300', during: [(f) => cutTo(f, 100, true)], text: gap(holeAt), after: Buffer.concat([BIG.subarray(0, 100), theirs, Buffer.alloc(holeAt - 100 - theirs.length)]) },
    // Their bytes after the magic: nothing is cut, and the message says where the magic lies.
    {
      name: 'two steps, cut under the magic, written after it',
      from: BIG,
      faults: 'pwrite:1:delay300,fdatasync:2:delay300',
      during: [(f) => cutTo(f, 100), (f) => () => fs.appendFileSync(f, theirs)],
      text: `was made shorter by another program while sign wrote its magic; the magic's 3 bytes lie at byte ${BIG.length}, with other bytes after them; nothing was cut back.`,
      after: Buffer.concat([BIG.subarray(0, 100), Buffer.alloc(BIG.length - 100), Buffer.from('Z0B'), theirs]),
    },
  ];
  for (const { name, from, faults, during, text, after } of cases) {
    const file = h.writeFile(dir, name.replace(/\W+/g, '-'), from);
    const answer = await runWithDelays(t, 'sign', file, faults, during.map((make) => make(file)));
    assert.deepEqual(answer, message(file, text), name);
    assert.deepEqual(fs.readFileSync(file), after, `${name}: the bytes left`);
  }
});

// Where RWF_APPEND is refused, sign appends through a second descriptor
// that it opens by the path: renamed over meanwhile, the path names
// another file, and sign writes to neither.
test('appending through a second descriptor, sign writes only to the file it holds', { skip: SKIP }, async (t) => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'video', PLAIN);
  const held = path.join(dir, 'held');
  fs.linkSync(file, held);
  const other = h.writeFile(dir, 'other', ACROSS);
  const answer = await runWithDelays(t, 'sign', file, 'pread:2:delay300,write:1:95', [() => fs.renameSync(other, file)]);
  assert.deepEqual(answer, { message: `KelvoSigner-->sign >> Can't write file: ${file} - ERROR: No such file or directory`, code: 'ENOENT' });
  assert.deepEqual(fs.readFileSync(held), PLAIN, 'the file sign held');
  assert.deepEqual(fs.readFileSync(file), ACROSS, 'the file renamed over its path');
});
