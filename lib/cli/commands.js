'use strict';
// The commands, a row each: the usage and what it does, the options it
// takes, its outcomes in the summary's order, where its items come from
// (`source`, from its arguments and options) and the addon's call for each
// (`call`, answering { outcome, object, line } or throwing the failure);
// and for a command whose files need not each wait alone, `callMany`,
// answering such a result or an Error for each of many in one go.

const fs = require('node:fs');
const path = require('node:path');
// ../entries is loaded only by what needs it (sign, the usage): info runs
// without it, each module loaded costing every run.
const entries = () => require('../entries');
const { READ_NOW } = require('../files');
const { pathsSource, entrySource, listSource } = require('./sources');
const { show } = require('./escape');
const { WORDS, failure, UsageError } = require('./words');
const { output } = require('./output');

const OUTPUT_OPTIONS = ['jobs', 'json', 'ndjson', 'quiet', 'verbose'];
const PATH_OPTIONS = ['recursive', 'ext', ...OUTPUT_OPTIONS];
const PATHS_USAGE = '[-r] [--ext LIST] [--jobs N] [--json | --ndjson] [-q] [--verbose] [--] PATH...';
const MIN_SIGNED = 48; // sign refuses a shorter file

function paths(command) {
  return (args, options) => {
    if (args.length === 0) throw new UsageError(`${command} needs at least one PATH`, `for example signer ${command} clip.mp4`);
    return pathsSource(args, options);
  };
}

const idsText = ({ id_user, id_video }) => `id_user ${id_user}, id_video ${id_video}`;

// info's result for a file, from what inspect found; the line for people
// only when it is shown (not with --json or --ndjson).
function infoOf(file, found, options) {
  const { state } = found;
  const lines = !options.json && !options.ndjson;
  if (state === 'plain') return { outcome: 'plain', object: { file, state }, line: lines && `${file}: plain` };
  // A locked WEE that something appended to: plain, and sign refuses it.
  if (state === 'plain-locked-start') {
    return { outcome: 'plain', object: { file, state: 'plain', locked_start: true }, line: lines && `${file}: plain (start is a locked header)` };
  }
  const object = { file, state, id_user: found.id_user, id_video: found.id_video };
  return { outcome: state, object, line: lines && `${file}: ${state}, ${idsText(found)}` };
}

// What `sign` makes of a file that already is a WEE, as `inspect` found it.
function alreadySigned(file, found, { id_user, id_video }) {
  const ids = { id_user: found.id_user, id_video: found.id_video };
  if (found.state === 'changed') throw failure('ERR_WEE_CHANGED', WORDS.ERR_WEE_CHANGED, { fields: ids });
  if (found.state !== 'open' && found.state !== 'locked') throw failure('ERR_NOT_WEE', WORDS.ERR_NOT_WEE);
  if (ids.id_user !== id_user || ids.id_video !== id_video) throw failure('ERR_WEE_OTHER_IDS', `already signed with ${idsText(ids)}`, { fields: ids });
  return { outcome: 'already signed', object: { file, signed: false, id_user, id_video }, line: `${file}: already signed` };
}

async function sign(signer, entry) {
  const { file, id_user, id_video } = entry;
  if ((await signer.promises.sign(file, id_user, id_video, '')) !== undefined) {
    return { outcome: 'signed', object: { file, signed: true, id_user, id_video }, line: `${file}: signed` };
  }
  // sign answers alike for every file with a trailer; a changed one is not "already signed".
  return alreadySigned(file, await signer.promises.inspect(file), entry);
}

// What sign would do, found without writing: the file's state, its size
// and whether it may be written.
async function wouldSign(signer, entry) {
  const { file, id_user, id_video } = entry;
  const found = await signer.promises.inspect(file);
  if (found.state === 'plain-locked-start') throw failure('ERR_WEE_LOCKED', WORDS.ERR_WEE_LOCKED);
  if (found.state !== 'plain') return alreadySigned(file, found, entry);
  if ((await fs.promises.stat(file)).size < MIN_SIGNED) throw failure('ERR_WEE_TOO_SHORT', WORDS.ERR_WEE_TOO_SHORT);
  await fs.promises.access(file, fs.constants.W_OK);
  return { outcome: 'would sign', object: { file, would_sign: true, id_user, id_video }, line: `${file}: would sign` };
}

function signSource(args, options) {
  const from = options.from ?? options.from0;
  if (from !== undefined) {
    const flag = options.from !== undefined ? '--from' : '--from0';
    if (args.length) throw new UsageError(`sign ${flag} takes no FILE`, 'put every file in the list');
    return listSource(from, { nul: options.from0 !== undefined });
  }
  if (args.length !== 3) throw new UsageError('sign needs FILE ID_USER ID_VIDEO', 'for example signer sign clip.mp4 7 9');
  const [file, user, video] = args;
  const { parseId, EntryError } = entries();
  try {
    return entrySource({ file, id_user: parseId(user, 'ID_USER'), id_video: parseId(video, 'ID_VIDEO') });
  } catch (error) {
    if (error instanceof EntryError) throw new UsageError(show(error.message), 'give a whole number without a sign');
    throw error;
  }
}

// The original video of one file, written to stdout as it is read. A
// stdout that cannot be written ends it as it ends every run (output.js):
// the rest is not read, and the exit status tells.
async function cat(signer, { file }) {
  const stream = signer.createReadStream(file, { highWaterMark: 1024 * 1024 });
  for await (const chunk of stream) {
    output.writeBytes(1, chunk);
    if (output.error) {
      stream.destroy();
      break;
    }
  }
  return { outcome: 'written', object: { file }, line: '' };
}

function catSource(args) {
  if (args.length !== 1) throw new UsageError('cat needs one FILE', 'for example signer cat clip.mp4 | ffplay -');
  if (output.terminal[1]) {
    throw new UsageError('cat writes a video, not text, and stdout is a terminal', 'send it to a program or a file: signer cat clip.mp4 | ffplay -');
  }
  return entrySource({ file: args[0] });
}

// The first 48 bytes of `file`, or fewer for a shorter one; null for what
// is no regular file, which repair refuses.
function readStart(file) {
  const descriptor = fs.openSync(file, READ_NOW);
  try {
    if (!fs.fstatSync(descriptor).isFile()) return null;
    const start = Buffer.alloc(48);
    return start.subarray(0, fs.readSync(descriptor, start, 0, start.length, 0));
  } finally {
    fs.closeSync(descriptor);
  }
}

// `bytes` in `save` and on the disk, its name too where the system lets a
// folder be flushed. `create`: a new file only, never one that holds
// another repair's bytes.
function keepBytes(save, bytes, create) {
  let descriptor;
  try {
    descriptor = fs.openSync(save, create ? 'wx' : 'r+');
  } catch (error) {
    if (error.code === 'EEXIST') throw failure('ERR_SAVE_EXISTS', WORDS.ERR_SAVE_EXISTS, { save });
    throw error;
  }
  try {
    fs.writeSync(descriptor, bytes, 0, bytes.length, 0);
    fs.ftruncateSync(descriptor, bytes.length);
    fs.fsyncSync(descriptor);
  } finally {
    fs.closeSync(descriptor);
  }
  if (create && process.platform !== 'win32') {
    const folder = fs.openSync(path.dirname(path.resolve(save)), 'r');
    try {
      fs.fsyncSync(folder);
    } finally {
      fs.closeSync(folder);
    }
  }
}

const REPAIRED = { changed: 'repaired', locked: 'unlocked', open: 'already open' };

// repair, the bytes it replaces kept first in the --save file when there
// is one: those the file has when it is read here, then what repair says
// it replaced, should the start have changed in between. Nothing replaced
// (an open WEE), or a failure that wrote nothing (anything but a write's),
// leaves no --save file behind.
async function repair(signer, { file }, options) {
  const before = options.save === undefined ? null : readStart(file);
  const save = before && options.save;
  if (save) keepBytes(save, before, true);
  let found;
  try {
    found = await signer.promises.repair(file);
  } catch (error) {
    if (save && !/ >> Can't write file: /.test(error.message)) fs.rmSync(save, { force: true });
    throw error;
  }
  const { was, replaced } = found;
  const saved = save && replaced.length > 0;
  if (save && !saved) fs.rmSync(save, { force: true });
  else if (saved && !replaced.equals(before)) keepBytes(save, replaced, false);
  const outcome = REPAIRED[was];
  const hex = replaced.toString('hex');
  const object = { file, was, state: 'open', replaced: hex, ...(saved && { saved: save }) };
  const told = !replaced.length ? 'nothing replaced' : saved ? `the 48 bytes replaced are in ${save}` : `replaced ${hex}`;
  const why = was === 'open' ? '' : ` (it was ${was})`;
  return { outcome, object, line: `${file}: ${outcome}${why}, ${told}` };
}

function repairSource(args) {
  if (args.length !== 1) throw new UsageError('repair needs one FILE', 'for example signer repair --save clip.start clip.mp4');
  return entrySource({ file: args[0] });
}

const COMMANDS = {
  info: {
    usage: [`signer info ${PATHS_USAGE}`],
    about: ['tell whether each file is plain, open, locked or changed (its start rewritten), and its ids'],
    options: PATH_OPTIONS,
    outcomes: ['open', 'locked', 'changed', 'plain'],
    source: paths('info'),
    call: async (signer, file, options) => infoOf(file, await signer.promises.inspect(file), options),
    // Chunks of files as the walk finds them, each inspected in one call;
    // a file's failure is its entry, an Error.
    callMany: async (signer, files, options) =>
      (await signer.promises.inspectMany(files)).map((found, i) => (found instanceof Error ? found : infoOf(files[i], found, options))),
  },
  sign: {
    usage: [
      'signer sign [--dry-run] FILE ID_USER ID_VIDEO',
      'signer sign --from LIST | --from0 LIST [--dry-run] [--jobs N] [--json | --ndjson] [-q] [--verbose]',
    ],
    get about() {
      return [
        `append the trailer with the two ids (each 0 to ${entries().MAX_ID}); --from signs every entry`,
        'of LIST (a file, or - for stdin), one a line: {"file":…,"id_user":…,"id_video":…} or',
        'file,id_user,id_video (a name in double quotes may hold commas and "" for a quote);',
        '--from0 reads the same entries separated by NUL bytes; --dry-run checks and writes nothing',
      ];
    },
    options: ['from', 'from0', 'dryRun', ...OUTPUT_OPTIONS],
    outcomes: ['signed', 'would sign', 'already signed'],
    source: signSource,
    call: (signer, entry, options) => (options.dryRun ? wouldSign(signer, entry) : sign(signer, entry)),
  },
  lock: {
    usage: [`signer lock ${PATHS_USAGE}`],
    about: ['scramble the first 48 bytes of each signed file (resign)'],
    options: PATH_OPTIONS,
    outcomes: ['locked'],
    source: paths('lock'),
    async call(signer, file) {
      await signer.promises.resign(file);
      return { outcome: 'locked', object: { file, state: 'locked' }, line: `${file}: locked` };
    },
  },
  unlock: {
    usage: [`signer unlock ${PATHS_USAGE}`],
    about: ['put back the first 48 bytes of each signed file (unsign)'],
    options: PATH_OPTIONS,
    outcomes: ['unlocked'],
    source: paths('unlock'),
    async call(signer, file) {
      await signer.promises.unsign(file);
      return { outcome: 'unlocked', object: { file, state: 'open' }, line: `${file}: unlocked` };
    },
  },
  cat: {
    usage: ['signer cat FILE'],
    about: [
      'write the original video of FILE to stdout, locked or not, and change nothing:',
      'signer cat clip.mp4 | ffplay -. stdout must not be a terminal',
    ],
    options: [],
    outcomes: ['written'],
    // Its successes print nothing: stdout is the video.
    quiet: true,
    source: catSource,
    call: cat,
  },
  repair: {
    usage: ['signer repair [--save SAVE] [--json | --ndjson] [-q] [--verbose] [--] FILE'],
    about: [
      'put back the first 48 bytes FILE was signed with, whatever they are now: for a changed',
      'file, which lock and unlock refuse (a locked one is unlocked); prints the bytes replaced',
      'as hex, or writes them to SAVE, a new file, before the repair',
    ],
    options: ['save', 'json', 'ndjson', 'quiet', 'verbose'],
    outcomes: ['repaired', 'unlocked', 'already open'],
    source: repairSource,
    call: repair,
  },
  help: { usage: ['signer help [COMMAND]'], about: ["this text, or a command's"], options: [] },
};

// The addon, or a failure that says how to build it.
function loadSigner() {
  try {
    return require('../..');
  } catch (error) {
    const missing = /No native build was found/.test(error.message) || ['MODULE_NOT_FOUND', 'ERR_DLOPEN_FAILED'].includes(error.code);
    if (!missing) throw error;
    throw failure('ERR_NO_ADDON', 'the native addon is not built for this Node.js: run npm rebuild kelvo-signer');
  }
}

module.exports = { COMMANDS, loadSigner };
