'use strict';
// The files a command works on: those named, and those found in the folders
// named (only their own files, or with `recursive` all below). Entries whose
// names start with a dot are skipped, symlinked folders are not followed,
// and `extensions` (lower case, without the dot) limits the files found.

const fs = require('node:fs');
const path = require('node:path');

async function filesIn(dir, options, found) {
  const entries = await fs.promises.readdir(dir, { withFileTypes: true });
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const entry of entries) {
    if (entry.name.startsWith('.')) continue;
    const full = path.join(dir, entry.name);
    let isFile = entry.isFile();
    if (entry.isSymbolicLink()) {
      // A link to a file is taken; a link to a folder is not followed.
      isFile = await fs.promises.stat(full).then((target) => target.isFile(), () => false);
    }
    if (entry.isDirectory()) {
      if (options.recursive) await filesIn(full, options, found);
    } else if (isFile && wanted(entry.name, options.extensions)) {
      found.push(full);
    }
  }
}

function wanted(name, extensions) {
  if (!extensions) return true;
  return extensions.includes(path.extname(name).slice(1).toLowerCase());
}

// Named paths that are not folders are taken as they are, missing ones
// too: the command then reports them.
async function listFiles(paths, options) {
  const found = [];
  for (const named of paths) {
    const stat = await fs.promises.stat(named).catch(() => null);
    if (stat?.isDirectory()) await filesIn(named, options, found);
    else found.push(named);
  }
  return found;
}

module.exports = { listFiles };
