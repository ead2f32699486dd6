'use strict';
// What a user would write without the addon: the five operations in plain
// JavaScript over fs's synchronous calls, with the same results and
// messages. The benchmark's baseline; not used by the package.

const fs = require('node:fs');
const os = require('node:os');
const { getSystemErrorMap } = require('node:util');

const BLOCK = 48;
const TRAILER = 96;
const MIN_LOCKABLE = TRAILER + BLOCK;
const MAGIC = Buffer.from('Z0B', 'latin1');

// The scrambler's key, learnt from a file that the addon signed, so that
// the baseline writes the same bytes without a copy of the key.
let key = null;
function learnKey(signer, scratchFile) {
  const start = Buffer.alloc(BLOCK, 0x11);
  fs.writeFileSync(scratchFile, start);
  signer.sign(scratchFile, 0, 0, '');
  key = fs.readFileSync(scratchFile)[TRAILER] ^ 0x11;
  fs.unlinkSync(scratchFile);
}

function scramble(block) {
  for (let i = 0; i < BLOCK; i++) block[i] ^= key;
  return block;
}

function osError(op, action, path, error) {
  const [, description] = getSystemErrorMap().get(error.errno) ?? [error.code, error.code];
  const text = description.charAt(0).toUpperCase() + description.slice(1);
  const failure = new TypeError(`KelvoSigner-->${op} >> ${action}${path} - ERROR: ${text}`);
  return Object.assign(failure, { code: error.code, errno: error.errno, syscall: error.syscall, path });
}

function refusal(op, path, text, code) {
  return Object.assign(new TypeError(`KelvoSigner-->${op} >> File: '${path}' ${text}`), { code });
}

// Opens and measures, as the addon does: regular files only.
function open(op, path, flags) {
  let fd;
  try {
    fd = fs.openSync(path, flags);
  } catch (error) {
    throw osError(op, "Can't open file: ", path, error);
  }
  const stats = fs.fstatSync(fd);
  if (!stats.isFile()) {
    fs.closeSync(fd);
    const code = stats.isDirectory() ? 'EISDIR' : 'EINVAL';
    throw osError(op, "Can't open file: ", path, { errno: -os.constants.errno[code], code, syscall: 'open' });
  }
  return { fd, size: stats.size };
}

function readAt(fd, length, position) {
  const bytes = Buffer.alloc(length);
  fs.readSync(fd, bytes, 0, length, position);
  return bytes;
}

function isWee(path) {
  const { fd, size } = open('isWee', path, 'r');
  try {
    return size >= TRAILER && readAt(fd, 3, size - TRAILER).equals(MAGIC);
  } finally {
    fs.closeSync(fd);
  }
}

function getIds(path) {
  const { fd, size } = open('getIds', path, 'r');
  try {
    if (size < TRAILER) throw refusal('getIds', path, 'is not a WEE.', 'ERR_NOT_WEE');
    const header = readAt(fd, BLOCK, size - TRAILER);
    return { id_user: header.readUInt32LE(3), id_video: header.readUInt32LE(7) };
  } finally {
    fs.closeSync(fd);
  }
}

function sign(path, idUser, idVideo) {
  const { fd, size } = open('sign', path, 'r+');
  try {
    if (size < BLOCK) throw refusal('sign', path, 'is too short for a WEE.', 'ERR_WEE_TOO_SHORT');
    if (size >= TRAILER && readAt(fd, 3, size - TRAILER).equals(MAGIC)) return undefined;
    const trailer = Buffer.alloc(TRAILER);
    MAGIC.copy(trailer, 0);
    trailer.writeUInt32LE(idUser, 3);
    trailer.writeUInt32LE(idVideo, 7);
    fs.readSync(fd, trailer, BLOCK, BLOCK, 0);
    scramble(trailer.subarray(BLOCK));
    // As the addon does it: within one 512-byte sector the whole trailer,
    // flushed, the length checked; across a boundary the trailer with its
    // magic as zeros, flushed, the length checked, then the magic, flushed.
    // (fs cannot append at the end as it is then: the trailer goes at `size`.)
    const oneStep = (size % 512) + TRAILER <= 512;
    if (!oneStep) trailer.fill(0, 0, 3);
    try {
      fs.writeSync(fd, trailer, 0, TRAILER, size);
      fs.fdatasyncSync(fd);
      if (fs.fstatSync(fd).size !== size + TRAILER) throw refusal('sign', path, 'grew while it was being signed.', 'ERR_WEE_GREW');
      if (!oneStep) {
        fs.writeSync(fd, MAGIC, 0, 3, size);
        fs.fdatasyncSync(fd);
      }
    } catch (error) {
      if (error.code === 'ERR_WEE_GREW') throw error;
      fs.ftruncateSync(fd, size);
      throw osError('sign', "Can't write file: ", path, error);
    }
    return path;
  } finally {
    fs.closeSync(fd);
  }
}

// resign (lock: the scrambled header becomes the start, once the file is
// flushed, and is flushed itself) and unsign (the saved start comes back), after checking that the
// start is the other one.
function overwriteStart(op, path, lock) {
  const { fd, size } = open(op, path, 'r+');
  try {
    const trailer = size >= TRAILER ? readAt(fd, TRAILER, size - TRAILER) : null;
    if (!trailer || !trailer.subarray(0, 3).equals(MAGIC)) throw refusal(op, path, 'is not a WEE.', 'ERR_NOT_WEE');
    if (size < MIN_LOCKABLE) throw refusal(op, path, 'is too short for a WEE.', 'ERR_WEE_TOO_SHORT');
    const start = readAt(fd, BLOCK, 0);
    const locked = scramble(trailer.subarray(0, BLOCK));
    const open = scramble(trailer.subarray(BLOCK));
    const [wanted, expected] = lock ? [locked, open] : [open, locked];
    if (start.equals(wanted)) return;
    if (!start.equals(expected)) throw refusal(op, path, 'has been changed since it was signed.', 'ERR_WEE_CHANGED');
    if (lock) fs.fdatasyncSync(fd);
    if (fs.fstatSync(fd).size !== size) throw refusal(op, path, 'grew before its start could be written.', 'ERR_WEE_GREW');
    fs.writeSync(fd, wanted, 0, BLOCK, 0);
    if (lock) fs.fdatasyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

const resign = (path) => overwriteStart('resign', path, true);
function unsign(path) {
  overwriteStart('unsign', path, false);
  return path;
}

module.exports = { learnKey, isWee, getIds, sign, resign, unsign };
