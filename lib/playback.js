'use strict';
// Playing a file without unlocking it: a Readable of the original video's
// bytes (createReadStream) and an HTTP answer with byte ranges (respond).
//
// view() gives the original's length and its true first 48 bytes; bytes 48
// and on are read from the file as it lies on disk. This library's writers
// only ever write bytes 0..47 of a WEE or append to a plain file, so what a
// stream reads from 48 on stays the original's whatever they do meanwhile;
// a file that shrinks under a stream fails it (EIO) rather than give other
// bytes.

const fs = require('node:fs');
const path = require('node:path');
const { Readable } = require('node:stream');
const util = require('node:util');

const BLOCK = 48;
const DEFAULT_HIGH_WATER_MARK = 64 * 1024;
// The most one read asks for, whatever highWaterMark says: fs.read throws
// at 2 GiB (which would leave the stream waiting on a read never made), and
// the first read's buffer is taken before the length is known. Readable
// asks again for the rest.
const MAX_READ = 16 * 1024 * 1024;
// Non-blocking, so that opening a FIFO returns at once (view refuses it)
// rather than hold a thread until a writer comes. No such flag on Windows.
const OPEN_FLAGS = fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0);

const PREFIX = 'KelvoSigner-->';
const WRONG_PATH = 'Wrong arguments: first argument must be a string which define path of file.';

// Content-Type by extension; anything else is application/octet-stream.
const CONTENT_TYPES = {
  mp4: 'video/mp4',
  m4v: 'video/x-m4v',
  m4a: 'audio/mp4',
  mov: 'video/quicktime',
  mkv: 'video/x-matroska',
  webm: 'video/webm',
  avi: 'video/x-msvideo',
  ts: 'video/mp2t',
  flv: 'video/x-flv',
  mp3: 'audio/mpeg',
};

function contentType(file) {
  const extension = path.extname(file).slice(1).toLowerCase();
  return Object.hasOwn(CONTENT_TYPES, extension) ? CONTENT_TYPES[extension] : 'application/octet-stream';
}

// Errors as the addon makes them: a TypeError whose fields are own data
// properties, defined before anybody sees it.
function signerError(name, text, fields) {
  const error = new TypeError(`${PREFIX}${name} >> ${text}`);
  const descriptors = {};
  for (const [key, value] of Object.entries(fields)) {
    descriptors[key] = { value, writable: true, enumerable: true, configurable: true };
  }
  return Object.defineProperties(error, descriptors);
}

function wrongArguments(name, text, code) {
  return signerError(name, text, { code });
}

// The entry checks every function of the module makes, in the addon's
// words: a path is a string primitive without a NUL.
function checkPath(name, args) {
  if (args.length < 1) throw wrongArguments(name, 'Wrong number of arguments', 'ERR_MISSING_ARGS');
  if (typeof args[0] !== 'string') throw wrongArguments(name, WRONG_PATH, 'ERR_INVALID_ARG_TYPE');
  if (args[0].includes('\0')) {
    throw wrongArguments(name, 'Wrong arguments: path must not contain null bytes.', 'ERR_INVALID_ARG_VALUE');
  }
  return args[0];
}

// The system's names and texts by errno, as fs errors carry them; a host
// without the map (some runtimes) gives none.
const SYSTEM_ERRORS = typeof util.getSystemErrorMap === 'function' ? util.getSystemErrorMap() : new Map();
// `code`'s errno on this host, or `fallback` (Linux's) where the map is missing.
const errnoOf = (code, fallback) => [...SYSTEM_ERRORS].find(([, [name]]) => name === code)?.[0] ?? fallback;

// A failed open or read of the file, with the system's fields as fs gives
// them, in the words the addon uses for each.
function fileError(name, file, { errno, code, syscall, message }) {
  const text = SYSTEM_ERRORS.get(errno)?.[1] ?? message;
  const failed = syscall === 'open' ? "Can't open file: " : "Can't read file: ";
  return signerError(name, `${failed}${file} - ERROR: ${text}`, { code, errno, syscall, path: file });
}

// The file held fewer bytes than the view promised: it shrank after view()
// (another program cut it), and what is left is not the original. EIO, as
// the addon reports a read that meets the end early.
function shrankError(name, file) {
  return fileError(name, file, { errno: errnoOf('EIO', -5), code: 'EIO', syscall: 'read', message: 'i/o error' });
}

const isOffset = (value) => Number.isSafeInteger(value) && value >= 0;

// fs.createReadStream's options, checked as it checks them: start and end
// inclusive, end at least start.
function streamOptions(name, options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') {
    throw wrongArguments(name, 'Wrong arguments: options must be an object.', 'ERR_INVALID_ARG_TYPE');
  }
  const { start = 0, end = Infinity, highWaterMark = DEFAULT_HIGH_WATER_MARK } = options;
  if (!isOffset(start) || !(end === Infinity || isOffset(end)) || end < start) {
    throw wrongArguments(
      name,
      'Wrong arguments: start and end must be integers from 0, and end no less than start.',
      'ERR_INVALID_ARG_VALUE',
    );
  }
  if (!Number.isSafeInteger(highWaterMark) || highWaterMark < 1) {
    throw wrongArguments(name, 'Wrong arguments: highWaterMark must be a positive integer.', 'ERR_INVALID_ARG_VALUE');
  }
  return { start, end, highWaterMark };
}

// How many times a file is opened and viewed again when another file has
// taken its place in between, before giving up.
const REPLACED_TRIES = 5;

const openFile = (file) =>
  new Promise((resolve, reject) => fs.open(file, OPEN_FLAGS, (error, fd) => (error ? reject(error) : resolve(fd))));

// dev and inode (the volume and file index on Windows); null where there is none (the path gone).
function identity(stats) {
  return stats ? `${stats.dev}:${stats.ino}` : null;
}

// The view of `fd`'s file, taken by its path after `fd` was opened; null
// when the path names another file by then. The view opens the file a
// second time, so a file put in its place meanwhile (a download renamed
// over it) would have its start and length served with the other's bytes.
// The path still naming the descriptor's file after the view means the
// view saw it too. The stats come from the cache of a file just opened
// twice, so they are taken on this thread rather than wait a pool trip.
async function viewOf(addon, file, fd) {
  const view = await addon.promises.view(file);
  try {
    const own = identity(fs.fstatSync(fd, { bigint: true }));
    return own === identity(fs.statSync(file, { bigint: true, throwIfNoEntry: false })) ? view : null;
  } catch {
    return null;
  }
}

// A failed open: the view's failure where it has one, since it says more
// (ERR_WEE_CHANGED, ...), else the open's.
async function openFailure(addon, name, file, error) {
  await addon.promises.view(file);
  return fileError(name, file, error);
}

// `file` open, and its view: { fd, view }, tried again while other files
// take its place (`tried`: how many tries were made already).
async function openViewed(addon, name, file, tried = 0) {
  for (let tries = tried + 1; ; tries++) {
    const fd = await openFile(file).catch(async (error) => {
      throw await openFailure(addon, name, file, error);
    });
    const view = await viewOf(addon, file, fd).catch((error) => {
      fs.close(fd, () => {});
      throw error;
    });
    if (view) return { fd, view };
    fs.close(fd, () => {});
    if (tries === REPLACED_TRIES) {
      throw fileError(name, file, { errno: errnoOf('EAGAIN', -11), code: 'EAGAIN', syscall: 'open', message: 'resource temporarily unavailable' });
    }
  }
}

// The original video of `file`, bytes start..end (end inclusive, clipped
// to its length), from `viewed` (openViewed's answer, or null to take one).
class ViewStream extends Readable {
  constructor(addon, name, file, { start, end, highWaterMark }, viewed) {
    super({ highWaterMark });
    this.addon = addon;
    this.name = name;
    this.path = file;
    this.end = end;
    this.position = start;
    this.fd = null;
    this.view = null;
    this.limit = start;
    this.viewing = null; // the view on its way, while the first read is made
    if (viewed) this.take(viewed);
  }

  take({ fd, view }) {
    this.fd = fd;
    this.view = view;
    this.limit = Math.min(this.end + 1, view.size);
  }

  _construct(callback) {
    if (this.view) return callback();
    openFile(this.path).then(
      (fd) => {
        this.fd = fd;
        this.viewing = viewOf(this.addon, this.path, fd).then(
          (view) => ({ view }),
          (error) => ({ error }),
        );
        callback();
      },
      (error) => openFailure(this.addon, this.name, this.path, error).then(callback, callback),
    );
  }

  _read(asked) {
    const wanted = Math.min(asked, MAX_READ);
    if (this.view) {
      this.readOn(wanted);
      return;
    }
    // The first read is made at once, from byte 48 on, and cut to what the
    // view says once both are in.
    const position = this.position;
    const chunk = Buffer.allocUnsafe(wanted);
    const skipped = Math.max(0, Math.min(BLOCK - position, wanted)); // bytes 0..47: the view's
    let taken;
    let read = { bytesRead: 0 };
    let waiting = skipped === wanted ? 1 : 2;
    const both = () => {
      if (--waiting > 0) return;
      if (taken.error) return this.destroy(taken.error);
      if (!taken.view) return this.viewAgain(wanted);
      this.take({ fd: this.fd, view: taken.view });
      const length = Math.min(wanted, this.limit - position);
      if (length <= 0) return this.push(null);
      this.finishRead(chunk, length, read.error, read.bytesRead);
    };
    this.viewing.then((answer) => {
      taken = answer;
      both();
    });
    if (waiting === 2) {
      this.readAt(chunk, skipped, wanted - skipped, position + skipped, (error, bytesRead) => {
        read = { error, bytesRead };
        both();
      });
    }
  }

  // Another file took the path's place after the open: nothing is given of
  // either until the file there is open and viewed as one.
  viewAgain(wanted) {
    const replaced = this.fd;
    this.fd = null;
    fs.close(replaced, () => {});
    openViewed(this.addon, this.name, this.path, 1).then(
      (viewed) => {
        if (this.destroyed) return fs.close(viewed.fd, () => {});
        this.take(viewed);
        this.readOn(wanted);
      },
      (error) => this.destroy(error),
    );
  }

  readOn(wanted) {
    const length = Math.min(wanted, this.limit - this.position);
    if (length <= 0) {
      this.push(null);
      return;
    }
    const chunk = Buffer.allocUnsafe(length);
    const fromStart = this.fromStart(length);
    if (fromStart === length) return this.finishRead(chunk, length, null, 0);
    this.readAt(chunk, fromStart, length - fromStart, this.position + fromStart, (error, bytesRead) =>
      this.finishRead(chunk, length, error, bytesRead),
    );
  }

  // How many of the next `length` bytes come from the view's start.
  fromStart(length) {
    return Math.max(0, Math.min(this.view.start.length - this.position, length));
  }

  // `length` bytes asked at the position: those of the view's start, then
  // the `bytesRead` read after them; a failed read, or one that met the
  // end, fails the stream.
  finishRead(chunk, length, error, bytesRead) {
    const fromStart = this.fromStart(length);
    if (fromStart < length && error) return this.destroy(fileError(this.name, this.path, error));
    if (fromStart < length && bytesRead === 0) return this.destroy(shrankError(this.name, this.path));
    this.give(chunk, fromStart, fromStart + Math.min(bytesRead, length - fromStart));
  }

  // `chunk` with its first `fromStart` bytes from the view's start, `got` bytes in all.
  give(chunk, fromStart, got) {
    if (fromStart > 0) this.view.start.copy(chunk, 0, this.position, this.position + fromStart);
    this.position += got;
    this.push(got === chunk.length ? chunk : chunk.subarray(0, got));
  }

  // A read of the descriptor; `done` is not called once the stream is
  // destroyed, which waits for the read to end before it closes.
  readAt(chunk, offset, length, position, done) {
    this.reading = true;
    fs.read(this.fd, chunk, offset, length, position, (error, bytesRead) => {
      this.reading = false;
      if (this.closing) return this.closing();
      done(error, bytesRead);
    });
  }

  _destroy(error, callback) {
    const close = () => {
      if (this.fd === null) return callback(error);
      const fd = this.fd;
      this.fd = null;
      fs.close(fd, () => callback(error));
    };
    // A descriptor closed under a read in flight could be another file's by the time it runs.
    if (this.reading) this.closing = close;
    else close();
  }
}

// One range of RFC 9110: `bytes=a-b`, `a-` or `-n`, against `size`.
// Answers null to serve the whole body (no header, several ranges, or a
// header that does not parse), 'unsatisfiable', or { start, end } inclusive.
function parseRange(header, size) {
  if (header === undefined || header === null) return null;
  const set = /^bytes=(.*)$/is.exec(header.trim());
  if (!set || set[1].includes(',')) return null;
  const bounds = /^\s*(\d*)-(\d*)\s*$/.exec(set[1]);
  if (!bounds || (bounds[1] === '' && bounds[2] === '')) return null;
  const [, first, last] = bounds;
  if (first === '') {
    const suffix = Number(last);
    if (suffix === 0) return 'unsatisfiable';
    // Satisfiable even for an empty file (RFC 9110 14.1.1), where no
    // Content-Range can name it: the whole body, which is empty.
    if (size === 0) return null;
    return { start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(first);
  const end = last === '' ? Infinity : Number(last);
  if (end < start) return null;
  if (start >= size) return 'unsatisfiable';
  return { start, end: Math.min(end, size - 1) };
}

function playback(addon) {
  function createReadStream(...args) {
    const name = 'createReadStream';
    const file = checkPath(name, args);
    const options = args[1];
    return new ViewStream(addon, name, file, streamOptions(name, options), null);
  }

  // Wrong arguments throw at once, as createReadStream's do; everything
  // else rejects.
  function respond(...args) {
    const name = 'respond';
    const file = checkPath(name, args);
    const { range = null, method = 'GET' } = args[1] ?? {};
    if (range !== null && typeof range !== 'string') {
      throw wrongArguments(name, 'Wrong arguments: range must be a string, null or undefined.', 'ERR_INVALID_ARG_TYPE');
    }
    if (method !== 'GET' && method !== 'HEAD') {
      throw wrongArguments(name, "Wrong arguments: method must be 'GET' or 'HEAD'.", 'ERR_INVALID_ARG_VALUE');
    }
    return openViewed(addon, name, file).then((viewed) => answer(file, viewed, range, method));
  }

  function answer(file, viewed, range, method) {
    const name = 'respond';
    const { size } = viewed.view;
    const headers = { 'Accept-Ranges': 'bytes', 'Content-Type': contentType(file) };
    // Range is for GET only (RFC 9110 14.2): a HEAD is answered as a GET without one.
    const wanted = method === 'GET' ? parseRange(range, size) : null;
    if (wanted === 'unsatisfiable' || method === 'HEAD') fs.close(viewed.fd, () => {});
    if (wanted === 'unsatisfiable') {
      headers['Content-Range'] = `bytes */${size}`;
      headers['Content-Length'] = '0';
      return { status: 416, headers, body: null };
    }
    const { start, end } = wanted ?? { start: 0, end: size - 1 };
    headers['Content-Length'] = String(size === 0 ? 0 : end - start + 1);
    if (wanted) headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
    const body =
      method === 'HEAD'
        ? null
        : new ViewStream(addon, name, file, { start, end: size === 0 ? Infinity : end, highWaterMark: DEFAULT_HIGH_WATER_MARK }, viewed);
    return { status: wanted ? 206 : 200, headers, body };
  }

  return { createReadStream, respond };
}

module.exports = { playback };
