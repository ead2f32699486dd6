'use strict';
// What state a file is in: plain, open or locked, with its ids. isWee and
// getIds tell a WEE and its ids; open and locked differ only in bytes 0 to
// 47, which this reads itself and compares with the scrambled header block.

const fs = require('node:fs');

// The format's constants, as the addon was built with them.
function formatOf(signer) {
  const { magic, blockSize, idUserOffset, idVideoOffset, scramblerKey } = signer.format;
  const scramble = (block) => block.map((byte) => byte ^ scramblerKey);
  const headerBlock = ({ id_user, id_video }) => {
    const block = Buffer.alloc(blockSize);
    block.write(magic, 0, 'latin1');
    block.writeUInt32LE(id_user, idUserOffset);
    block.writeUInt32LE(id_video, idVideoOffset);
    return block;
  };
  return { magic: Buffer.from(magic, 'latin1'), blockSize, scramble, headerBlock };
}

// The first `length` bytes of the file, fewer if it is shorter.
function readStart(file, length) {
  const fd = fs.openSync(file, 'r');
  try {
    const start = Buffer.alloc(length);
    return start.subarray(0, fs.readSync(fd, start, 0, length, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// { state: 'plain' | 'open' | 'locked', id_user?, id_video?, lockedStart? }.
// lockedStart: a plain file whose start is a locked header (a locked WEE
// that something appended to; sign refuses it).
const formats = new WeakMap();

async function stateOf(signer, file) {
  if (!formats.has(signer)) formats.set(signer, formatOf(signer));
  const format = formats.get(signer);
  const wee = await signer.promises.isWee(file);
  const start = readStart(file, format.blockSize);
  if (!wee) {
    const lockedStart = start.length === format.blockSize && format.scramble(start).subarray(0, 3).equals(format.magic);
    return lockedStart ? { state: 'plain', lockedStart } : { state: 'plain' };
  }
  const ids = await signer.promises.getIds(file);
  // sign writes the header block as headerBlock renders it; resign scrambles it onto the start.
  const locked = start.equals(format.scramble(format.headerBlock(ids)));
  return { state: locked ? 'locked' : 'open', ...ids };
}

module.exports = { stateOf };
