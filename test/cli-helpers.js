'use strict';
// What the command line's tests share: running it, and a small library of
// files in every state.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');

const ROOT = path.join(__dirname, '..');
const CLI = path.join(ROOT, 'bin', 'signer.js');

function cli(args, { cwd, input, env } = {}) {
  const run = spawnSync(process.execPath, [CLI, ...args], { cwd, input, encoding: 'utf8', env: { ...process.env, ...env } });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

// A script that runs `source`, then the command line (on its own
// arguments): hooks into a run that every host can start, as not all take
// node's -r.
function cliAfter(source) {
  return h.writeFile(h.scratchDir(), 'cli.js', Buffer.from(`${source}\nrequire(${JSON.stringify(CLI)});\n`));
}

// A small library: clip.mp4 open, locked.mp4 locked, plain.mp4 plain,
// appended.mp4 a locked WEE appended to, and a tree below.
function library() {
  const dir = h.scratchDir();
  const content = h.pattern(500);
  h.writeFile(dir, 'clip.mp4', h.signedByHand(content, 7, 9));
  h.writeFile(dir, 'locked.mp4', h.lockedByHand(content, 1, 2));
  h.writeFile(dir, 'plain.mp4', content);
  h.writeFile(dir, 'appended.mp4', Buffer.concat([h.lockedByHand(content, 3, 4), h.pattern(100)]));
  fs.mkdirSync(path.join(dir, 'shows', 'season1'), { recursive: true });
  fs.mkdirSync(path.join(dir, '.cache'));
  h.writeFile(dir, 'shows/a.mkv', h.signedByHand(content, 5, 6));
  h.writeFile(dir, 'shows/notes.txt', Buffer.from('notes'));
  h.writeFile(dir, 'shows/season1/b.MP4', h.lockedByHand(content, 8, 8));
  h.writeFile(dir, 'shows/.hidden.mp4', content);
  h.writeFile(dir, '.cache/c.mp4', content);
  if (process.platform !== 'win32') fs.symlinkSync(path.join(dir, 'shows'), path.join(dir, 'linked-shows'));
  return dir;
}

// A path below the library as the command line prints it, with this platform's separator.
const p = (relative) => path.join(...relative.split('/'));

module.exports = { ROOT, CLI, cli, cliAfter, library, p };
