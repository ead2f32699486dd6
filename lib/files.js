'use strict';
// The files a command works on: those named, and those found in the folders
// named (only their own files, or with `recursive` all below), in order:
// each folder's entries sorted by name, a subfolder's files where it sorts.
// Entries whose names start with a dot are skipped, symlinked folders are
// not followed, and `extensions` (lower case, without the dot) limits the
// files found; without `recursive`, `skipped()` is called for each folder
// left unwalked. READ_NOW: how the library and the command line open a
// file only to read it.

const fs = require('node:fs');
const path = require('node:path');
const { isUtf8 } = require('node:buffer');

// Read-only and non-blocking, so that opening a FIFO returns at once (it is
// then refused) rather than hold a thread until a writer comes. No such
// flag on Windows.
const READ_NOW = fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0);

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

// A folder's entry: its name, and for a name that is not valid UTF-8, the
// bytes that make it (or, where the host gives none, its name as read).
class Entry {
  constructor(name, dirent, bytes) {
    Object.assign(this, { name, dirent, bytes });
  }

  isDirectory() {
    return this.dirent.isDirectory();
  }

  isFile() {
    return this.dirent.isFile();
  }

  isSymbolicLink() {
    return this.dirent.isSymbolicLink();
  }
}

// readdir answers a name that is not valid UTF-8 with U+FFFD in its place,
// which names no file; only then is the folder read again as bytes to tell
// such names from real U+FFFD characters. Hosts that give no bytes (Bun
// answers Buffers without types, Deno the U+FFFD again) are told by the
// name not being found.
//
// Read whole and at once: a folder is sorted before any of it is given, so
// reading it in pieces would gain nothing, and a read through the thread
// pool would wait behind the very calls the walk feeds it (a turn of the
// pool a folder, which costs more than reading a small folder).
// Answers the entries, or a promise of them when some must be read as bytes.
function readFolder(dir, prefix) {
  const entries = fs.readdirSync(dir, { withFileTypes: true });
  if (!entries.some((entry) => entry.name.includes('\uFFFD'))) return entries.sort(byName);
  return readNames(dir, prefix, entries);
}

async function readNames(dir, prefix, entries) {
  const raw = await fs.promises.readdir(dir, { withFileTypes: true, encoding: 'buffer' }).catch(() => []);
  const withBytes = raw.length === entries.length && raw.every((entry) => Buffer.isBuffer(entry?.name));
  const read = withBytes
    ? raw.map((entry) => new Entry(entry.name.toString(), entry, isUtf8(entry.name) ? undefined : entry.name))
    : entries.map((entry) => new Entry(entry.name, entry));
  for (const entry of read) {
    if (entry.bytes || !entry.name.includes('\uFFFD')) continue;
    if (!(await fs.promises.lstat(prefix + entry.name).then(() => true, () => false))) entry.bytes = Buffer.from(entry.name);
  }
  return read.sort(byName);
}

function wanted(name, extensions) {
  if (!extensions) return true;
  return extensions.includes(path.extname(name).slice(1).toLowerCase());
}

// Calls `found(item)` for each item in order, and waits when it answers a
// promise (the reader is behind); stops when it answers false. An item is
// { file }; { file, badName } or { folder, badName } for a name that is not
// valid UTF-8, badName being { prefix, bytes } (such a folder is not
// walked: no file below it could be named); or { folder, error } for a
// folder that could not be read, after which the walk goes on.
async function walk(paths, options, found) {
  // Awaits only when the reader asks it to: most items cost no turn of the loop.
  const give = (item) => {
    const answer = found(item);
    return answer instanceof Promise ? answer.then((value) => value !== false) : answer !== false;
  };

  // `prefix` is `dir` and its separator, or '' for '.': names are joined to
  // it as they are, which is all path.join would do for them.
  async function folder(dir, prefix) {
    let entries;
    try {
      entries = readFolder(dir, prefix);
      if (entries instanceof Promise) entries = await entries;
    } catch (error) {
      return give({ folder: dir, error });
    }
    for (const entry of entries) {
      if (entry.name.startsWith('.')) continue;
      const file = prefix + entry.name;
      const badName = entry.bytes && { prefix, bytes: entry.bytes };
      let item;
      if (entry.isDirectory()) {
        if (!options.recursive) {
          options.skipped?.();
          continue;
        }
        if (badName) item = { folder: file, badName };
        else if (!(await folder(file, file + path.sep))) return false;
      } else if (wanted(entry.name, options.extensions)) {
        // A link to a file is taken; a link to a folder is not followed.
        const isFile = entry.isFile() || (entry.isSymbolicLink() && (await isFileAt(badName ? Buffer.concat([Buffer.from(prefix), entry.bytes]) : file)));
        if (isFile) item = badName ? { file, badName } : { file };
      }
      if (item) {
        const more = give(item);
        if (more === false || (more !== true && !(await more))) return false;
      }
    }
    return true;
  }

  for (const named of paths) {
    const stat = statOrNull(named);
    if (stat?.isDirectory()) {
      const base = path.join(named);
      const prefix = base === '.' ? '' : base.endsWith(path.sep) ? base : base + path.sep;
      if (!(await folder(base, prefix))) return;
    } else {
      // Named paths that are not folders are taken as they are, missing
      // ones too: the command reports them.
      if (!(await give({ file: named }))) return;
    }
  }
}

// Synchronous, as a folder's read is: through the pool it would cost each
// named path a turn of it, and the first the loading of fs.promises.
function statOrNull(named) {
  try {
    return fs.statSync(named);
  } catch {
    return null;
  }
}

const isFileAt = (file) => fs.promises.stat(file).then((target) => target.isFile(), () => false);

module.exports = { walk, READ_NOW };
