#!/usr/bin/env node
'use strict';
// The command line: inspect, sign, lock and unlock files and whole folders
// of them, through the promise API with many files in flight. Files are
// found and lists read as the work goes on, so memory stays flat; every
// file found gets a result, in the order found.

const fs = require('node:fs');
const path = require('node:path');
const { isatty } = require('node:tty');
const { isUtf8 } = require('node:buffer');
const { version } = require('../package.json');
const { walk } = require('../lib/files');
const { FirstLines, linesOf, parseLine, parseId, EntryError, MAX_ID, MAX_LINE } = require('../lib/entries');

const DEFAULT_JOBS = 64;
// How far results may run ahead of the oldest one not yet reported (a file
// waiting for a lock, say), and a walk ahead of the work: both bound memory.
const LOOKAHEAD = 1024;
const FOUND_AHEAD = 65536;
const LIST_AHEAD = 1024;
// With fewer failures, the summary repeats them.
const REPEATED_FAILURES = 20;

const PATHS_USAGE = '[-r] [--ext LIST] [--jobs N] [--json | --ndjson] [--verbose] [--] PATH...';
const COMMANDS = {
  info: {
    usage: [`signer info ${PATHS_USAGE}`],
    about: ['tell whether each file is plain, open, locked or changed (its start rewritten), and its ids'],
    options: ['recursive', 'ext', 'jobs', 'json', 'ndjson', 'verbose'],
    outcomes: ['open', 'locked', 'changed', 'plain'],
  },
  sign: {
    usage: ['signer sign FILE ID_USER ID_VIDEO', 'signer sign --from LIST [--jobs N] [--json | --ndjson] [--verbose]'],
    about: [
      `append the trailer with the two ids (each 0 to ${MAX_ID}); --from signs every entry`,
      'of LIST (a file, or - for stdin), one a line: {"file":…,"id_user":…,"id_video":…} or',
      'file,id_user,id_video (a name in double quotes may hold commas and "" for a quote)',
    ],
    options: ['from', 'jobs', 'json', 'ndjson', 'verbose'],
    outcomes: ['signed', 'already signed'],
  },
  lock: {
    usage: [`signer lock ${PATHS_USAGE}`],
    about: ['scramble the first 48 bytes of each signed file (resign)'],
    options: ['recursive', 'ext', 'jobs', 'json', 'ndjson', 'verbose'],
    outcomes: ['locked'],
  },
  unlock: {
    usage: [`signer unlock ${PATHS_USAGE}`],
    about: ['put back the first 48 bytes of each signed file (unsign)'],
    options: ['recursive', 'ext', 'jobs', 'json', 'ndjson', 'verbose'],
    outcomes: ['unlocked'],
  },
  help: { usage: ['signer help [COMMAND]'], about: ["this text, or a command's"], options: [] },
};
const COMMAND_LIST = 'the commands are info, sign, lock, unlock and help';

const OPTIONS = {
  '-r': { key: 'recursive' },
  '--recursive': { key: 'recursive' },
  '--ext': { key: 'ext', value: 'a comma-separated list such as mp4,mkv' },
  '--jobs': { key: 'jobs', value: 'a whole number of files to work on at once' },
  '--from': { key: 'from', value: 'a list file, or - for stdin' },
  '--json': { key: 'json' },
  '--ndjson': { key: 'ndjson' },
  '--verbose': { key: 'verbose' },
  '-h': { key: 'help' },
  '--help': { key: 'help' },
  '-V': { key: 'version' },
  '--version': { key: 'version' },
};

const OPTION_HELP = `Options:
  -r, --recursive  walk folders (without it, a folder gives only its own files); entries
                   starting with a dot are skipped and symlinked folders are not followed
  --ext LIST       only files found in folders with these extensions, e.g. mp4,mkv
  --jobs N         files worked on at once, 1 to 1024 (default ${DEFAULT_JOBS})
  --json           one JSON array on stdout, one object a file, failures included
  --ndjson         one JSON object a line on stdout, as each file finishes
  --verbose        add the library's own message to each failure
  --               what follows is paths, even when it starts with -
  -V, --version    the version
  -h, --help       this text

Results go to stdout, failures to stderr, and a summary line to stderr at the end.
Exit status: 0 when all succeeded; 1 when any failed, or none was found; 2 for a usage
error; 130 or 143 when stopped by SIGINT or SIGTERM (the files in flight are finished and
reported first); 141 when stdout was closed before the end.`;

function usage() {
  const commands = Object.values(COMMANDS).map(({ usage: lines, about }) =>
    [...lines.map((line) => `  ${line}`), ...about.map((line) => `      ${line}`)].join('\n'),
  );
  return `Usage:\n${commands.join('\n')}\n\n${OPTION_HELP}\n`;
}

function commandUsage(name) {
  const { usage: lines, about } = COMMANDS[name];
  return `Usage:\n${lines.map((line) => `  ${line}`).join('\n')}\n\n${about.join('\n')}\n\nSee signer --help for the options.\n`;
}

class UsageError extends Error {
  constructor(problem, fix) {
    super(`${problem}: ${fix}`);
  }
}

// Options anywhere; '--' ends them; '-' and negative numbers are arguments,
// so that `sign f -1 2` reaches the id check.
function parse(argv) {
  const options = {};
  const positionals = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      positionals.push(...argv.slice(i + 1));
      break;
    }
    if (!arg.startsWith('-') || arg === '-' || /^-\d/.test(arg)) {
      positionals.push(arg);
      continue;
    }
    const equals = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const [name, inline] = equals === -1 ? [arg, undefined] : [arg.slice(0, equals), arg.slice(equals + 1)];
    const option = OPTIONS[name];
    if (!option) throw new UsageError(`unknown option '${show(name)}'`, 'the options are listed under Options');
    if (option.value) {
      const value = inline ?? argv[++i];
      if (value === undefined) throw new UsageError(`${name} needs a value`, `give ${option.value}`);
      options[option.key] = value;
    } else {
      if (inline !== undefined) throw new UsageError(`${name} takes no value`, `write ${name} alone`);
      options[option.key] = true;
    }
  }
  return { command: positionals[0], args: positionals.slice(1), options };
}

const unknownCommand = (name) => new UsageError(`unknown command '${show(name)}'`, COMMAND_LIST);

function checkOptions(command, options) {
  for (const key of Object.keys(options)) {
    if (!COMMANDS[command].options.includes(key)) {
      const flag = Object.keys(OPTIONS).find((name) => OPTIONS[name].key === key && name.startsWith('--'));
      const owners = Object.keys(COMMANDS).filter((name) => COMMANDS[name].options.includes(key));
      throw new UsageError(`${flag} does not go with ${command}`, `it goes with ${owners.join(' and ')}`);
    }
  }
  if (options.json && options.ndjson) throw new UsageError('--json and --ndjson exclude each other', 'choose one');
  if (options.jobs !== undefined && !(/^\d+$/.test(options.jobs) && Number(options.jobs) >= 1 && Number(options.jobs) <= 1024)) {
    throw new UsageError(`--jobs must be a whole number from 1 to 1024, not '${show(options.jobs)}'`, 'for example --jobs 8');
  }
  if (options.ext !== undefined) {
    const extensions = options.ext.split(',').map((ext) => ext.trim().replace(/^\./, ''));
    if (!extensions.every((ext) => /^[\p{L}\p{N}_-]+$/u.test(ext))) {
      throw new UsageError(`--ext takes extensions separated by commas, not '${show(options.ext)}'`, 'for example --ext mp4,mkv');
    }
    options.extensions = extensions.map((ext) => ext.toLowerCase());
  }
}

// Text for a terminal: control characters (C0, DEL and C1), which could
// move the cursor, recolour or retitle it, are shown escaped. JSON output
// is left exact: JSON.stringify escapes them itself.
const CONTROL = /[\x00-\x1f\x7f-\x9f]/;
const CONTROLS = /[\x00-\x1f\x7f-\x9f]/g;
const NAMED_CONTROLS = { '\n': '\\n', '\r': '\\r', '\t': '\\t', '\x1b': '\\e' };
const hex = (code, digits) => code.toString(16).padStart(digits, '0');
function show(text) {
  if (!CONTROL.test(text)) return text;
  return text.replace(CONTROLS, (c) => NAMED_CONTROLS[c] ?? (c < '\x80' ? `\\x${hex(c.charCodeAt(0), 2)}` : `\\u${hex(c.charCodeAt(0), 4)}`));
}

// A name's bytes as a terminal may show them: its valid UTF-8 as text,
// each byte of the rest as \xNN.
function showBytes(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; ) {
    const lead = bytes[i];
    const length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    const sequence = bytes.subarray(i, i + length);
    if (length && sequence.length === length && isUtf8(sequence)) {
      text += show(sequence.toString());
      i += length;
    } else {
      text += `\\x${hex(lead, 2)}`;
      i++;
    }
  }
  return text;
}

// A name given on the command line that is not valid UTF-8 reaches Node
// with U+FFFD in place of its bytes. On Linux the bytes are still in
// /proc/self/cmdline (the arguments are its last entries); elsewhere such
// a name is told by its U+FFFD and its not being found.
let argvBytes;
function bytesOfArgument(arg) {
  if (argvBytes === undefined) {
    argvBytes = new Map();
    try {
      const raw = fs.readFileSync('/proc/self/cmdline');
      const words = [];
      for (let start = 0, end; (end = raw.indexOf(0, start)) !== -1; start = end + 1) words.push(raw.subarray(start, end));
      const args = process.argv.slice(2);
      words.slice(-args.length).forEach((bytes, i) => argvBytes.set(args[i], bytes));
    } catch {
      argvBytes = null;
    }
  }
  const bytes = argvBytes?.get(arg);
  if (bytes === undefined || bytes.toString() !== arg) return null; // unknown
  return isUtf8(bytes) ? undefined : bytes;
}

// Failures in the command line's own words, by their code.
const WORDS = {
  ERR_NOT_WEE: 'not signed',
  ERR_WEE_TOO_SHORT: 'too short for a WEE',
  ERR_WEE_LOCKED: 'starts with a locked header (a locked file that was appended to); not signed',
  ERR_WEE_CHANGED: 'its start has been changed since it was signed (by another program, or a crash); left as it is',
  ERR_WEE_GREW: 'another program made it longer meanwhile; left as that program wrote it',
  ERR_NAME_ENCODING: 'name is not valid UTF-8',
  ENOENT: 'no such file',
  ENOTDIR: 'no such file',
  EACCES: 'permission denied',
  EPERM: 'permission denied',
  EISDIR: 'is a folder',
  EINVAL: 'not a regular file',
  EAGAIN: 'busy: another program is working on it (its lock was held too long)',
  ENOSPC: 'the disk is full',
  EFBIG: 'too large for this file system or limit',
  EROFS: 'on a read-only file system',
  EIO: 'input/output error',
  ENAMETOOLONG: 'name too long',
  ELOOP: 'too many symbolic links',
  EMFILE: 'too many open files',
};
const FOLDER_WORDS = { ENOENT: 'no such folder (gone before it was read)', ENOTDIR: 'not a folder any more' };

// A failure the command line finds itself, in its own words.
const failure = (code, words, fields) => Object.assign(new Error(words), { code, words }, fields);

// { code, message } in the command line's words; with `verbose`, `detail`
// is the library's (or the system's) own message.
function describeError(error, verbose, words = WORDS) {
  const code = error.code ?? 'UNKNOWN';
  const message = error.words ?? words[code] ?? WORDS[code] ?? (error.code ? 'failed' : `failed: ${error.message}`);
  return verbose && !error.words ? { code, message, detail: error.message } : { code, message };
}

// stdout and stderr, written with writeSync: a failed write is known at
// once. Lines are gathered and written once a turn of the event loop (or
// every 64 KiB); the status line (progress), when there is one, is drawn
// again below them, so it stays at the bottom while they scroll.
const SLEEP = new Int32Array(new SharedArrayBuffer(4)); // for Atomics.wait, a sleep without the loop
class Output {
  constructor() {
    this.pending = [];
    this.size = 0;
    this.scheduled = false;
    this.error = null;
    this.onError = () => {};
    this.status = null;
    this.statusDrawn = false;
    this.terminal = [false, isatty(1), isatty(2)];
  }

  write(fd, text) {
    if (this.error) return;
    const last = this.pending[this.pending.length - 1];
    if (last?.fd === fd) last.text += text;
    else this.pending.push({ fd, text });
    this.size += text.length;
    if (this.size >= 65536) this.flush();
    else if (!this.scheduled) {
      this.scheduled = true;
      setImmediate(() => this.flush());
    }
  }

  flush() {
    this.scheduled = false;
    const pending = this.pending;
    this.pending = [];
    this.size = 0;
    if (this.error) return;
    try {
      for (const { fd, text } of pending) {
        if (this.statusDrawn && this.terminal[fd]) this.eraseStatus();
        this.writeAll(fd, text);
      }
      if (this.status && (pending.length || !this.statusDrawn)) this.drawStatus();
    } catch (error) {
      this.error = error;
      this.onError(error);
    }
  }

  // Over the old status line, or after the results just written (the
  // cursor is then at the start of a line).
  drawStatus() {
    this.writeAll(2, `${this.statusDrawn ? '\r\x1b[K' : ''}${this.status()}`);
    this.statusDrawn = true;
  }

  eraseStatus() {
    this.writeAll(2, '\r\x1b[K');
    this.statusDrawn = false;
  }

  // Each write as one system call where it can; a descriptor left
  // non-blocking by another program is waited on.
  writeAll(fd, text) {
    if (process.platform === 'win32' && this.terminal[fd]) {
      // The console takes UTF-16, which the stream writes; POSIX streams are
      // left alone, as opening one may make the descriptor non-blocking.
      const stream = fd === 1 ? process.stdout : process.stderr;
      if (!stream.listenerCount('error')) {
        stream.on('error', (error) => {
          if (this.error) return;
          this.error = error;
          this.onError(error);
        });
      }
      stream.write(text);
      return;
    }
    const bytes = Buffer.from(text);
    for (let offset = 0; offset < bytes.length; ) {
      try {
        offset += fs.writeSync(fd, bytes, offset);
      } catch (error) {
        if (error.code !== 'EAGAIN') throw error;
        Atomics.wait(SLEEP, 0, 0, 5);
      }
    }
  }

  // The status line, redrawn every `interval` ms until stopStatus().
  startStatus(text, interval) {
    this.status = text;
    this.flush();
    this.timer = setInterval(() => {
      if (this.error) return;
      try {
        this.drawStatus();
      } catch (error) {
        this.error = error;
        this.onError(error);
      }
    }, interval);
    this.timer.unref();
  }

  stopStatus() {
    clearInterval(this.timer);
    this.flush();
    this.status = null;
    if (this.statusDrawn && !this.error) {
      try {
        this.eraseStatus();
      } catch (error) {
        this.error = error;
      }
    }
  }
}

const output = new Output();

// A live line on stderr, only when stderr is a terminal and the results
// are for people: once more than 100 files are found, or after a second.
class Progress {
  constructor(enabled) {
    this.enabled = enabled;
    this.found = 0;
    this.done = 0;
    this.complete = false; // all found
    this.share = null; // the part of the work read so far, when known before it is all found
    this.start = Date.now();
    if (enabled) this.timer = setTimeout(() => this.show(), 1000).unref();
  }

  foundOne() {
    if (++this.found === 101 && this.enabled) this.show();
  }

  show() {
    if (this.shown) return;
    this.shown = true;
    clearTimeout(this.timer);
    output.startStatus(() => this.text(), 100);
  }

  text() {
    const seconds = (Date.now() - this.start) / 1000;
    const rate = seconds > 0 ? this.done / seconds : 0;
    const share = this.complete ? (this.found ? this.done / this.found : 1) : this.share?.();
    const left = share > 0 ? Math.ceil((seconds * (1 - share)) / share) : '?';
    return `${this.done}/${this.found}${this.complete ? '' : '+'} files, ${Math.round(rate)} files/s, ${left}s left`;
  }

  stop() {
    clearTimeout(this.timer);
    if (this.shown) output.stopStatus();
  }
}

// JSON as JSON.stringify writes it, with DEL and C1 controls escaped too
// (\u0085 is the same string as the raw character): safe on a terminal.
const toJson = (value) => {
  const json = JSON.stringify(value);
  return /[\x7f-\x9f]/.test(json) ? json.replace(/[\x7f-\x9f]/g, (c) => `\\u${hex(c.charCodeAt(0), 4)}`) : json;
};

// Each result, reported in order (--ndjson: as each comes), and counted;
// the summary at the end.
class Report {
  constructor(command, options) {
    this.mode = options.json ? 'json' : options.ndjson ? 'ndjson' : 'human';
    this.verbose = options.verbose === true;
    this.outcomes = [...COMMANDS[command].outcomes, 'failed'];
    this.counts = Object.fromEntries(this.outcomes.map((outcome) => [outcome, 0]));
    this.waiting = new Map();
    this.next = 0; // results reported
    this.failures = [];
    this.progress = new Progress(this.mode === 'human' && output.terminal[2]);
  }

  // A success: { outcome, object, line }.
  ok(index, result) {
    result.object.ok = true; // the action's own object
    this.settle(index, result);
  }

  // `label` names what failed in a human line; `object` is its JSON.
  fail(index, { label, object }, error) {
    const words = object.folder !== undefined ? FOLDER_WORDS : WORDS;
    const described = describeError(error, this.verbose, words);
    this.settle(index, {
      outcome: 'failed',
      object: { ...object, ...error.fields, ok: false, error: described },
      failure: `${label}: ${described.message} (${described.code})${described.detail ? `: ${described.detail}` : ''}`,
    });
  }

  settle(index, result) {
    this.progress.done++;
    if (this.mode === 'ndjson') {
      this.report(result);
      return;
    }
    this.waiting.set(index, result);
    for (let next; (next = this.waiting.get(this.next)); ) {
      this.waiting.delete(this.next);
      this.report(next);
    }
  }

  report({ outcome, object, line, failure: failed }) {
    const first = this.next++ === 0;
    this.counts[outcome]++;
    if (this.mode === 'json') output.write(1, `${first ? '[' : ','}${toJson(object)}`);
    else if (this.mode === 'ndjson') output.write(1, `${toJson(object)}\n`);
    else if (failed) {
      const text = `${show(failed)}\n`;
      if (this.failures.length < REPEATED_FAILURES) this.failures.push(text);
      output.write(2, text);
    } else output.write(1, `${show(line)}\n`);
  }

  // Closes the JSON array, then the summary: counts by outcome, and the
  // failures again when there were few (they may have scrolled away).
  finish(stoppedBy) {
    this.progress.stop();
    if (this.mode === 'json') output.write(1, `${this.next === 0 ? '[' : ''}]\n`);
    const total = this.next;
    const failed = this.counts.failed;
    if (total === 0 && !stoppedBy) {
      output.write(2, 'signer: no files found\n');
    } else if (total > 1 || stoppedBy) {
      const counts = this.outcomes.filter((outcome) => this.counts[outcome]).map((outcome) => `${this.counts[outcome]} ${outcome}`);
      const stopped = stoppedBy ? `stopped by ${stoppedBy} after ${total === 1 ? '1 file' : `${total} files`}` : '';
      output.write(2, `signer: ${[stopped, counts.join(', ')].filter(Boolean).join(': ')}\n`);
      if (this.mode === 'human' && failed > 0 && failed < total) {
        if (failed < REPEATED_FAILURES) output.write(2, this.failures.join(''));
        else output.write(2, `signer: the ${failed} failures are too many to repeat here: --json gives every result\n`);
      }
    }
    output.flush();
    return failed || total === 0 ? 1 : 0;
  }
}

// Works on the items a producer finds (files, list entries), `jobs` at a
// time, giving each item its index in order; the producer waits when it is
// `ahead` items ahead. stop() starts nothing more: the files in flight
// finish and are reported, and `finished` resolves.
class Runner {
  constructor({ jobs, ahead, report, work, describe }) {
    Object.assign(this, { jobs, ahead, report, work, describe });
    this.queue = [];
    this.head = 0;
    this.inFlight = 0;
    this.started = 0;
    this.ended = false;
    this.stopped = false;
    this.onStop = () => {};
    this.finished = new Promise((resolve) => (this.resolve = resolve));
  }

  // The producer's call for each item: true to go on, false to stop, or a
  // promise of either when it should wait.
  found(item) {
    if (this.stopped) return false;
    this.queue.push(item);
    this.report.progress.foundOne();
    this.pump();
    if (this.queue.length - this.head < this.ahead) return !this.stopped;
    return new Promise((resolve) => (this.room = resolve));
  }

  end(error) {
    this.ended = true;
    this.report.progress.complete = true;
    if (error && !this.stopped) this.error = error;
    this.pump();
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.queue = [];
    this.head = 0;
    this.onStop();
    this.pump();
  }

  pump() {
    while (!this.stopped && this.inFlight < this.jobs && this.head < this.queue.length && this.started - this.report.next < LOOKAHEAD) {
      const item = this.queue[this.head++];
      this.run(item, this.started++);
    }
    if (this.head > 4096 && this.head * 2 > this.queue.length) {
      this.queue = this.queue.slice(this.head);
      this.head = 0;
    }
    if (this.room && (this.stopped || this.queue.length - this.head < this.ahead)) {
      const room = this.room;
      this.room = null;
      room(!this.stopped);
    }
    if (this.inFlight === 0 && (this.stopped || (this.ended && this.head === this.queue.length))) this.resolve();
  }

  // Every item gets one result, whatever its work does.
  run(item, index) {
    let result;
    try {
      result = this.work(item);
    } catch (error) {
      this.report.fail(index, this.describe(item), error);
      return;
    }
    if (!(result instanceof Promise)) {
      this.report.ok(index, result);
      return;
    }
    this.inFlight++;
    result
      .then(
        (value) => this.report.ok(index, value),
        (error) => this.report.fail(index, this.describe(item), error),
      )
      .finally(() => {
        this.inFlight--;
        this.pump();
      });
  }
}

// The run's end: stopped by a signal, or by output that cannot be written.
const stop = { by: null, runner: null };
function stopRun(cause) {
  stop.by ??= cause;
  stop.runner?.stop();
}
output.onError = () => stopRun('output');
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => stopRun(signal));

async function run(command, options, produce, work, describe) {
  const report = new Report(command, options);
  const runner = new Runner({ jobs: Number(options.jobs ?? DEFAULT_JOBS), ahead: produce.ahead, report, work, describe });
  stop.runner = runner;
  if (stop.by) runner.stop();
  produce(runner).then(
    () => runner.end(),
    (error) => runner.end(error),
  );
  await runner.finished;
  if (report.next !== runner.started) throw new Error(`${runner.started - report.next} files were left without a result`);
  // A list that could not be read to its end: what was done is still reported.
  if (runner.error?.words) output.write(2, `signer: ${runner.error.words}\n`);
  else if (runner.error) throw runner.error;
  const status = report.finish(['SIGINT', 'SIGTERM'].includes(stop.by) ? stop.by : null);
  return runner.error ? 1 : status;
}

// The addon, or one line that says how to build it and exit status 1.
function loadSigner() {
  try {
    return require('..');
  } catch (error) {
    const missing = /No native build was found/.test(error.message) || ['MODULE_NOT_FOUND', 'ERR_DLOPEN_FAILED'].includes(error.code);
    if (!missing) throw error;
    throw failure('ERR_NO_ADDON', 'the native addon is not built for this Node.js: run npm rebuild kelvo-signer');
  }
}

const idsText = ({ id_user, id_video }) => `id_user ${id_user}, id_video ${id_video}`;

function fileActions(signer) {
  return {
    async info(file) {
      const found = await signer.promises.inspect(file);
      const { state } = found;
      if (state === 'plain') return { outcome: 'plain', object: { file, state }, line: `${file}: plain` };
      // A locked WEE that something appended to: plain, and sign refuses it.
      if (state === 'plain-locked-start') return { outcome: 'plain', object: { file, state: 'plain', locked_start: true }, line: `${file}: plain (start is a locked header)` };
      return { outcome: state, object: { file, state, id_user: found.id_user, id_video: found.id_video }, line: `${file}: ${state}, ${idsText(found)}` };
    },
    async lock(file) {
      await signer.promises.resign(file);
      return { outcome: 'locked', object: { file, state: 'locked' }, line: `${file}: locked` };
    },
    async unlock(file) {
      await signer.promises.unsign(file);
      return { outcome: 'unlocked', object: { file, state: 'open' }, line: `${file}: unlocked` };
    },
  };
}

const encodingFailure = () => failure('ERR_NAME_ENCODING', WORDS.ERR_NAME_ENCODING);

// A named file that is not found may be one whose name is not valid UTF-8.
function namedFailure(file, error) {
  if (error.code !== 'ENOENT' || !file.includes('\uFFFD') || bytesOfArgument(file) === undefined) return error;
  return encodingFailure();
}

async function runOnFiles(command, args, options) {
  if (args.length === 0) throw new UsageError(`${command} needs at least one PATH`, `for example signer ${command} clip.mp4`);
  const action = fileActions(loadSigner())[command];
  const named = new Set(args);
  const label = (item) => {
    const name = item.file ?? item.folder;
    if (item.badName) return item.badName.prefix + showBytes(item.badName.bytes);
    const bytes = named.has(name) && name.includes('\uFFFD') ? bytesOfArgument(name) : undefined;
    return bytes ? showBytes(bytes) : name;
  };
  const describe = (item) => ({ label: label(item), object: item.file !== undefined ? { file: item.file } : { folder: item.folder } });
  const work = (item) => {
    if (item.error) throw item.error;
    if (item.badName) throw encodingFailure();
    if (!named.has(item.file)) return action(item.file);
    return action(item.file).catch((error) => {
      throw namedFailure(item.file, error);
    });
  };
  const produce = (runner) => walk(args, { recursive: options.recursive === true, extensions: options.extensions }, (item) => runner.found(item));
  produce.ahead = FOUND_AHEAD;
  return run(command, options, produce, work, describe);
}

// A list to read line by line: a regular file, or stdin (a file, a pipe or
// a terminal). A device or a folder could be endless or is no list, and is
// refused before anything is read.
function openList(from) {
  const source = from === '-' ? 'stdin' : from;
  const refuse = (code, why) => failure(code, `cannot read the list ${show(source)}: ${why} (${code})`);
  let fd = 0;
  let stat;
  try {
    if (from !== '-') fd = fs.openSync(from, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0));
    stat = fs.fstatSync(fd);
  } catch (error) {
    throw refuse(error.code, WORDS[error.code] ?? error.message);
  }
  if (stat.isFile()) {
    const stream = fs.createReadStream(null, { fd, autoClose: from !== '-', highWaterMark: 65536 });
    return { source, stream, share: () => (stat.size ? stream.bytesRead / stat.size : 1) };
  }
  // A pipe by its mode bits too: on Windows isFIFO() is false, its fs.constants having no S_IFIFO.
  const pipe = stat.isFIFO() || stat.isSocket() || (stat.mode & 0o170000) === 0o010000;
  if (from === '-' && (pipe || isatty(0))) return { source, stream: process.stdin };
  if (from !== '-') fs.closeSync(fd);
  if (stat.isDirectory()) throw refuse('EISDIR', 'is a folder');
  throw refuse('EINVAL', from === '-' ? 'not a file or a pipe' : 'not a regular file');
}

// The entries of a list as items for the runner: { line, entry }, with
// `error` for a bad line, a name that is not valid UTF-8, or a file listed
// on an earlier line.
async function readList({ stream }, runner) {
  const firstLines = new FirstLines();
  for await (const line of linesOf(stream)) {
    let item;
    if (line.tooLong) {
      item = { line: line.number, error: badLine(`longer than ${MAX_LINE / 1024} KiB`) };
    } else {
      let entry;
      try {
        entry = parseLine(line.text, line.number);
      } catch (error) {
        if (!(error instanceof EntryError)) throw error;
        item = { line: line.number, error: badLine(error.message) };
      }
      if (entry === null) continue;
      if (!item) {
        // The name holds the line's bytes that are not UTF-8 when it holds a U+FFFD.
        const badName = line.badUtf8 && entry.file.includes('\uFFFD');
        const first = badName ? undefined : firstLines.seen(path.resolve(entry.file), line.number);
        const error = badName ? encodingFailure() : first !== undefined && failure('ERR_LISTED_TWICE', `listed twice, first on line ${first}`);
        item = error ? { line: line.number, entry, error, badName } : { line: line.number, entry };
      }
    }
    let more = runner.found(item);
    if (more instanceof Promise) more = await more;
    if (!more) return;
  }
}

const badLine = (why) => failure('ERR_BAD_ENTRY', `bad line: ${why}`);

async function signOne(signer, { file, id_user, id_video }) {
  if ((await signer.promises.sign(file, id_user, id_video, '')) !== undefined) {
    return { outcome: 'signed', object: { file, signed: true, id_user, id_video }, line: `${file}: signed` };
  }
  const ids = await signer.promises.getIds(file);
  if (ids.id_user !== id_user || ids.id_video !== id_video) {
    throw failure('ERR_WEE_OTHER_IDS', `already signed with ${idsText(ids)}`, { fields: ids });
  }
  return { outcome: 'already signed', object: { file, signed: false, id_user, id_video }, line: `${file}: already signed` };
}

async function runSign(args, options) {
  let produce;
  let list;
  if (options.from !== undefined) {
    if (args.length) throw new UsageError('sign --from takes no FILE', 'put every file in the list');
    list = openList(options.from);
    produce = (runner) => {
      runner.onStop = () => list.stream.destroy();
      runner.report.progress.share = list.share;
      return readList(list, runner).catch((error) => {
        if (!runner.stopped) throw failure(error.code, `cannot read the list ${show(list.source)}: ${WORDS[error.code] ?? error.message} (${error.code})`);
      });
    };
    produce.ahead = LIST_AHEAD;
  } else {
    if (args.length !== 3) throw new UsageError('sign needs FILE ID_USER ID_VIDEO', 'for example signer sign clip.mp4 7 9');
    const [file, user, video] = args;
    let entry;
    try {
      entry = { file, id_user: parseId(user, 'ID_USER'), id_video: parseId(video, 'ID_VIDEO') };
    } catch (error) {
      if (error instanceof EntryError) throw new UsageError(show(error.message), 'give a whole number without a sign');
      throw error;
    }
    produce = async (runner) => runner.found({ entry, named: true });
    produce.ahead = 1;
  }
  const signer = loadSigner();
  // A failure names its file, or its line in the list when it has no file
  // or the file's name cannot be shown.
  const label = ({ line, entry, named, badName }) => {
    if (named) {
      const bytes = entry.file.includes('\uFFFD') && bytesOfArgument(entry.file);
      return bytes ? showBytes(bytes) : entry.file;
    }
    return entry && !badName ? entry.file : `${list.source}:${line}`;
  };
  const describe = (item) => ({ label: label(item), object: item.entry ? { file: item.entry.file, ...(item.line && { line: item.line }) } : { line: item.line } });
  const work = (item) => {
    if (item.error) throw item.error;
    const signing = signOne(signer, item.entry);
    const withLine = item.line ? signing.then((result) => ({ ...result, object: { ...result.object, line: item.line } })) : signing;
    return item.named ? withLine.catch((error) => Promise.reject(namedFailure(item.entry.file, error))) : withLine;
  };
  return run('sign', options, produce, work, describe);
}

async function main(argv) {
  const { command, args, options } = parse(argv);
  if (options.version) {
    output.write(1, `${version}\n`);
    return 0;
  }
  if (options.help || command === 'help') {
    const topic = command === 'help' ? args[0] : command;
    if (topic !== undefined && !COMMANDS[topic]) throw unknownCommand(topic);
    output.write(1, topic && topic !== 'help' ? commandUsage(topic) : usage());
    return 0;
  }
  if (command === undefined) throw new UsageError('a command is needed', 'for example signer info clip.mp4');
  if (!COMMANDS[command]) throw unknownCommand(command);
  checkOptions(command, options);
  return command === 'sign' ? runSign(args, options) : runOnFiles(command, args, options);
}

// Whatever happens, one line at most, never a stack trace. Output that
// could not be written ends the run as SIGPIPE would: nothing more is
// written, and the status is 141 for a closed pipe; any other write error
// is told on stderr.
function exit(status, message) {
  output.flush();
  if (output.error) {
    const { code } = output.error;
    if (code !== 'EPIPE') {
      try {
        fs.writeSync(2, `signer: cannot write the output: ${WORDS[code] ?? output.error.message} (${code})\n`);
      } catch {}
    }
    process.exitCode = code === 'EPIPE' ? 141 : 1;
    return;
  }
  if (message) {
    output.write(2, `${message}\n`);
    output.flush();
  }
  process.exitCode = stop.defect ? 1 : stop.by === 'SIGINT' ? 130 : stop.by === 'SIGTERM' ? 143 : status;
}

const unexpected = (error) => `signer: unexpected error, please report it: ${show(String(error?.message ?? error))}`;

// A defect met outside the run's promises: said in one line, and the run
// stops as for a signal, its files in flight finished.
function defect(error) {
  try {
    fs.writeSync(2, `${unexpected(error)}\n`);
  } catch {}
  stop.defect = true;
  stopRun('defect');
}
process.on('uncaughtException', defect);
process.on('unhandledRejection', defect);

main(process.argv.slice(2)).then(
  (status) => exit(status),
  (error) => {
    if (error instanceof UsageError) exit(2, `signer: ${error.message}; see signer --help`);
    else if (error.words) exit(1, `signer: ${error.words}`);
    else exit(1, unexpected(error));
  },
);
