'use strict';
// Crash tests for the writers: no power failure and no SIGKILL, at any
// moment of sign, resign or unsign, alone or in sequence, loses a video's
// bytes.
//
// Each workload (one or more calls on one file) runs once in a child under
// the recorder (test/faults/record.c), which logs every call the core makes
// on the file with the bytes of each write, and under the fault interposer
// (test/faults/interpose.c) where the workload makes calls fail. From the log:
//
// - Power loss: the disk images a power failure could leave at any moment.
//   What a successful fdatasync flushed is durable. Each effect since the
//   last one is kept or lost on its own: a write, split at 512-byte sectors
//   into pieces, each kept or lost (a torn write); the new length of a write
//   that grows the file, kept or lost apart from its bytes (bytes lost under
//   a kept length read as zeros, bytes kept past a lost one are unseen); a
//   cut-back ftruncate; a file's creation. Every combination of kept effects,
//   applied in the order they were made, is an image: pieces of different
//   writes survive in any combination (reordered), and of two writes of one
//   sector the later wins only if it is kept.
// - SIGKILL: the child killed before and after each of its calls on the
//   file. The image is the file as the page cache leaves it, which must be
//   the log's effects up to that point, or the recorder missed one.
//
// The check. A workload's video V is the plain file its file was made from
// (the file itself, or the bytes before the trailer with the saved start put
// back). An image I is recoverable when:
//   - V is no file (a sign on a missing path): I is no file either, for the
//     library never creates one;
//   - otherwise, for each way a caller can go on from I with the library,
//     [unsign], [sign, unsign] and [resign, unsign] (the interrupted call
//     redone, then the file opened; a step that refuses is passed over, as
//     a caller would pass over it), the file then begins with V's bytes,
//     all of them. So where the library refuses an image, the video's first
//     bytes are still in place: it never writes a wrong start, from any
//     image, by any of the three writers;
//   - and no image is stuck: [sign, resign, unsign] goes through with no
//     call refusing (sign may find a trailer and leave it), so the file can
//     still be locked and opened, and is then open with V's bytes first. A
//     trailer torn at a sector, its magic kept and its saved start not,
//     would fail here: sign would call it signed, resign and unsign changed.
//   A repair's workload is gone on from by the call redone: [repair], and
//   [repair, resign, unsign], which must go through.
// Images that are one of the caller's own states (the file before a call,
// or a call's intended result) are counted apart; they pass the same check.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../helpers');

const { signer } = h;
const SECTOR = 512;
const ID_USER = 7;
const ID_VIDEO = 9;

const interposer = h.buildPreload('interpose');
const recorder = h.buildPreload('record');
const SKIP = interposer.skip || recorder.skip || false;

const video = (size) => h.pattern(size, 11);
const opened = (bytes) => h.signedByHand(bytes, ID_USER, ID_VIDEO);
const locked = (bytes) => h.lockedByHand(bytes, ID_USER, ID_VIDEO);

// Sign appends the trailer whole, in one write and one flush, where it lies
// within one sector (size % 512 + 96 <= 512): 600 (88 past a boundary),
// 416 (its last byte the sector's last) and 1024 (right at a boundary).
// Elsewhere in two steps, the magic last: 1000 (488 past a sector
// boundary, as any size from 417 to 509 is): the header block and the
// saved start are in different sectors, so a torn append keeps one without
// the other. 417: the trailer's last byte one past the sector. 480: the
// same as 1000, and the trailer's first part shares sector 0 with the
// start that resign overwrites. 510: the magic itself spans a boundary.
const V416 = video(416);
const V417 = video(417);
const V480 = video(480);
const V510 = video(510);
const V600 = video(600);
const V1000 = video(1000);
const V1024 = video(1024);
const oneStep = (bytes) => (bytes.length % SECTOR) + h.TRAILER <= SECTOR;
// The trailer as sign first appends it, its magic as zeros.
const withoutMagic = (bytes) => {
  const image = opened(bytes);
  image.fill(0, bytes.length, bytes.length + 3);
  return image;
};
// A start as a lock cut short after 30 bytes, then the open that redid it
// cut short after 10, leave it: the saved start's bytes 0..9, the locked
// header's 10..29, the saved start's 30..47. resign and unsign refuse it.
const threePieces = (bytes) => {
  const image = opened(bytes);
  locked(bytes).copy(image, 10, 10, 30);
  return image;
};
// How a caller goes on from a repair cut short: it repairs again, as it
// redoes any interrupted call; then the file locks and opens.
const REPAIRS = [['repair'], ['repair', 'resign', 'unsign']];
// A failed append that could not be cut back leaves its first byte behind.
const V1000_AND_A_BYTE = withoutMagic(V1000).subarray(0, 1001);

// Each workload: its video, the file it starts from (null: none), the faults
// it injects (SIGNER_FAULT, counted over all its calls), and its calls, each
// [operation, answer, the file after]: the answer is 'PATH', null
// (undefined) or an error's code.
const WORKLOADS = [
  ...[V600, V416, V1024].map((bytes) => ({
    name: `sign, the trailer within one sector (${bytes.length} bytes)`,
    video: bytes,
    from: bytes,
    steps: [['sign', 'PATH', opened(bytes)]],
  })),
  ...[V1000, V417, V480, V510].map((bytes) => ({
    name: `sign, the trailer across a sector boundary (${bytes.length} bytes)`,
    video: bytes,
    from: bytes,
    steps: [['sign', 'PATH', opened(bytes)]],
  })),
  { name: 'resign on an open WEE', video: V1000, from: opened(V1000), steps: [['resign', null, locked(V1000)]] },
  { name: 'resign on a locked WEE', video: V1000, from: locked(V1000), steps: [['resign', null, locked(V1000)]] },
  { name: 'unsign on a locked WEE', video: V1000, from: locked(V1000), steps: [['unsign', 'PATH', opened(V1000)]] },
  { name: 'unsign on an open WEE', video: V1000, from: opened(V1000), steps: [['unsign', 'PATH', opened(V1000)]] },
  ...[V1000, V600].map((bytes) => ({
    name: `sign, resign, unsign (${bytes.length} bytes)`,
    video: bytes,
    from: bytes,
    steps: [['sign', 'PATH', opened(bytes)], ['resign', null, locked(bytes)], ['unsign', 'PATH', opened(bytes)]],
  })),
  // The trailer without its magic stays in the page cache, never flushed;
  // the retry finds no trailer and appends a fresh one after it; resign
  // then overwrites the start. Appended in one step, the trailer has its
  // magic: the retry finds it, and resign locks the file.
  ...[V1000, V480, V600].map((bytes) => {
    const left = oneStep(bytes) ? opened(bytes) : withoutMagic(bytes);
    const retried = oneStep(bytes) ? [['sign', null, left]] : [['sign', 'PATH', opened(left)]];
    return {
      name: `sign whose flush and cut-back fail, retried, then resign (${bytes.length} bytes)`,
      video: bytes,
      from: bytes,
      faults: 'fdatasync:1:EIO,ftruncate:1:EIO',
      steps: [['sign', 'EIO', left], ...retried, ['resign', null, oneStep(bytes) ? locked(bytes) : locked(left)]],
    };
  }),
  // The magic written but its flush failed: the retry finds the trailer.
  {
    name: "sign whose magic's flush and cut-back fail, retried, then resign",
    video: V1000,
    from: V1000,
    faults: 'fdatasync:2:EIO,ftruncate:1:EIO',
    steps: [['sign', 'EIO', opened(V1000)], ['sign', null, opened(V1000)], ['resign', null, locked(V1000)]],
  },
  {
    name: 'sign cut short and not cut back, retried, then resign and unsign',
    video: V1000,
    from: V1000,
    faults: 'write:1:short,write:2:ENOSPC,ftruncate:1:EIO',
    steps: [
      ['sign', 'ENOSPC', V1000_AND_A_BYTE],
      ['sign', 'PATH', opened(V1000_AND_A_BYTE)],
      ['resign', null, locked(V1000_AND_A_BYTE)],
      ['unsign', 'PATH', opened(V1000_AND_A_BYTE)],
    ],
  },
  // Each start written in two pieces, a byte and the rest: cut off between
  // them, the start is part one block, part the other.
  {
    name: 'resign and unsign whose writes come back short',
    video: V1000,
    from: opened(V1000),
    faults: 'pwrite:1:short,pwrite:3:short',
    steps: [['resign', null, locked(V1000)], ['unsign', 'PATH', opened(V1000)]],
  },
  // A failed flush before the overwrite is a failed write: nothing written.
  {
    name: 'resign whose flush fails, retried',
    video: V1000,
    from: opened(V1000),
    faults: 'fdatasync:1:EIO',
    steps: [['resign', 'EIO', opened(V1000)], ['resign', null, locked(V1000)]],
  },
  // The flush after the overwrite fails: reported, the start written.
  {
    name: 'resign whose second flush fails, then unsign',
    video: V1000,
    from: opened(V1000),
    faults: 'fdatasync:2:EIO',
    steps: [['resign', 'EIO', locked(V1000)], ['unsign', 'PATH', opened(V1000)]],
  },
  { name: 'sign on a missing file', video: null, from: null, steps: [['sign', 'ENOENT', null]] },
  // repair, redone after a crash as the other writers are; its answer is the state it found.
  ...[
    ['a start of three pieces', threePieces(V1000)],
    ["another program's start", Buffer.concat([Buffer.alloc(h.BLOCK, 0xee), opened(V1000).subarray(h.BLOCK)])],
  ].map(([what, from]) => ({
    name: `repair on ${what}`,
    video: V1000,
    from,
    steps: [['repair', 'changed', opened(V1000)]],
    recoveries: REPAIRS,
  })),
  { name: 'repair on a locked WEE', video: V1000, from: locked(V1000), steps: [['repair', 'locked', opened(V1000)]], recoveries: REPAIRS },
  // Its flush fails after the write: reported, the start written.
  {
    name: 'repair whose flush fails, retried',
    video: V1000,
    from: threePieces(V1000),
    faults: 'fdatasync:1:EIO',
    steps: [['repair', 'EIO', opened(V1000)], ['repair', 'open', opened(V1000)]],
    recoveries: REPAIRS,
  },
];

// Runs a workload in a child under the interposer and the recorder, killed
// at SIGNER_KILL `kill` when given; resolves to how it ended, its answers,
// the recorder's log and the file it left (null: none).
async function runWorkload(workload, file, kill) {
  if (workload.from) fs.writeFileSync(file, workload.from);
  else fs.rmSync(file, { force: true });
  const log = `${file}.log`;
  fs.rmSync(log, { force: true });
  const env = {
    LD_PRELOAD: `${interposer.library}:${recorder.library}`,
    SIGNER_FAULT_PATH: file,
    SIGNER_RECORD_PATH: file,
    SIGNER_RECORD_LOG: log,
  };
  if (workload.faults) env.SIGNER_FAULT = workload.faults;
  if (kill) env.SIGNER_KILL = kill;
  const run = await h.runScript(
    `const file = ${JSON.stringify(file)};
    const answers = ${JSON.stringify(workload.steps.map(([op]) => op))}.map((op) => {
      try {
        const value = op === 'sign' ? signer.sign(file, ${ID_USER}, ${ID_VIDEO}, '') : signer[op](file);
        if (op === 'repair') return value.was;
        return value === file ? 'PATH' : value ?? null;
      } catch (error) {
        return error.code;
      }
    });
    process.stdout.write(JSON.stringify(answers));`,
    { env },
  );
  return {
    ...run,
    answers: run.status === 0 ? JSON.parse(run.stdout) : null,
    calls: parseLog(fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''),
    after: fs.existsSync(file) ? fs.readFileSync(file) : null,
  };
}

// The recorder's lines (see record.c), as { n, call, result, ... }.
function parseLog(text) {
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [n, call, ...rest] = line.split(' ');
      const [result] = rest.splice(-2).map(Number);
      const entry = { n: Number(n), call, result };
      if (call === 'open') entry.created = rest[0] === '1';
      if (call === 'pwrite' || call === 'write') Object.assign(entry, { offset: Number(rest[0]), bytes: Buffer.from(rest[1] === '-' ? '' : rest[1], 'hex') });
      if (call === 'ftruncate') entry.length = Number(rest[0]);
      return entry;
    });
}

// What the calls did to the file, in order: writes, cuts, flushes, a creation.
// Each also names its call: 'step 2 (resign), call 12 pwrite'.
function effectsOf(calls, workload) {
  const effects = [];
  let step = -1;
  for (const call of calls) {
    if (call.call === 'open') step += 1;
    const at = { n: call.n, where: `step ${step + 1} (${workload.steps[step]?.[0]}), call ${call.n} ${call.call}` };
    if (call.result < 0) continue;
    if ((call.call === 'pwrite' || call.call === 'write') && call.result > 0) effects.push({ ...at, kind: 'write', offset: call.offset, bytes: call.bytes });
    if (call.call === 'ftruncate') effects.push({ ...at, kind: 'cut', length: call.length });
    if (call.call === 'fdatasync' || call.call === 'fsync') effects.push({ ...at, kind: 'flush' });
    if (call.call === 'open' && call.created) effects.push({ ...at, kind: 'create' });
  }
  return effects;
}

// A file under the model: whether it exists, its length, and its bytes up
// to and past the length (a kept write whose new length was lost is unseen).
class FileState {
  constructor(bytes) {
    this.exists = bytes !== null;
    this.bytes = Buffer.from(bytes ?? []);
    this.length = this.bytes.length;
  }

  clone() {
    const copy = new FileState(null);
    Object.assign(copy, { exists: this.exists, bytes: Buffer.from(this.bytes), length: this.length });
    return copy;
  }

  // One effect, or one part of it: { kind: 'piece' | 'grow' | 'cut' | 'create' }.
  apply(item) {
    if (item.kind === 'create') this.exists = true;
    if (item.kind === 'piece') {
      const end = item.offset + item.bytes.length;
      if (end > this.bytes.length) this.bytes = Buffer.concat([this.bytes, Buffer.alloc(end - this.bytes.length)]);
      item.bytes.copy(this.bytes, item.offset);
    }
    if (item.kind === 'grow') this.length = Math.max(this.length, item.end);
    if (item.kind === 'cut') {
      this.length = item.length;
      this.bytes.fill(0, Math.min(item.length, this.bytes.length));
    }
  }

  // A whole effect, as the page cache takes it.
  take(effect) {
    if (effect.kind === 'write') {
      this.apply({ kind: 'piece', offset: effect.offset, bytes: effect.bytes });
      this.apply({ kind: 'grow', end: effect.offset + effect.bytes.length });
    } else if (effect.kind !== 'flush') {
      this.apply(effect);
    }
  }

  image() {
    if (!this.exists) return null;
    const image = Buffer.alloc(this.length);
    this.bytes.copy(image, 0, 0, Math.min(this.length, this.bytes.length));
    return image;
  }
}

// The file as the page cache holds it once the effects of calls 1..upTo are made.
function pageCache(from, effects, upTo) {
  const state = new FileState(from);
  for (const effect of effects) if (effect.n <= upTo) state.take(effect);
  return state.image();
}

// An unflushed effect split into what may be kept or lost on its own.
function itemsOf(effect, pageLength) {
  if (effect.kind !== 'write') {
    const what = effect.kind === 'cut' ? `cut to ${effect.length}` : 'creation';
    return [{ ...effect, label: `${effect.where}: ${what}` }];
  }
  const items = [];
  const end = effect.offset + effect.bytes.length;
  for (let start = effect.offset; start < end; start = (Math.floor(start / SECTOR) + 1) * SECTOR) {
    const stop = Math.min(end, (Math.floor(start / SECTOR) + 1) * SECTOR);
    const bytes = effect.bytes.subarray(start - effect.offset, stop - effect.offset);
    items.push({ kind: 'piece', offset: start, bytes, label: `${effect.where}: bytes ${start}..${stop - 1}` });
  }
  if (end > pageLength) items.push({ kind: 'grow', end, label: `${effect.where}: length ${end}` });
  return items;
}

// Every image a power failure could leave, once each, with the first
// combination of kept and lost effects that gives it.
function powerLossImages(from, effects) {
  const images = new Map();
  let durable = new FileState(from);
  const page = new FileState(from);
  let items = [];
  let since = 'before any flush';
  const enumerate = () => {
    for (let kept = 0; kept < 2 ** items.length; kept++) {
      const state = durable.clone();
      items.forEach((item, i) => kept & (2 ** i) && state.apply(item));
      const image = state.image();
      const key = image === null ? 'none' : image.toString('base64');
      if (!images.has(key)) {
        const keptItems = items.filter((_, i) => kept & (2 ** i)).map((item) => item.label);
        const lostItems = items.filter((_, i) => !(kept & (2 ** i))).map((item) => item.label);
        images.set(key, { image, how: `${since}; kept [${keptItems.join('; ')}]; lost [${lostItems.join('; ')}]` });
      }
    }
  };
  for (const effect of effects) {
    if (effect.kind === 'flush') {
      enumerate();
      durable = page.clone();
      items = [];
      since = `after the flush of ${effect.where}`;
    } else {
      items.push(...itemsOf(effect, page.length));
      page.take(effect);
    }
  }
  enumerate();
  return [...images.values()];
}

const RECOVERIES = [['unsign'], ['sign', 'unsign'], ['resign', 'unsign']];
const UNSTUCK = ['sign', 'resign', 'unsign'];

function callWriter(op, file) {
  try {
    if (op === 'sign') signer.sign(file, ID_USER, ID_VIDEO, '');
    else signer[op](file);
    return 'done';
  } catch (error) {
    return error.code;
  }
}

function describeStart(start) {
  if (h.scramble(start.subarray(0, h.BLOCK)).subarray(0, 3).equals(Buffer.from('Z0B'))) return 'a locked header';
  return `${start.subarray(0, 8).toString('hex')}...`;
}

// The check (see the top of this file): { had } when the image passes,
// `had` telling whether it is one of the caller's own states; { lost } with
// the reason when it does not.
function check(image, workload, file) {
  if (workload.video === null) return image === null ? { had: true } : { lost: 'a file was created' };
  if (image === null) return { lost: 'the file is gone' };
  const recoveries = workload.recoveries ?? [...RECOVERIES, UNSTUCK];
  const unstuck = recoveries[recoveries.length - 1];
  for (const recovery of recoveries) {
    fs.writeFileSync(file, image);
    const answers = recovery.map((op) => callWriter(op, file));
    const start = fs.readFileSync(file).subarray(0, workload.video.length);
    if (!start.equals(workload.video)) {
      return { lost: `${recovery.join(' then ')} (${answers.join(', ')}) leaves it starting with ${describeStart(start)}` };
    }
    if (recovery === unstuck && answers.some((answer) => answer !== 'done')) {
      return { lost: `stuck: ${recovery.join(' then ')} answers ${answers.join(', ')}` };
    }
  }
  const states = [workload.from, ...workload.steps.map(([, , after]) => after)];
  return { had: states.some((state) => state.equals(image)) };
}

// Runs `tasks` (functions returning promises), `width` at a time.
async function inPool(tasks, width) {
  const results = [];
  let next = 0;
  const runner = async () => {
    while (next < tasks.length) {
      const i = next++;
      results[i] = await tasks[i]();
    }
  };
  await Promise.all(Array.from({ length: width }, runner));
  return results;
}

// The model itself, on a trailer appended across a sector boundary and a
// start overwritten after it: without a flush between them every tear and
// order is there; with one, nothing of the second write lands without the first.
test('the power-loss model tears writes at sectors, reorders them, and keeps what was flushed', () => {
  const trailer = opened(V1000).subarray(1000);
  const start = locked(V1000).subarray(0, h.BLOCK);
  const append = { n: 1, where: 'append', kind: 'write', offset: 1000, bytes: trailer };
  const lock = { n: 3, where: 'lock', kind: 'write', offset: 0, bytes: start };
  const torn = Buffer.concat([V1000, trailer.subarray(0, 24), Buffer.alloc(72)]);
  const lockedStart = Buffer.concat([start, V1000.subarray(h.BLOCK)]);
  const images = (effects) => powerLossImages(V1000, effects).map(({ image }) => image.toString('hex'));

  const unflushed = images([append, lock]);
  for (const image of [V1000, opened(V1000), locked(V1000), torn, lockedStart]) assert.ok(unflushed.includes(image.toString('hex')));
  const flushed = images([append, { n: 2, where: 'flush', kind: 'flush' }, lock]);
  assert.ok(flushed.includes(torn.toString('hex')));
  assert.ok(!flushed.includes(lockedStart.toString('hex')), 'a write after the flush lands without the one before');
  assert.ok(flushed.includes(locked(V1000).toString('hex')));
});

// Appending the trailer in one write across a sector boundary, a power
// loss can keep the sector with the magic and lose the one with the saved
// start: a file no call can put right. Appended as sign does it there, the
// magic as zeros first, flushed, then the magic, every image can still be
// locked and opened; and so can every image of one write within a sector.
test('a trailer torn at a sector is stuck when appended whole across it, never within one sector or when its magic comes last', { skip: SKIP }, () => {
  const file = path.join(h.scratchDir(), 'torn');
  const workload = { video: V1000, from: V1000, steps: [['sign', 'PATH', opened(V1000)]] };
  const trailer = opened(V1000).subarray(1000);
  const append = (bytes, n) => ({ n, where: `write ${n}`, kind: 'write', offset: 1000, bytes });
  const flush = (n) => ({ n, where: `flush ${n}`, kind: 'flush' });
  const verdicts = (effects) => powerLossImages(V1000, effects).map(({ image }) => check(image, workload, file));

  const whole = verdicts([append(trailer, 1), flush(2)]);
  const stuck = Buffer.concat([V1000, trailer.subarray(0, 24), Buffer.alloc(72)]);
  assert.match(check(stuck, workload, file).lost ?? '', /^stuck/);
  assert.ok(whole.some((verdict) => verdict.lost), 'one write leaves a stuck image');

  const magic = { n: 3, where: 'magic', kind: 'write', offset: 1000, bytes: trailer.subarray(0, 3) };
  const twoSteps = verdicts([append(withoutMagic(V1000).subarray(1000), 1), flush(2), magic, flush(4)]);
  assert.deepEqual(twoSteps.filter((verdict) => verdict.lost), []);

  // Within one sector the same single write is kept or lost whole: never stuck.
  const within = { video: V600, from: V600, steps: [['sign', 'PATH', opened(V600)]] };
  const whole600 = powerLossImages(V600, [{ ...append(opened(V600).subarray(600), 1), offset: 600 }, flush(2)]);
  assert.deepEqual(whole600.map(({ image }) => check(image, within, file)).filter((verdict) => verdict.lost), []);
  assert.equal(whole600.length, 3, 'the file as it was, its length over zeros, or signed');
});

test('a power failure or a SIGKILL anywhere in sign, resign and unsign loses no video bytes', { skip: SKIP }, async (t) => {
  const dir = h.scratchDir();
  const width = Math.max(2, os.availableParallelism?.() ?? os.cpus().length);
  const recorded = await inPool(
    WORKLOADS.map((workload, w) => () => runWorkload(workload, path.join(dir, `w${w}`))),
    width,
  );
  const effects = recorded.map((run, w) => effectsOf(run.calls, WORKLOADS[w]));

  // Every kill point of every workload.
  const kills = [];
  recorded.forEach((run, w) => {
    for (const { n, call } of run.calls) {
      for (const when of ['before', 'after']) kills.push({ w, n, call, when, file: path.join(dir, `w${w}-${when}${n}`) });
    }
  });
  const killed = await inPool(
    kills.map((kill) => () => runWorkload(WORKLOADS[kill.w], kill.file, `${kill.n}:${kill.when}`)),
    width,
  );

  const checkFile = path.join(dir, 'check');
  const totals = { power: 0, powerKept: 0, powerHad: 0, kill: 0, killKept: 0, killHad: 0 };
  const verdicts = WORKLOADS.map((workload, w) => {
    const problems = [];
    const run = recorded[w];
    // The workload itself, uninterrupted: its answers and each call's result.
    if (run.status !== 0) problems.push(`the uninterrupted run failed: ${run.stderr}`);
    else assert.ok(run.calls.length > 0, `${workload.name}: the recorder logged nothing`);
    const expected = workload.steps.map(([, answer]) => answer);
    if (run.answers && JSON.stringify(run.answers) !== JSON.stringify(expected)) {
      problems.push(`answers ${JSON.stringify(run.answers)}, expected ${JSON.stringify(expected)}`);
    }
    const opens = run.calls.filter((call) => call.call === 'open').map((call) => call.n);
    workload.steps.forEach(([op, , intended], i) => {
      const after = pageCache(workload.from, effects[w], i + 1 < opens.length ? opens[i + 1] - 1 : Infinity);
      const same = after === null || intended === null ? after === intended : after.equals(intended);
      if (!same) problems.push(`step ${i + 1} (${op}) did not leave its intended result`);
    });

    const counts = { power: 0, powerKept: 0, powerHad: 0, kill: 0, killKept: 0, killHad: 0 };
    for (const { image, how } of powerLossImages(workload.from, effects[w])) {
      const verdict = check(image, workload, checkFile);
      counts.power += 1;
      if (verdict.lost) problems.push(`power loss, ${how}: ${verdict.lost}`);
      else counts.powerKept += 1;
      if (verdict.had) counts.powerHad += 1;
    }
    kills.forEach((kill, k) => {
      if (kill.w !== w) return;
      const where = `SIGKILL ${kill.when} call ${kill.n} (${kill.call})`;
      const { signal, after } = killed[k];
      counts.kill += 1;
      if (signal !== 'SIGKILL') problems.push(`${where}: the child was not killed`);
      const model = pageCache(workload.from, effects[w], kill.when === 'before' ? kill.n - 1 : kill.n);
      const same = after === null || model === null ? after === model : after.equals(model);
      if (!same) problems.push(`${where}: the file is not what the log says (the recorder missed an effect)`);
      const verdict = check(after, workload, checkFile);
      if (verdict.lost) problems.push(`${where}: ${verdict.lost}`);
      else counts.killKept += 1;
      if (verdict.had) counts.killHad += 1;
    });
    for (const key of Object.keys(totals)) totals[key] += counts[key];
    return { workload, counts, problems };
  });

  for (const { workload, counts, problems } of verdicts) {
    t.diagnostic(
      `${workload.name}: power loss ${counts.powerKept} of ${counts.power} images recoverable (${counts.powerHad} as the caller had it), ` +
        `SIGKILL ${counts.killKept} of ${counts.kill} (${counts.killHad})`,
    );
    for (const problem of problems) t.diagnostic(`  ${problem}`);
  }
  t.diagnostic(
    `power loss: ${totals.power} images, ${totals.powerKept} recoverable (${totals.powerHad} as the caller had it); ` +
      `SIGKILL: ${totals.kill} kill points, ${totals.killKept} recoverable (${totals.killHad} as the caller had it)`,
  );
  const failed = verdicts.filter(({ problems }) => problems.length > 0);
  assert.deepEqual(
    failed.map(({ workload, problems }) => `${workload.name}: ${problems.length} problems, the first: ${problems[0]}`),
    [],
  );
});

// Two writes of the start cut short in a row, as a write tears (a prefix of
// its new bytes over the old): an unsign cut short after k bytes, then the
// resign that redid it cut short after j, or the reverse. Where j < k the
// start is in three pieces, which resign and unsign refuse as changed.
// repair opens every such image: the file is then the open WEE, every byte
// of it, and repair tells the start it replaced. The two writes are the
// library's own, recorded.
test('every start left by two writes cut short in a row is put back by repair, no byte lost', { skip: SKIP }, async (t) => {
  const dir = h.scratchDir();
  const startWrite = async (name, from, op) => {
    const workload = { name, video: V1000, from, steps: [[op]] };
    const run = await runWorkload(workload, path.join(dir, op));
    const writes = effectsOf(run.calls, workload).filter((effect) => effect.kind === 'write');
    assert.equal(writes.length, 1, `${op} writes its start once`);
    assert.equal(writes[0].offset, 0);
    return writes[0].bytes;
  };
  const opening = await startWrite('unsign', locked(V1000), 'unsign');
  const locking = await startWrite('resign', opened(V1000), 'resign');
  const tear = (state, bytes, length) => state.apply({ kind: 'piece', offset: 0, bytes: bytes.subarray(0, length) });

  const file = path.join(dir, 'image');
  const found = { open: 0, locked: 0, changed: 0 };
  const problems = [];
  const orders = [
    { name: 'unsign then resign', from: locked(V1000), first: opening, second: locking },
    { name: 'resign then unsign', from: opened(V1000), first: locking, second: opening },
  ];
  for (const { name, from, first, second } of orders) {
    for (let k = 0; k <= h.BLOCK; k++) {
      for (let j = 0; j <= h.BLOCK; j++) {
        const state = new FileState(from);
        tear(state, first, k);
        tear(state, second, j);
        const image = state.image();
        fs.writeFileSync(file, image);
        const before = signer.inspect(file).state;
        found[before] += 1;
        const where = `${name}, cut after ${k} then ${j} bytes (${before})`;
        let answer;
        try {
          answer = signer.repair(file);
        } catch (error) {
          problems.push(`${where}: repair failed with ${error.code}`);
          continue;
        }
        const replaced = before === 'open' ? Buffer.alloc(0) : image.subarray(0, h.BLOCK);
        if (answer.was !== before || !answer.replaced.equals(replaced)) problems.push(`${where}: answered ${answer.was}, ${answer.replaced.toString('hex')}`);
        if (!fs.readFileSync(file).equals(opened(V1000))) problems.push(`${where}: not the open WEE afterwards`);
      }
    }
  }
  const images = 2 * (h.BLOCK + 1) ** 2;
  t.diagnostic(`${images} images: ${found.changed} changed (${((100 * found.changed) / images).toFixed(1)} %), ${found.locked} locked, ${found.open} open`);
  assert.ok(found.changed > 0, 'some images are starts that resign and unsign refuse');
  assert.deepEqual(problems, []);
});
