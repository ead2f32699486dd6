'use strict';
// sign, resign and unsign on real files: the bytes they write, the files
// they refuse, and what a failed write leaves behind.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');

const { signer, assertRaises } = h;

test('sign appends the header block and the scrambled start, and nothing else', () => {
  const dir = h.scratchDir();
  for (const size of [48, 95, 96, 1000]) {
    const content = h.pattern(size, 9);
    const file = h.writeFile(dir, `plain${size}`, content);
    assert.equal(signer.sign(file, 1, 258, 'the text is not stored'), file);
    const signed = fs.readFileSync(file);
    assert.deepEqual(signed, h.signedByHand(content, 1, 258), `size ${size}`);
    // The bytes the format names, spelled out once.
    const trailer = signed.subarray(size);
    assert.equal(trailer.subarray(0, 11).toString('hex'), '5a3042' + '01000000' + '02010000');
    assert.deepEqual(trailer.subarray(11, 48), Buffer.alloc(37));
    assert.deepEqual(h.scramble(trailer.subarray(48)), content.subarray(0, 48));
    assert.equal(signer.isWee(file), true);
  }
  const extremes = h.writeFile(dir, 'extremes', h.pattern(200));
  signer.sign(extremes, 0, 4294967295, '');
  assert.equal(h.readRange(extremes, 200 + 3, 8).toString('hex'), '00000000ffffffff');
  assert.deepEqual(signer.getIds(extremes), { id_user: 0, id_video: 4294967295 });
});

test('sign leaves a WEE, open or locked, or a file that happens to carry the magic, unchanged', () => {
  const dir = h.scratchDir();
  const lookalike = h.pattern(300);
  Buffer.from('Z0B').copy(lookalike, 300 - 96);
  const files = [
    h.signedByHand(h.pattern(500), 7, 9),
    h.lockedByHand(h.pattern(500), 7, 9),
    h.signedByHand(Buffer.from('Z0B'.padEnd(48, '!')), 7, 9), // 96 bytes whose own start is the magic
    lookalike,
  ];
  for (const [i, bytes] of files.entries()) {
    const file = h.writeFile(dir, `wee${i}`, bytes);
    assert.equal(signer.sign(file, 1, 2, ''), undefined);
    assert.deepEqual(fs.readFileSync(file), bytes);
  }
  const plain96 = h.writeFile(dir, 'plain96', h.pattern(96));
  signer.sign(plain96, 1, 2, '');
  assert.equal(fs.statSync(plain96).size, 192);
});

test('sign refuses a file too short to save 48 bytes, and creates none', { skip: h.isWine && 'Wine makes no symlinks' }, () => {
  const dir = h.scratchDir();
  for (const size of [0, 1, 47]) {
    const file = h.writeFile(dir, `short${size}`, h.pattern(size));
    assertRaises(() => signer.sign(file, 1, 2, ''), `KelvoSigner-->sign >> File: '${file}' is too short for a WEE.`, 'ERR_WEE_TOO_SHORT');
    assert.deepEqual(fs.readFileSync(file), h.pattern(size));
  }
  // A missing file, one in a missing folder, and the target of a dangling link.
  const target = path.join(dir, 'target');
  const dangling = path.join(dir, 'dangling');
  fs.symlinkSync(target, dangling);
  for (const missing of [path.join(dir, 'missing'), path.join(dir, 'no-such-dir', 'file'), dangling]) {
    const error = h.thrown(() => signer.sign(missing, 1, 2, ''));
    assert.equal(error.message, `KelvoSigner-->sign >> Can't open file: ${missing} - ERROR: No such file or directory`);
    assert.deepEqual([error.code, error.syscall, error.path], ['ENOENT', 'open', missing]);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['dangling', 'short0', 'short1', 'short47']);
});

test('resign locks, unsign opens, and both are idempotent', () => {
  const dir = h.scratchDir();
  const content = h.pattern(1000, 77);
  const file = h.writeFile(dir, 'video', content);
  signer.sign(file, 7, 9, '');
  const open = fs.readFileSync(file);

  assert.equal(signer.resign(file), undefined);
  const locked = fs.readFileSync(file);
  assert.deepEqual(locked, h.lockedByHand(content, 7, 9));
  assert.deepEqual(locked.subarray(0, 48), h.scramble(locked.subarray(1000, 1048)));
  signer.resign(file);
  assert.deepEqual(fs.readFileSync(file), locked, 'locking a locked file changes nothing');
  assert.equal(signer.sign(file, 1, 1, ''), undefined);
  assert.equal(signer.isWee(file), true);
  assert.deepEqual(signer.getIds(file), { id_user: 7, id_video: 9 });

  assert.equal(signer.unsign(file), file);
  assert.deepEqual(fs.readFileSync(file), open, 'the first 48 bytes are back; the trailer stays');
  signer.unsign(file);
  assert.deepEqual(fs.readFileSync(file), open, 'opening an open file changes nothing');
  assert.deepEqual(signer.getIds(file), { id_user: 7, id_video: 9 });

  signer.resign(file);
  assert.deepEqual(fs.readFileSync(file), locked, 'locks again with the same bytes');
  // A WEE keeps its state when it is moved.
  const moved = path.join(dir, 'moved élan');
  fs.renameSync(file, moved);
  assert.equal(signer.unsign(moved), moved);
  assert.deepEqual(fs.readFileSync(moved), open);
});

test('resign and unsign refuse files without a trailer, or whose trailer overlaps the start', () => {
  const dir = h.scratchDir();
  const lead = (text, size = 300) => {
    const bytes = h.pattern(size);
    Buffer.from(text, 'latin1').copy(bytes, size - 96);
    return bytes;
  };
  const cases = [
    ['plain', h.pattern(300), 'is not a WEE.', 'ERR_NOT_WEE'],
    ['Z0 and a zero', lead('Z0\0'), 'is not a WEE.', 'ERR_NOT_WEE'],
    ['Z, a zero, B', lead('Z\0B'), 'is not a WEE.', 'ERR_NOT_WEE'],
    ['trailer then zeros', Buffer.concat([h.signedByHand(h.pattern(300), 1, 2), Buffer.alloc(96)]), 'is not a WEE.', 'ERR_NOT_WEE'],
    ['95 bytes', h.pattern(95), 'is not a WEE.', 'ERR_NOT_WEE'],
    ['empty', Buffer.alloc(0), 'is not a WEE.', 'ERR_NOT_WEE'],
    ['96-byte WEE', lead('Z0B', 96), 'is too short for a WEE.', 'ERR_WEE_TOO_SHORT'],
    ['143-byte WEE', lead('Z0B', 143), 'is too short for a WEE.', 'ERR_WEE_TOO_SHORT'],
  ];
  for (const name of ['resign', 'unsign']) {
    for (const [label, bytes, text, code] of cases) {
      const file = h.writeFile(dir, `${label} ${name}`, bytes);
      assertRaises(() => signer[name](file), `KelvoSigner-->${name} >> File: '${file}' ${text}`, code);
      assert.deepEqual(fs.readFileSync(file), bytes, `${name} ${label}: unchanged`);
    }
  }
  // 144 bytes is the shortest WEE whose trailer lies after bytes 0..47.
  const shortest = h.writeFile(dir, 'shortest', h.pattern(48, 1));
  signer.sign(shortest, 3, 4, '');
  signer.resign(shortest);
  assert.equal(signer.unsign(shortest), shortest);
  assert.deepEqual(fs.readFileSync(shortest), h.signedByHand(h.pattern(48, 1), 3, 4));
});

test('a read-only file: sign answers a WEE as one, the writers refuse the rest with the OS text', { skip: h.UNPRIVILEGED_SKIP }, () => {
  const dir = h.scratchDir();
  const plain = h.writeFile(dir, 'plain', h.pattern(300));
  const wee = h.writeFile(dir, 'wee', h.signedByHand(h.pattern(300), 1, 2));
  fs.chmodSync(plain, 0o444);
  fs.chmodSync(wee, 0o444);
  const answers = h.runChild(
    `const p = ${JSON.stringify(plain)}, w = ${JSON.stringify(wee)};
     return [attempt(() => signer.sign(p, 1, 2, '')), attempt(() => signer.sign(w, 3, 4, '')),
             attempt(() => signer.resign(w)), attempt(() => signer.unsign(w)), attempt(() => signer.getIds(w))];`,
    { unprivileged: true },
  );
  assert.deepEqual(answers, [
    { message: `KelvoSigner-->sign >> Can't open file: ${plain} - ERROR: Permission denied`, code: 'EACCES' },
    { value: null }, // already a WEE: nothing to write, so nothing to refuse
    { message: `KelvoSigner-->resign >> Can't open file: ${wee} - ERROR: Permission denied`, code: 'EACCES' },
    { message: `KelvoSigner-->unsign >> Can't open file: ${wee} - ERROR: Permission denied`, code: 'EACCES' },
    { value: { id_user: 1, id_video: 2 } },
  ]);
  assert.deepEqual(fs.readFileSync(plain), h.pattern(300));
  assert.deepEqual(fs.readFileSync(wee), h.signedByHand(h.pattern(300), 1, 2));
});

// A read-only mount refuses root too (EROFS), where permission bits do not.
function readOnlyMount(dir) {
  if (process.platform !== 'linux' || !h.isRoot) return { skip: 'needs Linux and root to mount' };
  const mounted = path.join(dir, 'ro');
  fs.mkdirSync(mounted);
  const bind = spawnSync('mount', ['--bind', dir, mounted]);
  if (bind.status !== 0) return { skip: `mount --bind refused here: ${String(bind.stderr).trim()}` };
  const remount = spawnSync('mount', ['-o', 'remount,ro,bind', mounted]);
  const unmount = () => spawnSync('umount', [mounted]);
  if (remount.status !== 0) {
    unmount();
    return { skip: `a read-only remount refused here: ${String(remount.stderr).trim()}` };
  }
  return { mounted, unmount };
}

test('on a read-only mount, sign answers a WEE and refuses a plain file with EROFS', (t) => {
  const dir = h.scratchDir();
  h.writeFile(dir, 'wee', h.signedByHand(h.pattern(300), 1, 2));
  h.writeFile(dir, 'plain', h.pattern(300));
  const mount = readOnlyMount(dir);
  if (mount.skip) return t.skip(mount.skip);
  try {
    const [wee, plain] = ['wee', 'plain'].map((name) => path.join(mount.mounted, name));
    assert.equal(signer.sign(wee, 3, 4, ''), undefined);
    const error = h.thrown(() => signer.sign(plain, 3, 4, ''));
    assert.equal(error.message, `KelvoSigner-->sign >> Can't open file: ${plain} - ERROR: Read-only file system`);
    assert.equal(error.code, 'EROFS');
    assert.equal(h.thrown(() => signer.resign(wee)).code, 'EROFS');
  } finally {
    mount.unmount();
  }
});

test('resign and unsign check the start they would overwrite, and write nothing when it is not theirs to', () => {
  const dir = h.scratchDir();
  const content = h.pattern(600, 21);
  const open = h.signedByHand(content, 7, 9);
  const locked = h.lockedByHand(content, 7, 9);
  const edited = Buffer.from(open);
  Buffer.from('a new start that a tag editor wrote over the old').copy(edited, 0);
  // A crash during sign may keep the header block but not all of the saved start.
  const torn = Buffer.from(open);
  torn.fill(0, 600 + 48 + 24);
  // A lock whose write stopped after 20 bytes: some of each block.
  const halfLocked = Buffer.concat([locked.subarray(0, 20), open.subarray(20)]);
  const changed = (op, file) => [`KelvoSigner-->${op} >> File: '${file}' has been changed since it was signed.`, 'ERR_WEE_CHANGED'];
  const cases = [
    // [label, bytes, operation, answer or error, bytes after]
    ['open, resign', open, 'resign', undefined, locked],
    ['locked, unsign', locked, 'unsign', 'PATH', open],
    ['locked, resign: already locked', locked, 'resign', undefined, locked],
    ['open, unsign: already open', open, 'unsign', 'PATH', open],
    ['start rewritten, resign', edited, 'resign', changed, edited],
    ['start rewritten, unsign', edited, 'unsign', changed, edited],
    ['saved start torn, resign', torn, 'resign', changed, torn],
    ['saved start torn, unsign', torn, 'unsign', changed, torn],
    ['lock cut short, unsign', halfLocked, 'unsign', 'PATH', open],
    ['lock cut short, resign', halfLocked, 'resign', undefined, locked],
  ];
  const past = new Date('2020-01-01T00:00:00Z');
  for (const [label, bytes, op, answer, after] of cases) {
    const file = h.writeFile(dir, label, bytes);
    fs.utimesSync(file, past, past);
    if (typeof answer === 'function') {
      assertRaises(() => signer[op](file), ...answer(op, file));
    } else {
      assert.equal(signer[op](file), answer === 'PATH' ? file : answer, label);
    }
    assert.deepEqual(fs.readFileSync(file), after, `${label}: bytes`);
    // Nothing written where nothing changes: not even the same bytes again.
    if (after === bytes) assert.equal(fs.statSync(file).mtime.getTime(), past.getTime(), `${label}: not written`);
  }
});

// prlimit's size limit makes a write fail with EFBIG only where SIGXFSZ is
// ignored, as Node and Bun ignore it; Deno leaves it to kill the process.
function ignoresSigxfsz() {
  const ignored = /^SigIgn:\s*([0-9a-f]+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return ignored !== null && ((BigInt(`0x${ignored[1]}`) >> BigInt(os.constants.signals.SIGXFSZ - 1)) & 1n) === 1n;
}
const FSIZE_SKIP = h.PRLIMIT_SKIP
  || (!ignoresSigxfsz() && 'the host does not ignore SIGXFSZ: a write past the size limit kills it instead of failing with EFBIG');

test('an append cut short leaves the file exactly as it was and raises the write error', { skip: FSIZE_SKIP }, () => {
  const dir = h.scratchDir();
  const content = h.pattern(1000, 5);
  // A limit inside the trailer (a part-way write) and one at the old end.
  for (const limit of [1000 + 50, 1000]) {
    const file = h.writeFile(dir, `limited${limit}`, content);
    const answer = h.runChild(`return attempt(() => signer.sign(${JSON.stringify(file)}, 1, 2, ''));`, {
      prlimit: [`--fsize=${limit}`],
    });
    assert.deepEqual(answer, { message: `KelvoSigner-->sign >> Can't write file: ${file} - ERROR: File too large`, code: 'EFBIG' });
    assert.deepEqual(fs.readFileSync(file), content);
  }
});

test('a sparse file over 4 GiB is signed, locked and opened at the right offsets', { skip: h.SKIP_HUGE }, () => {
  const dir = h.scratchDir();
  const size = 4 * h.GiB + 1001;
  const head = h.pattern(48, 200);
  const file = h.sparseFile(dir, 'big', size, [[0, head]]);
  assert.equal(signer.sign(file, 123, 456, ''), file);
  assert.equal(fs.statSync(file).size, size + 96);
  const trailer = h.readRange(file, size, 96);
  assert.deepEqual(trailer.subarray(0, 48), h.headerBlock(123, 456));
  assert.deepEqual(h.scramble(trailer.subarray(48)), head);
  signer.resign(file);
  assert.deepEqual(h.readRange(file, 0, 48), h.scramble(h.headerBlock(123, 456)));
  signer.unsign(file);
  assert.deepEqual(h.readRange(file, 0, 48), head);
  assert.deepEqual(signer.getIds(file), { id_user: 123, id_video: 456 });
});

test('no call leaves a descriptor open, on any path', { skip: !h.DESCRIPTORS_DIR && 'no descriptor list' }, () => {
  const dir = h.scratchDir();
  const wee = h.writeFile(dir, 'wee', h.signedByHand(h.pattern(300), 1, 2));
  const plain = h.writeFile(dir, 'plain', h.pattern(300));
  const tiny = h.writeFile(dir, 'tiny', h.pattern(10));
  const overlap = h.writeFile(dir, 'overlap', h.signedByHand(h.pattern(48), 1, 2).subarray(1));
  const missing = path.join(dir, 'missing');
  const calls = [
    () => signer.isWee(wee), () => signer.isWee(plain), () => signer.isWee(missing), () => signer.isWee(dir),
    () => signer.getIds(wee), () => signer.getIds(tiny), () => signer.getIds(missing),
    () => signer.sign(wee, 1, 2, ''), () => signer.sign(tiny, 1, 2, ''), () => signer.sign(dir, 1, 2, ''),
    () => signer.resign(wee), () => signer.resign(plain), () => signer.resign(overlap), () => signer.resign(missing),
    () => signer.unsign(wee), () => signer.unsign(plain), () => signer.unsign(tiny), () => signer.unsign(dir),
    () => signer.isWee(`${wee}\0`), () => signer.sign(wee, -1, 2, ''),
    () => {
      const fresh = h.writeFile(dir, 'fresh', h.pattern(100));
      signer.sign(fresh, 1, 2, '');
    },
  ];
  const before = h.openDescriptors();
  for (let round = 0; round < 200; round++) {
    for (const call of calls) {
      try {
        call();
      } catch {
        // every failure path is part of the loop
      }
    }
  }
  assert.equal(h.openDescriptors(), before);
});
