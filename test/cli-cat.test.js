'use strict';
// signer cat: the original video on stdout, the file left as it was; never
// to a terminal; a closed pipe ends it as it ends every command.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');
const { CLI, cli } = require('./cli-helpers');

const ORIGINAL = h.pattern(3 * 1024 * 1024 + 5, 11);

// The command line with stdout sent to a file, as `> out` does: its bytes.
function catToFile(args, dir) {
  const out = path.join(dir, `out-${Math.random().toString(36).slice(2)}`);
  const fd = fs.openSync(out, 'w');
  try {
    const run = spawnSync(process.execPath, [CLI, ...args], { stdio: ['ignore', fd, 'pipe'], encoding: 'utf8' });
    return { status: run.status, stderr: run.stderr, bytes: fs.readFileSync(out) };
  } finally {
    fs.closeSync(fd);
  }
}

test('signer cat writes the original bytes of a locked, an open and a plain file, and changes none', () => {
  const dir = h.scratchDir();
  for (const [name, bytes] of [
    ['locked.mp4', h.lockedByHand(ORIGINAL, 7, 9)],
    ['open.mkv', h.signedByHand(ORIGINAL, 7, 9)],
    ['plain.ts', ORIGINAL],
  ]) {
    const file = h.writeFile(dir, name, bytes);
    const run = catToFile(['cat', file], dir);
    assert.deepEqual([run.status, run.stderr], [0, ''], name);
    assert.ok(run.bytes.equals(ORIGINAL), `${name}: the original's bytes`);
    assert.ok(fs.readFileSync(file).equals(bytes), `${name}: unchanged`);
  }
});

test('signer cat fails with the library\'s code, and takes one FILE and no options', () => {
  const dir = h.scratchDir();
  const changed = h.signedByHand(ORIGINAL.subarray(0, 1000), 7, 9);
  changed[0] ^= 1;
  const file = h.writeFile(dir, 'changed.mp4', changed);
  const refused = catToFile(['cat', file], dir);
  assert.equal(refused.status, 1);
  assert.equal(refused.bytes.length, 0);
  assert.match(refused.stderr, /changed\.mp4: .*\(ERR_WEE_CHANGED\)\n$/);
  const missing = catToFile(['cat', path.join(dir, 'missing.mp4')], dir);
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /missing\.mp4: no such file \(ENOENT\)\n$/);
  for (const args of [['cat'], ['cat', file, file], ['cat', '--json', file], ['cat', '-r', dir]]) {
    const run = cli(args);
    assert.equal(run.status, 2, args.join(' '));
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /^signer: .*; see signer --help\n$/);
  }
});

const HAS_SCRIPT = process.platform === 'linux' && spawnSync('script', ['--version']).status === 0;
const RUNS_UNDER_SCRIPT = HAS_SCRIPT && spawnSync('script', ['-qec', `'${process.execPath}' '${CLI}' --version`, '/dev/null']).status === 0;

test('signer cat refuses a terminal as stdout', { skip: (!HAS_SCRIPT && 'needs script(1)') || (!RUNS_UNDER_SCRIPT && 'the host takes no Node.js command line from another program') }, () => {
  const file = h.writeFile(h.scratchDir(), 'locked.mp4', h.lockedByHand(ORIGINAL.subarray(0, 1000), 7, 9));
  const run = spawnSync('script', ['-qec', `'${process.execPath}' '${CLI}' cat '${file}'`, '/dev/null'], { encoding: 'utf8' });
  assert.equal(run.status, 2);
  assert.match(run.stdout, /^signer: cat writes a video, not text, and stdout is a terminal: .*; see signer --help\r?\n$/);
});

test('a closed pipe ends signer cat as it ends every command: nothing more, status 141', { skip: h.isWindows && 'needs POSIX pipes' }, () => {
  const file = h.writeFile(h.scratchDir(), 'locked.mp4', h.lockedByHand(ORIGINAL, 7, 9));
  const headed = spawnSync('bash', ['-c', `'${process.execPath}' '${CLI}' cat '${file}' | head -c 1000; exit "\${PIPESTATUS[0]}"`], {
    maxBuffer: 16 * 1024 * 1024,
  });
  assert.equal(headed.status, 141);
  assert.equal(headed.stderr.toString(), '');
  assert.ok(headed.stdout.equals(ORIGINAL.subarray(0, 1000)));
});
