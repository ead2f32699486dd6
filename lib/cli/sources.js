'use strict';
// Where a command's items come from: the files named and found in folders,
// the entries of a list, or one entry given on the command line. A source
// is { ahead, produce(found), describe(item), target(item), failure(item,
// error), noneFound() }, and for a list line(item), stop() and share():
// `produce` gives each item to `found` (and waits when it answers a
// promise), `ahead` items ahead of the work at most; `describe` names an
// item in a failure (its label shown as a terminal may show it); `target`
// is what the command's call works on, or throws the item's own failure;
// `failure` is a failed call's error as reported.

const fs = require('node:fs');
const path = require('node:path');
const { walk, READ_NOW } = require('../files');
const { show, showBytes, showArgument, bytesOfArgument } = require('./escape');
const { WORDS, failure } = require('./words');
const { isatty } = require('./output');

// How far a walk, and a list, may run ahead of the work: both bound memory.
const FOUND_AHEAD = 65536;
const LIST_AHEAD = 1024;

const encodingFailure = () => failure('ERR_NAME_ENCODING', WORDS.ERR_NAME_ENCODING);

// A named file that is not found may be one whose name is not valid UTF-8.
function namedFailure(file, error) {
  if (error.code !== 'ENOENT' || !file.includes('\uFFFD') || bytesOfArgument(file) === undefined) return error;
  return encodingFailure();
}

// The files named in `paths`, and those found in the folders among them.
function pathsSource(paths, { recursive = false, extensions } = {}) {
  const named = new Set(paths);
  let skippedFolders = 0;
  return {
    ahead: FOUND_AHEAD,
    produce: (found) => walk(paths, { recursive, extensions, skipped: () => skippedFolders++ }, found),
    describe(item) {
      const name = item.file ?? item.folder;
      const label = item.badName ? show(item.badName.prefix) + showBytes(item.badName.bytes) : named.has(name) ? showArgument(name) : show(name);
      return { label, object: item.file !== undefined ? { file: item.file } : { folder: item.folder } };
    },
    target(item) {
      if (item.error) throw item.error;
      if (item.badName) throw encodingFailure();
      return item.file;
    },
    failure: (item, error) => (named.has(item.file) ? namedFailure(item.file, error) : error),
    noneFound: () => (skippedFolders && !recursive ? 'no files found: add -r to walk the folders below' : 'no files found'),
  };
}

// One entry given on the command line.
function entrySource(entry) {
  return {
    ahead: 1,
    produce: async (found) => found({ entry }),
    describe: ({ entry: { file } }) => ({ label: showArgument(file), object: { file } }),
    target: ({ entry: given }) => given,
    failure: ({ entry: { file } }, error) => namedFailure(file, error),
    noneFound: () => 'no files found',
  };
}

// A list to read entry by entry: a regular file, or stdin (a file, a pipe
// or a terminal). A device or a folder could be endless or is no list, and
// is refused before anything is read.
function openList(from) {
  const source = from === '-' ? 'stdin' : from;
  const refuse = (code, why) => failure(code, `cannot read the list ${show(source)}: ${why} (${code})`);
  const unreadable = (error) => refuse(error.code, WORDS[error.code] ?? show(error.message));
  let fd = 0;
  let stat;
  try {
    if (from !== '-') fd = fs.openSync(from, READ_NOW);
    stat = fs.fstatSync(fd);
  } catch (error) {
    throw unreadable(error);
  }
  if (stat.isFile()) {
    const stream = fs.createReadStream(null, { fd, autoClose: from !== '-', highWaterMark: 65536 });
    return { source, stream, share: () => (stat.size ? stream.bytesRead / stat.size : 1), unreadable };
  }
  // A pipe by its mode bits too: on Windows isFIFO() is false, its fs.constants having no S_IFIFO.
  const pipe = stat.isFIFO() || stat.isSocket() || (stat.mode & 0o170000) === 0o010000;
  if (from === '-' && (pipe || isatty(0))) return { source, stream: process.stdin, unreadable };
  if (from !== '-') fs.closeSync(fd);
  if (stat.isDirectory()) throw refuse('EISDIR', 'is a folder');
  throw refuse('EINVAL', from === '-' ? 'not a file or a pipe' : 'not a regular file');
}

// The entries of a list, as items { line, entry }, with `error` for a bad
// entry, a name that is not valid UTF-8, or a file listed before. A list
// read with `nul` has records in place of lines, told as such.
function listSource(from, { nul = false } = {}) {
  const { FirstLines, linesOf, parseLine, EntryError, MAX_LINE } = require('../entries'); // only lists need it
  const list = openList(from);
  const unit = nul ? 'record' : 'line';
  const bad = (why) => failure('ERR_BAD_ENTRY', `bad ${unit}: ${why}`);
  async function produce(found) {
    const firstLines = new FirstLines();
    for await (const line of linesOf(list.stream, { nul })) {
      let item;
      if (line.tooLong) {
        item = { line: line.number, error: bad(`longer than ${MAX_LINE / 1024} KiB`) };
      } else {
        let entry;
        try {
          entry = parseLine(line.text, line.number);
        } catch (error) {
          if (!(error instanceof EntryError)) throw error;
          item = { line: line.number, error: bad(error.message) };
        }
        if (entry === null) continue;
        if (!item) {
          // The name holds the line's bytes that are not UTF-8 when it holds a U+FFFD.
          const badName = line.badUtf8 && entry.file.includes('\uFFFD');
          const first = badName ? undefined : firstLines.seen(path.resolve(entry.file), line.number);
          const error = badName ? encodingFailure() : first !== undefined && failure('ERR_LISTED_TWICE', `listed twice, first on ${unit} ${first}`);
          item = error ? { line: line.number, entry, error, badName } : { line: line.number, entry };
        }
      }
      let more = found(item);
      if (more instanceof Promise) more = await more;
      if (!more) return;
    }
  }
  let stopped = false;
  return {
    ahead: LIST_AHEAD,
    // A list that cannot be read to its end: what was done is still reported.
    produce: (found) =>
      produce(found).catch((error) => {
        if (!stopped) throw list.unreadable(error);
      }),
    // A failure names its file, or its place in the list when it has no
    // file or the file's name cannot be shown.
    describe: ({ line, entry, badName }) => ({
      label: entry && !badName ? show(entry.file) : `${show(list.source)}:${line}`,
      object: entry ? { file: entry.file, line } : { line },
    }),
    target(item) {
      if (item.error) throw item.error;
      return item.entry;
    },
    failure: (item, error) => error,
    line: (item) => item.line,
    stop() {
      stopped = true;
      list.stream.destroy();
    },
    share: list.share,
    noneFound: () => 'no files found',
  };
}

module.exports = { pathsSource, entrySource, listSource };
