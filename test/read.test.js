'use strict';
// isWee and getIds on trailers written by hand, odd files and big files.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./helpers');

const { signer } = h;

// A plain file with `lead` written `fromEnd` bytes before its end.
function withLead(lead, size = 300, fromEnd = h.TRAILER) {
  const bytes = h.pattern(size);
  Buffer.from(lead, 'latin1').copy(bytes, size - fromEnd);
  return bytes;
}

test('isWee tells the magic at size - 96 and nothing else', () => {
  const dir = h.scratchDir();
  const content = h.pattern(1000, 3);
  const cases = [
    ['open WEE', h.signedByHand(content, 7, 9), true],
    ['locked WEE', h.lockedByHand(content, 7, 9), true],
    ['plain file', content, false],
    ['plain file that happens to carry the magic', withLead('Z0B'), true],
    ['"Z0" and a zero byte', withLead('Z0\0'), false],
    ['"Z", a zero byte, "B"', withLead('Z\0B'), false],
    ['lower case "z0B"', withLead('z0B'), false],
    ['magic one byte early', withLead('Z0B', 300, h.TRAILER + 1), false],
    ['magic one byte late', withLead('Z0B', 300, h.TRAILER - 1), false],
    ['WEE followed by 96 zero bytes', Buffer.concat([h.signedByHand(content, 7, 9), Buffer.alloc(96)]), false],
    ['96 bytes starting with the magic', withLead('Z0B', 96), true],
    ['96 bytes without it', h.pattern(96), false],
    ['95 bytes', h.pattern(95), false],
    ['empty', Buffer.alloc(0), false],
  ];
  for (const [name, bytes, expected] of cases) {
    // Windows allows no " in a file name.
    const file = h.writeFile(dir, h.isWindows ? name.replaceAll('"', "'") : name, bytes);
    assert.equal(signer.isWee(file), expected, name);
    assert.deepEqual(fs.readFileSync(file), bytes, `${name}: unchanged`);
  }
});

test('getIds reads both identifiers little-endian, unsigned, in a new object each time', () => {
  const dir = h.scratchDir();
  const content = h.pattern(500);
  for (const [idUser, idVideo] of [[7, 9], [0, 4294967295], [1, 258], [0x12345678, 0x80000000]]) {
    for (const bytes of [h.signedByHand(content, idUser, idVideo), h.lockedByHand(content, idUser, idVideo)]) {
      const file = h.writeFile(dir, 'wee', bytes);
      const ids = signer.getIds(file);
      assert.deepEqual(Object.keys(ids), ['id_user', 'id_video']);
      assert.deepEqual(ids, { id_user: idUser, id_video: idVideo });
      assert.notEqual(signer.getIds(file), ids);
      assert.deepEqual(fs.readFileSync(file), bytes);
    }
  }
});

test('getIds answers a plain file of 96 bytes or more from its bytes, and refuses a shorter one', () => {
  const dir = h.scratchDir();
  assert.deepEqual(signer.getIds(h.writeFile(dir, 'zeros', Buffer.alloc(96))), { id_user: 0, id_video: 0 });
  const plain = h.pattern(200);
  const expected = { id_user: plain.readUInt32LE(200 - 93), id_video: plain.readUInt32LE(200 - 89) };
  assert.deepEqual(signer.getIds(h.writeFile(dir, 'plain', plain)), expected);

  for (const size of [0, 1, 95]) {
    const file = h.writeFile(dir, `short${size}`, h.pattern(size));
    const error = h.thrown(() => signer.getIds(file));
    assert.ok(error instanceof TypeError);
    assert.equal(error.message, `KelvoSigner-->getIds >> File: '${file}' is not a WEE.`);
    assert.equal(error.code, 'ERR_NOT_WEE');
  }
});

test('a directory is refused by every function', () => {
  const dir = h.scratchDir();
  const { text, code } = h.DIRECTORY_ERROR;
  for (const name of ['isWee', 'getIds', 'resign', 'unsign']) {
    const error = h.thrown(() => signer[name](dir));
    assert.equal(error.message, `KelvoSigner-->${name} >> Can't open file: ${dir} - ERROR: ${text}`);
    assert.equal(error.code, code);
  }
  const error = h.thrown(() => signer.sign(dir, 1, 2, ''));
  assert.equal(error.message, `KelvoSigner-->sign >> Can't open file: ${dir} - ERROR: ${text}`);
});

test('FIFOs and devices are refused without blocking', { skip: h.isWindows && 'no FIFOs' }, () => {
  const dir = h.scratchDir();
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  for (const name of ['isWee', 'getIds', 'resign', 'unsign']) {
    for (const special of [fifo, '/dev/null']) {
      const error = h.thrown(() => signer[name](special));
      assert.equal(error.message, `KelvoSigner-->${name} >> Can't open file: ${special} - ERROR: Invalid argument`);
      assert.equal(error.code, 'EINVAL');
    }
  }
  assert.equal(h.thrown(() => signer.sign(fifo, 1, 2, '')).code, 'EINVAL');
});

test('read-only files are read', { skip: h.UNPRIVILEGED_SKIP }, () => {
  const dir = h.scratchDir();
  const readOnly = h.writeFile(dir, 'read-only', h.signedByHand(h.pattern(400), 5, 6));
  fs.chmodSync(readOnly, 0o444);
  const answers = h.runChild(
    `const r = ${JSON.stringify(readOnly)};
     return [attempt(() => signer.isWee(r)), attempt(() => signer.getIds(r))];`,
    { unprivileged: true },
  );
  assert.deepEqual(answers, [{ value: true }, { value: { id_user: 5, id_video: 6 } }]);
});

test('unreadable files are refused with the OS text', { skip: (h.isWindows && 'no unreadable mode') || h.UNPRIVILEGED_SKIP }, () => {
  const dir = h.scratchDir();
  const unreadable = h.writeFile(dir, 'unreadable', h.signedByHand(h.pattern(400), 5, 6));
  fs.chmodSync(unreadable, 0o000);
  const answers = h.runChild(
    `const u = ${JSON.stringify(unreadable)};
     return [attempt(() => signer.isWee(u)), attempt(() => signer.getIds(u))];`,
    { unprivileged: true },
  );
  assert.deepEqual(answers, [
    { message: `KelvoSigner-->isWee >> Can't open file: ${unreadable} - ERROR: Permission denied`, code: 'EACCES' },
    { message: `KelvoSigner-->getIds >> Can't open file: ${unreadable} - ERROR: Permission denied`, code: 'EACCES' },
  ]);
});

// sysfs files claim 4096 bytes but end early: the read at size - 96 finds
// nothing, which must be an error, not an answer made from stale bytes.
const SHORT_READ = '/sys/devices/system/cpu/online';
test('a read that comes back short is reported, not answered', { skip: !fs.existsSync(SHORT_READ) && 'no sysfs' }, () => {
  for (const name of ['isWee', 'getIds']) {
    const error = h.thrown(() => signer[name](SHORT_READ));
    assert.equal(error.message, `KelvoSigner-->${name} >> Can't read file: ${SHORT_READ} - ERROR: Input/output error`);
    assert.equal(error.code, 'EIO');
    assert.equal(error.syscall, 'read');
  }
});

test('paths outside ASCII open as they are', () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, "vidéo 日本 l'été 🎬.mp4", h.signedByHand(h.pattern(300), 11, 12));
  assert.equal(signer.isWee(file), true);
  assert.deepEqual(signer.getIds(file), { id_user: 11, id_video: 12 });
});

test('a sparse file over 4 GiB is read at 64-bit offsets', { skip: h.SKIP_HUGE }, () => {
  const dir = h.scratchDir();
  const size = 5 * h.GiB + 123;
  const trailer = h.signedByHand(Buffer.alloc(h.BLOCK), 4294967295, 77).subarray(h.BLOCK);
  const file = h.sparseFile(dir, 'big', size, [[size - h.TRAILER, trailer]]);
  assert.equal(signer.isWee(file), true);
  assert.deepEqual(signer.getIds(file), { id_user: 4294967295, id_video: 77 });
  // The same trailer 4 GiB lower is not at size - 96 and must not be seen.
  const wrapped = h.sparseFile(dir, 'wrapped', size, [[size - 4 * h.GiB - h.TRAILER, trailer]]);
  assert.equal(signer.isWee(wrapped), false);
});
