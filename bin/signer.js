#!/usr/bin/env node
'use strict';
// The command line: inspect, sign, lock and unlock files and whole folders
// of them, through the promise API with bounded concurrency.
// Exit status: 0 when every file succeeded, 1 when any failed, 2 for a
// usage error.

const fs = require('node:fs');
const { version } = require('../package.json');
const { listFiles } = require('../lib/files');
const { parseEntries, parseId, EntryError, MAX_ID } = require('../lib/entries');

const COMMANDS = {
  info: {
    usage: 'signer info [-r] [--ext LIST] [--jobs N] [--json | --ndjson] [--verbose] PATH...',
    about: 'tell whether each file is plain, open or locked, and its ids',
    options: ['recursive', 'ext', 'jobs', 'json', 'ndjson', 'verbose'],
  },
  sign: {
    usage: 'signer sign FILE ID_USER ID_VIDEO\n  signer sign --from LIST [--jobs N] [--json | --ndjson] [--verbose]',
    about: `append the trailer with the two ids (each 0 to ${MAX_ID}); --from signs every entry of LIST (- for stdin),
                 one a line: {"file":…,"id_user":…,"id_video":…} or file,id_user,id_video`,
    options: ['from', 'jobs', 'json', 'ndjson', 'verbose'],
  },
  lock: {
    usage: 'signer lock [-r] [--ext LIST] [--jobs N] [--json | --ndjson] [--verbose] PATH...',
    about: 'scramble the first 48 bytes of each signed file (resign)',
    options: ['recursive', 'ext', 'jobs', 'json', 'ndjson', 'verbose'],
  },
  unlock: {
    usage: 'signer unlock [-r] [--ext LIST] [--jobs N] [--json | --ndjson] [--verbose] PATH...',
    about: 'put back the first 48 bytes of each signed file (unsign)',
    options: ['recursive', 'ext', 'jobs', 'json', 'ndjson', 'verbose'],
  },
  help: { usage: 'signer help [COMMAND]', about: 'this text, or a command\'s', options: [] },
};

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
  --jobs N         files worked on at once (default: the thread pool's size, ${defaultJobs()})
  --json           one JSON array on stdout, one object a file, failures included
  --ndjson         one JSON object a line on stdout, as each file finishes
  --verbose        add the library's own message to each failure
  -V, --version    the version
  -h, --help       this text`;

function usage() {
  const lines = Object.entries(COMMANDS).map(([, { usage: line, about }]) => `  ${line}\n                 ${about}`);
  return `Usage:\n${lines.join('\n')}\n\n${OPTION_HELP}\n\nExit status: 0 when all succeeded, 1 when any file failed, 2 for a usage error.\n`;
}

function commandUsage(name) {
  const { usage: line, about } = COMMANDS[name];
  return `Usage:\n  ${line}\n\n${about.replace(/\s+/g, ' ')}\n\nSee signer --help for the options.\n`;
}

function defaultJobs() {
  return Number(process.env.UV_THREADPOOL_SIZE) || 4;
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
    const [name, inline] = arg.startsWith('--') && arg.includes('=') ? [arg.slice(0, arg.indexOf('=')), arg.slice(arg.indexOf('=') + 1)] : [arg, undefined];
    const option = OPTIONS[name];
    if (!option) throw new UsageError(`unknown option '${name}'`, 'the options are listed under Options');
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
    throw new UsageError(`--jobs must be a whole number from 1 to 1024, not '${options.jobs}'`, 'for example --jobs 8');
  }
  if (options.ext !== undefined && !/^\.?[A-Za-z0-9]+(,\.?[A-Za-z0-9]+)*$/.test(options.ext)) {
    throw new UsageError(`--ext takes extensions separated by commas, not '${options.ext}'`, 'for example --ext mp4,mkv');
  }
}

// Failures in the command line's own words, by their code.
const WORDS = {
  ERR_NOT_WEE: 'not signed',
  ERR_WEE_TOO_SHORT: 'too short for a WEE',
  ERR_WEE_LOCKED: 'starts with a locked header (a locked file that was appended to); not signed',
  ERR_WEE_CHANGED: 'its start has been changed since it was signed (by another program, or a crash); left as it is',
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

// { code, message } in the command line's words; with `verbose`, `detail`
// is the library's (or the system's) own message.
function describeError(error, verbose) {
  const code = error.code ?? 'UNKNOWN';
  const message = code === 'ERR_BAD_ENTRY' ? `bad line: ${error.message}` : (WORDS[code] ?? 'failed');
  return verbose && code !== 'ERR_BAD_ENTRY' ? { code, message, detail: error.message } : { code, message };
}

// A live line on stderr, only when stderr is a terminal and the output is
// for people: from the start for runs over 100 files, else after a second.
class Progress {
  constructor(total, enabled) {
    this.total = total;
    this.done = 0;
    this.start = Date.now();
    this.shown = false;
    this.drawn = false;
    this.enabled = enabled;
    if (!enabled) return;
    if (total > 100) {
      this.shown = true;
      this.draw();
    }
    this.timer = setInterval(() => {
      if (!this.shown && Date.now() - this.start >= 1000) this.shown = true;
      this.draw();
    }, 100);
    this.timer.unref();
  }

  draw() {
    if (!this.shown) return;
    const seconds = (Date.now() - this.start) / 1000;
    const rate = seconds > 0 ? this.done / seconds : 0;
    const left = rate > 0 ? Math.ceil((this.total - this.done) / rate) : '?';
    process.stderr.write(`\r\x1b[K${this.done}/${this.total} files, ${Math.round(rate)} files/s, ${left}s left`);
    this.drawn = true;
  }

  // Writes a line of output without tearing the progress line, which the
  // next tick draws again.
  around(write) {
    if (this.drawn) process.stderr.write('\r\x1b[K');
    this.drawn = false;
    write();
  }

  stop() {
    if (!this.enabled) return;
    clearInterval(this.timer);
    if (this.drawn) process.stderr.write('\r\x1b[K');
  }
}

// Collects each file's result and writes it: human lines in the files'
// order (successes on stdout, failures on stderr), --ndjson as each
// finishes, --json as one array at the end.
class Report {
  constructor(total, options) {
    this.options = options;
    this.mode = options.json ? 'json' : options.ndjson ? 'ndjson' : 'human';
    this.results = new Array(total);
    this.next = 0;
    this.failed = 0;
    this.progress = new Progress(total, this.mode === 'human' && process.stderr.isTTY === true);
  }

  ok(index, object, line) {
    this.settle(index, { object: { ...object, ok: true }, line });
  }

  fail(index, object, error, label = object.file) {
    this.failed++;
    const described = describeError(error, this.options.verbose);
    this.settle(index, {
      object: { ...object, ok: false, error: described },
      failure: `${label}: ${described.message} (${described.code})${described.detail ? `: ${described.detail}` : ''}`,
    });
  }

  settle(index, result) {
    this.progress.done++;
    if (this.mode === 'ndjson') {
      process.stdout.write(`${JSON.stringify(result.object)}\n`);
      return;
    }
    this.results[index] = result;
    if (this.mode !== 'human') return;
    for (; this.next < this.results.length && this.results[this.next]; this.next++) {
      const { line, failure } = this.results[this.next];
      this.progress.around(() => (failure ? process.stderr.write(`${failure}\n`) : process.stdout.write(`${line}\n`)));
    }
  }

  finish() {
    this.progress.stop();
    if (this.mode === 'json') process.stdout.write(`${JSON.stringify(this.results.map((result) => result.object))}\n`);
    return this.failed ? 1 : 0;
  }
}

// Runs `work(item, index)` for every item, `jobs` at a time.
async function eachLimited(items, jobs, work) {
  let next = 0;
  const runner = async () => {
    while (next < items.length) {
      const index = next++;
      await work(items[index], index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(jobs, items.length) }, runner));
}

// The addon, or one line that says how to build it and exit status 1.
function loadSigner() {
  try {
    return require('..');
  } catch (error) {
    const missing = /No native build was found/.test(error.message) || ['MODULE_NOT_FOUND', 'ERR_DLOPEN_FAILED'].includes(error.code);
    if (!missing) throw error;
    process.stderr.write('signer: the native addon is not built for this Node.js: run npm rebuild kelvo-signer\n');
    process.exit(1);
  }
}

const idsText = ({ id_user, id_video }) => `id_user ${id_user}, id_video ${id_video}`;

const FILE_ACTIONS = {
  async info(signer, file) {
    const { stateOf } = require('../lib/state');
    const { state, lockedStart, ...ids } = await stateOf(signer, file);
    const object = { file, state, ...ids, ...(lockedStart && { locked_start: true }) };
    if (state === 'plain') return { object, line: `${file}: plain${lockedStart ? ' (start is a locked header)' : ''}` };
    return { object, line: `${file}: ${state}, ${idsText(ids)}` };
  },
  async lock(signer, file) {
    await signer.promises.resign(file);
    return { object: { file, state: 'locked' }, line: `${file}: locked` };
  },
  async unlock(signer, file) {
    await signer.promises.unsign(file);
    return { object: { file, state: 'open' }, line: `${file}: unlocked` };
  },
};

async function runOnFiles(command, args, options) {
  if (args.length === 0) throw new UsageError(`${command} needs at least one PATH`, `for example signer ${command} clip.mp4`);
  const signer = loadSigner();
  const extensions = options.ext?.split(',').map((ext) => ext.replace(/^\./, '').toLowerCase());
  const files = await listFiles(args, { recursive: options.recursive === true, extensions });
  const report = new Report(files.length, options);
  await eachLimited(files, Number(options.jobs ?? defaultJobs()), async (file, index) => {
    try {
      const { object, line } = await FILE_ACTIONS[command](signer, file);
      report.ok(index, object, line);
    } catch (error) {
      report.fail(index, { file }, error);
    }
  });
  return report.finish();
}

async function signOne(signer, { file, id_user, id_video }) {
  const signed = (await signer.promises.sign(file, id_user, id_video, '')) !== undefined;
  return {
    object: { file, signed, id_user, id_video },
    line: signed ? `${file}: signed` : `${file}: already a WEE, unchanged`,
  };
}

async function runSign(args, options) {
  let entries;
  let source;
  if (options.from !== undefined) {
    if (args.length) throw new UsageError('sign --from takes no FILE', 'put every file in the list');
    source = options.from === '-' ? 'stdin' : options.from;
    let text;
    try {
      text = fs.readFileSync(options.from === '-' ? 0 : options.from, 'utf8');
    } catch (error) {
      process.stderr.write(`signer: cannot read the list ${source}: ${describeError(error).message} (${error.code})\n`);
      return 1;
    }
    entries = parseEntries(text);
  } else {
    if (args.length !== 3) throw new UsageError('sign needs FILE ID_USER ID_VIDEO', 'for example signer sign clip.mp4 7 9');
    const [file, user, video] = args;
    try {
      entries = [{ entry: { file, id_user: parseId(user, 'ID_USER'), id_video: parseId(video, 'ID_VIDEO') } }];
    } catch (error) {
      if (error instanceof EntryError) throw new UsageError(error.message, 'give a whole number without a sign');
      throw error;
    }
  }
  const signer = loadSigner();
  const report = new Report(entries.length, options);
  await eachLimited(entries, Number(options.jobs ?? defaultJobs()), async ({ entry, line, error }, index) => {
    if (error) {
      const failure = Object.assign(new Error(error), { code: 'ERR_BAD_ENTRY' });
      report.fail(index, { line }, failure, `${source}:${line}`);
      return;
    }
    try {
      const { object, line: text } = await signOne(signer, entry);
      report.ok(index, line ? { ...object, line } : object, text);
    } catch (failure) {
      report.fail(index, line ? { file: entry.file, line } : { file: entry.file }, failure);
    }
  });
  return report.finish();
}

async function main(argv) {
  const { command, args, options } = parse(argv);
  if (options.version) {
    process.stdout.write(`${version}\n`);
    return 0;
  }
  if (options.help || command === 'help') {
    const topic = command === 'help' ? args[0] : command;
    if (topic !== undefined && !COMMANDS[topic]) throw new UsageError(`no command '${topic}'`, 'the commands are info, sign, lock, unlock and help');
    process.stdout.write(topic && topic !== 'help' ? commandUsage(topic) : usage());
    return 0;
  }
  if (command === undefined) throw new UsageError('a command is needed', 'for example signer info clip.mp4');
  if (!COMMANDS[command]) throw new UsageError(`unknown command '${command}'`, 'the commands are info, sign, lock, unlock and help');
  checkOptions(command, options);
  return command === 'sign' ? runSign(args, options) : runOnFiles(command, args, options);
}

main(process.argv.slice(2)).then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`signer: ${error.message}; see signer --help\n`);
    process.exitCode = 2;
  },
);
