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
const { READ_NOW } = require('./files');

const BLOCK = 48;
const DEFAULT_HIGH_WATER_MARK = 64 * 1024;
// The most one read asks for, whatever highWaterMark says: fs.read throws
// at 2 GiB (which would leave the stream waiting on a read never made), and
// the first read's buffer is taken before the length is known. Readable
// asks again for the rest.
const MAX_READ = 16 * 1024 * 1024;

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

// Out of descriptors (EMFILE: this process's limit; ENFILE: the system's),
// a file is tried again for as long as a view waits for a writer's lock
// (the addon's lockWaitMs), counted from when its turn in the line came.
// Between such tries when none of ours was closed meanwhile (another part
// of the program may free one).
const SHORT_PAUSE_MS = 5;
// A view not in this long is taken to have its descriptor (an open out of
// them fails at once) and to be waiting for another process's lock: the
// line moves on meanwhile.
const VIEW_OPENED_MS = 20;
// How many times a file whose view ran out of descriptors after the line
// moved on joins the line again, before it fails.
const REJOINS = 5;
const isShortOfDescriptors = (error) => error?.code === 'EMFILE' || error?.code === 'ENFILE';
// The host's own, whatever a test's fake timers do to the globals later.
const { setTimeout: realSetTimeout, clearTimeout: realClearTimeout } = require('node:timers');
const clock = performance.now.bind(performance);

const openFile = (file) =>
  new Promise((resolve, reject) => fs.open(file, READ_NOW, (error, fd) => (error ? reject(error) : resolve(fd))));

// dev and inode (the volume and file index on Windows); null where there is none (the path gone).
function identity(stats) {
  return stats ? `${stats.dev}:${stats.ino}` : null;
}

// A failed open: the view's failure where it has one, since it says more
// (ERR_WEE_CHANGED, ...), else the open's.
async function openFailure(addon, name, file, error) {
  await addon.promises.view(file);
  return fileError(name, file, error);
}

// Files that ran out of descriptors are opened and viewed one at a time.
// Each needs two at once, its own and the view's, so tries side by side
// would each take one and leave none for the others' views, again and
// again. A file keeps the head only until both are had, not through the
// view's wait for another process's lock.
class DescriptorLine {
  constructor() {
    this.waiting = [];
    this.busy = false;
    this.wake = null; // ends the pause of the try at the front
  }

  // `attempt(turn)` once its turn comes, and again after one of ours is
  // closed (or a pause) while it answers undefined; resolves to its answer.
  // turn.first: the first call of this turn. turn.leave(): the next file's
  // turn comes now, while this attempt goes on; answering undefined after
  // that, it joins the line again at its end.
  run(attempt) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ attempt, resolve, reject });
      this.next();
    });
  }

  async next() {
    if (this.busy || this.waiting.length === 0) return;
    this.busy = true;
    const entry = this.waiting.shift();
    const turn = {
      first: true,
      left: false,
      leave: () => {
        if (turn.left) return;
        turn.left = true;
        this.busy = false;
        this.next();
      },
    };
    try {
      let answer;
      while ((answer = await entry.attempt(turn)) === undefined) {
        if (turn.left) {
          this.waiting.push(entry);
          this.next();
          return;
        }
        turn.first = false;
        await this.pause();
      }
      entry.resolve(answer);
    } catch (error) {
      entry.reject(error);
    }
    turn.leave();
  }

  pause() {
    return new Promise((resolve) => {
      const timer = realSetTimeout(() => this.freed(), SHORT_PAUSE_MS);
      this.wake = () => {
        realClearTimeout(timer);
        resolve();
      };
    });
  }

  // One of ours was closed.
  freed() {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }
}

const descriptorLine = new DescriptorLine();

// The one owner of a file's descriptor: it opens the file, takes its view,
// checks that the path still names the descriptor's file, reads, and
// closes. The view opens the file by its path a second time, so a file put
// in its place meanwhile (a download renamed over it) would have its start
// and length served with the other's bytes; the path still naming the
// descriptor's file after the view means the view saw it too.
//
// close() may come at any moment, once: from then on nothing is opened or
// read, an open in flight is closed once it lands, and the descriptor is
// closed once the reads in flight end (closed under a read, its number
// could be another file's by the time the read runs).
class ViewedFile {
  constructor(addon, name, file) {
    this.addon = addon;
    this.name = name;
    this.path = file;
    this.fd = null;
    this.uses = new Set(); // the open and the close in flight
    this.reads = 0; // reads in flight
    this.readsOver = null; // resolves once they have ended
    this.readsEnded = null;
    this.closed = false;
    this.closing = null;
    this.renamed = 0; // views that found another file in the path's place
    this.shortSince = null; // when descriptors ran out for this file, or its turn in the line came since
    this.rejoins = 0; // times it joined the line again
    this.short = false; // they ran out on the try just made
    this.viewedInLine = null; // taken by open(), for check() to give
  }

  track(promise) {
    this.uses.add(promise);
    const done = () => this.uses.delete(promise);
    promise.then(done, done);
    return promise;
  }

  async idle() {
    for (;;) {
      if (this.reads > 0) {
        this.readsOver ??= new Promise((resolve) => (this.readsEnded = resolve));
        await this.readsOver;
      } else if (this.uses.size > 0) {
        await Promise.allSettled([...this.uses]);
      } else {
        return;
      }
    }
  }

  // The descriptor closed, once nothing uses it; the file stays ours to open again.
  async drop() {
    await this.idle();
    if (this.fd === null) return;
    const fd = this.fd;
    this.fd = null;
    await this.track(new Promise((resolve) => fs.close(fd, () => resolve())));
    descriptorLine.freed();
  }

  // Resolves once the descriptor is closed for good.
  close() {
    if (!this.closing) {
      this.closed = true;
      this.closing = this.drop().then(() => this.idle());
    }
    return this.closing;
  }

  // Descriptors ran out: true while this file may wait for one. `turn`:
  // its turn in the line, if it had one.
  waitsForDescriptors(turn) {
    this.shortSince ??= clock();
    this.short = true;
    if (turn?.left && ++this.rejoins > REJOINS) return false;
    return clock() - this.shortSince < this.addon.lockWaitMs;
  }

  // One open: true, false once closed or out of descriptors.
  async openOnce(turn) {
    if (this.closed) return false;
    let failed = null;
    await this.track(
      openFile(this.path).then(
        (fd) => {
          this.fd = fd; // closed by close() if that came meanwhile
        },
        (error) => {
          failed = error;
        },
      ),
    );
    if (this.closed) return false;
    if (!failed) return true;
    if (isShortOfDescriptors(failed) && this.waitsForDescriptors(turn)) return false;
    throw await openFailure(this.addon, this.name, this.path, failed);
  }

  // The view of the open file, or null when it is to be taken again:
  // another file took the path's place, or no descriptor was left for the
  // view's own open (or it was closed meanwhile). In the line, `turn` is
  // left once the view has had VIEW_OPENED_MS.
  async check(turn) {
    if (this.viewedInLine) {
      const view = this.viewedInLine;
      this.viewedInLine = null;
      return view;
    }
    let view;
    const viewing = this.addon.promises.view(this.path);
    const opened = turn && realSetTimeout(turn.leave, VIEW_OPENED_MS);
    try {
      view = await viewing;
    } catch (error) {
      if (!this.closed && isShortOfDescriptors(error) && this.waitsForDescriptors(turn)) return null;
      throw error;
    } finally {
      if (opened) realClearTimeout(opened);
    }
    if (this.closed) return null;
    if (this.sameFile()) return view;
    if (++this.renamed === REPLACED_TRIES) {
      throw fileError(this.name, this.path, { errno: errnoOf('EAGAIN', -11), code: 'EAGAIN', syscall: 'open', message: 'resource temporarily unavailable' });
    }
    return null;
  }

  // The stats come from the cache of a file just opened twice, so they are
  // taken on this thread rather than wait a pool trip.
  sameFile() {
    try {
      return identity(fs.fstatSync(this.fd, { bigint: true })) === identity(fs.statSync(this.path, { bigint: true, throwIfNoEntry: false }));
    } catch {
      return false;
    }
  }

  // Opened and viewed: the view, or null with the descriptor let go.
  async tryOnce(turn) {
    this.short = false;
    if (!(await this.openOnce(turn))) return null;
    const view = await this.check(turn);
    if (!view) await this.drop();
    return view;
  }

  // Opened and viewed as one, again while other files take the path's
  // place, in line once descriptors ran out: the view, or null once closed.
  async viewed() {
    while (this.shortSince === null) {
      const view = await this.tryOnce();
      if (view || this.closed) return view;
    }
    return descriptorLine.run(async (turn) => {
      // Its wait counts from its turn, not from its time behind the others.
      if (turn.first) this.shortSince = clock();
      for (;;) {
        const view = await this.tryOnce(turn);
        if (view || this.closed) return view;
        if (this.short) return undefined; // wait for a descriptor, at the head or at the end
      }
    });
  }

  // The first open, whose view is checked while the first read is made:
  // true, or false once closed. Out of descriptors, the file is opened and
  // viewed in line, and check() gives that view.
  async open() {
    if (await this.openOnce()) return true;
    if (this.closed) return false;
    this.viewedInLine = await this.viewed();
    return this.viewedInLine !== null;
  }

  // The view taken again, from a new open: after check() said so.
  async again() {
    await this.drop();
    return this.viewed();
  }

  // A read of the descriptor; `done(error, bytesRead)` is not called once closed.
  read(chunk, offset, length, position, done) {
    if (this.closed) return;
    this.reads += 1;
    fs.read(this.fd, chunk, offset, length, position, (error, bytesRead) => {
      if (--this.reads === 0 && this.readsOver) {
        this.readsOver = null;
        this.readsEnded();
      }
      if (!this.closed) done(error, bytesRead);
    });
  }
}

// The original video of `source`'s file, bytes start..end (end inclusive,
// clipped to its length), from its `view` when it has one already.
class ViewStream extends Readable {
  constructor(source, { start, end, highWaterMark }, view) {
    super({ highWaterMark });
    this.source = source;
    this.name = source.name;
    this.path = source.path;
    this.end = end;
    this.position = start;
    this.view = null;
    this.limit = start;
    this.viewing = null; // the view on its way, while the first read is made
    if (view) this.take(view);
  }

  take(view) {
    this.view = view;
    this.limit = Math.min(this.end + 1, view.size);
  }

  _construct(callback) {
    if (this.view || this.destroyed) return callback();
    this.source.open().then((opened) => {
      if (opened && !this.destroyed) {
        this.viewing = this.source.check().then(
          (view) => ({ view }),
          (error) => ({ error }),
        );
      }
      callback();
    }, callback);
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
      if (--waiting > 0 || this.destroyed) return;
      if (taken.error) return this.destroy(taken.error);
      if (!taken.view) return this.viewAgain(wanted);
      this.take(taken.view);
      const length = Math.min(wanted, this.limit - position);
      if (length <= 0) return this.push(null);
      this.finishRead(chunk, length, read.error, read.bytesRead);
    };
    this.viewing.then((answer) => {
      taken = answer;
      both();
    });
    if (waiting === 2) {
      this.source.read(chunk, skipped, wanted - skipped, position + skipped, (error, bytesRead) => {
        read = { error, bytesRead };
        both();
      });
    }
  }

  // Another file took the path's place after the open, or the view found no
  // descriptor: nothing is given until the file there is open and viewed as one.
  viewAgain(wanted) {
    this.source.again().then(
      (view) => {
        if (this.destroyed || !view) return;
        this.take(view);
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
    this.source.read(chunk, fromStart, length - fromStart, this.position + fromStart, (error, bytesRead) => {
      if (!this.destroyed) this.finishRead(chunk, length, error, bytesRead);
    });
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

  // The source is told at once, even while the open is on its way (the
  // stream waits for that before _destroy), so that nothing more is opened.
  destroy(error, callback) {
    this.source.close();
    return super.destroy(error, callback);
  }

  _destroy(error, callback) {
    this.source.close().then(() => callback(error));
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
    return new ViewStream(new ViewedFile(addon, name, file), streamOptions(name, options), null);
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
    const source = new ViewedFile(addon, name, file);
    return source.viewed().then(
      (view) => answer(source, view, range, method),
      (error) => source.close().then(() => Promise.reject(error)),
    );
  }

  async function answer(source, view, range, method) {
    const { size } = view;
    const headers = { 'Accept-Ranges': 'bytes', 'Content-Type': contentType(source.path) };
    // Range is for GET only (RFC 9110 14.2): a HEAD is answered as a GET without one.
    const wanted = method === 'GET' ? parseRange(range, size) : null;
    if (wanted === 'unsatisfiable' || method === 'HEAD') await source.close();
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
        : new ViewStream(source, { start, end: size === 0 ? Infinity : end, highWaterMark: DEFAULT_HIGH_WATER_MARK }, view);
    return { status: wanted ? 206 : 200, headers, body };
  }

  return { createReadStream, respond };
}

module.exports = { playback };
