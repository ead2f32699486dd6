'use strict';
// The command line: a table of invocations with their exit status, stdout
// and stderr; folders; lists; JSON; progress on a terminal and not in a
// pipe; and what the package ships.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const h = require('./helpers');

const ROOT = path.join(__dirname, '..');
const CLI = path.join(ROOT, 'bin', 'signer.js');
const { version } = require('../package.json');

function cli(args, { cwd, input, env } = {}) {
  const run = spawnSync(process.execPath, [CLI, ...args], { cwd, input, encoding: 'utf8', env: { ...process.env, ...env } });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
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

const USAGE = (text) => ({ status: 2, stdout: '', stderr: `signer: ${text}; see signer --help\n` });

test('invocations: exit status, stdout and stderr', () => {
  const dir = library();
  const out = (...lines) => lines.map((line) => `${line}\n`).join('');
  const cases = [
    [['info', 'clip.mp4', 'locked.mp4', 'plain.mp4', 'appended.mp4'], { status: 0, stdout: out('clip.mp4: open, id_user 7, id_video 9', 'locked.mp4: locked, id_user 1, id_video 2', 'plain.mp4: plain', 'appended.mp4: plain (start is a locked header)'), stderr: '' }],
    [['info', 'missing.mp4', 'clip.mp4'], { status: 1, stdout: out('clip.mp4: open, id_user 7, id_video 9'), stderr: out('missing.mp4: no such file (ENOENT)') }],
    [['lock', 'plain.mp4', '--verbose'], { status: 1, stdout: '', stderr: out("plain.mp4: not signed (ERR_NOT_WEE): KelvoSigner-->resign >> File: 'plain.mp4' is not a WEE.") }],
    [['unlock', 'plain.mp4'], { status: 1, stdout: '', stderr: out('plain.mp4: not signed (ERR_NOT_WEE)') }],
    [['sign', 'nothere.mp4', '1', '2'], { status: 1, stdout: '', stderr: out('nothere.mp4: no such file (ENOENT)') }],
    [['sign', 'appended.mp4', '1', '2'], { status: 1, stdout: '', stderr: out('appended.mp4: starts with a locked header (a locked file that was appended to); not signed (ERR_WEE_LOCKED)') }],
    [['sign', 'clip.mp4', '1', '2'], { status: 0, stdout: out('clip.mp4: already a WEE, unchanged'), stderr: '' }],
    [['--version'], { status: 0, stdout: out(version), stderr: '' }],
    [['-V'], { status: 0, stdout: out(version), stderr: '' }],
    [['sign', 'clip.mp4', '-1', '2'], USAGE("ID_USER must be an integer from 0 to 4294967295, not '-1': give a whole number without a sign")],
    [['sign', 'clip.mp4', '1', '4294967296'], USAGE("ID_VIDEO must be an integer from 0 to 4294967295, not '4294967296': give a whole number without a sign")],
    [['sign', 'clip.mp4', '1'], USAGE('sign needs FILE ID_USER ID_VIDEO: for example signer sign clip.mp4 7 9')],
    [[], USAGE('a command is needed: for example signer info clip.mp4')],
    [['frobnicate'], USAGE("unknown command 'frobnicate': the commands are info, sign, lock, unlock and help")],
    [['info'], USAGE('info needs at least one PATH: for example signer info clip.mp4')],
    [['info', '--bogus', 'clip.mp4'], USAGE("unknown option '--bogus': the options are listed under Options")],
    [['info', '--from', 'list', 'clip.mp4'], USAGE('--from does not go with info: it goes with sign')],
    [['lock', '--jobs', '0', 'clip.mp4'], USAGE("--jobs must be a whole number from 1 to 1024, not '0': for example --jobs 8")],
    [['info', '--json', '--ndjson', 'clip.mp4'], USAGE('--json and --ndjson exclude each other: choose one')],
    [['help', 'nope'], USAGE("no command 'nope': the commands are info, sign, lock, unlock and help")],
  ];
  for (const [args, expected] of cases) assert.deepEqual(cli(args, { cwd: dir }), expected, args.join(' '));
  assert.equal(fs.existsSync(path.join(dir, 'nothere.mp4')), false, 'sign creates no file');

  for (const args of [['--help'], ['help'], ['help', 'sign'], ['lock', '--help']]) {
    const run = cli(args);
    assert.equal(run.status, 0, args.join(' '));
    assert.match(run.stdout, /^Usage:\n {2}signer /);
  }
  assert.match(cli(['help', 'sign']).stdout, /--from LIST/);
});

test('lock and unlock whole folders, recursively, by extension', () => {
  const dir = library();
  const run = cli(['lock', '-r', '--ext', 'mp4,mkv', '--jobs', '2', '.'], { cwd: dir });
  // plain.mp4 and appended.mp4 fail; the rest are locked; dot entries, notes.txt and the symlinked folder are left alone.
  assert.deepEqual(run, {
    status: 1,
    stdout: ['clip.mp4: locked', 'locked.mp4: locked', `${p('shows/a.mkv')}: locked`, `${p('shows/season1/b.MP4')}: locked`, ''].join('\n'),
    stderr: ['appended.mp4: not signed (ERR_NOT_WEE)', 'plain.mp4: not signed (ERR_NOT_WEE)', ''].join('\n'),
  });
  const info = cli(['info', '-r', '--json', 'shows', 'clip.mp4'], { cwd: dir });
  assert.equal(info.status, 0);
  assert.deepEqual(JSON.parse(info.stdout), [
    { file: p('shows/a.mkv'), state: 'locked', id_user: 5, id_video: 6, ok: true },
    { file: p('shows/notes.txt'), state: 'plain', ok: true },
    { file: p('shows/season1/b.MP4'), state: 'locked', id_user: 8, id_video: 8, ok: true },
    { file: 'clip.mp4', state: 'locked', id_user: 7, id_video: 9, ok: true },
  ]);
  // Without -r a folder gives only its own files.
  assert.deepEqual(cli(['unlock', '--ext', 'mkv', 'shows'], { cwd: dir }), { status: 0, stdout: `${p('shows/a.mkv')}: unlocked\n`, stderr: '' });
  assert.deepEqual(fs.readFileSync(path.join(dir, 'shows/a.mkv')), h.signedByHand(h.pattern(500), 5, 6));
  assert.deepEqual(fs.readFileSync(path.join(dir, '.cache/c.mp4')), h.pattern(500), 'dot folders untouched');
});

test('sign --from a list of NDJSON and CSV lines, bad lines reported by number', () => {
  const dir = library();
  h.writeFile(dir, 'one,two.mp4', h.pattern(300, 1));
  h.writeFile(dir, 'three.mp4', h.pattern(300, 3));
  const list = [
    'file,id_user,id_video',
    '{"file":"three.mp4","id_user":3,"id_video":33}',
    'one,two.mp4,12,34',
    '',
    'clip.mp4,x,1',
    '{"file":"gone.mp4","id_user":1,"id_video":1}',
    '{"file":"clip.mp4"',
  ].join('\n');
  const run = cli(['sign', '--from', '-', '--json'], { cwd: dir, input: list });
  assert.equal(run.status, 1);
  assert.deepEqual(JSON.parse(run.stdout), [
    { file: 'three.mp4', signed: true, id_user: 3, id_video: 33, line: 2, ok: true },
    { file: 'one,two.mp4', signed: true, id_user: 12, id_video: 34, line: 3, ok: true },
    { line: 5, ok: false, error: { code: 'ERR_BAD_ENTRY', message: "bad line: id_user must be an integer from 0 to 4294967295, not 'x'" } },
    { file: 'gone.mp4', line: 6, ok: false, error: { code: 'ENOENT', message: 'no such file' } },
    { line: 7, ok: false, error: { code: 'ERR_BAD_ENTRY', message: 'bad line: not valid JSON' } },
  ]);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'one,two.mp4')), h.signedByHand(h.pattern(300, 1), 12, 34));
  assert.equal(fs.existsSync(path.join(dir, 'gone.mp4')), false);

  h.writeFile(dir, 'list.csv', Buffer.from('plain.mp4,5,6\nbad line\n'));
  assert.deepEqual(cli(['sign', '--from', 'list.csv'], { cwd: dir }), {
    status: 1,
    stdout: 'plain.mp4: signed\n',
    stderr: 'list.csv:2: bad line: expected file,id_user,id_video (ERR_BAD_ENTRY)\n',
  });
  const ndjson = cli(['info', '--ndjson', 'plain.mp4', 'missing'], { cwd: dir });
  assert.deepEqual(ndjson.stdout.trim().split('\n').map(JSON.parse).sort((a, b) => a.file.localeCompare(b.file)), [
    { file: 'missing', ok: false, error: { code: 'ENOENT', message: 'no such file' } },
    { file: 'plain.mp4', state: 'open', id_user: 5, id_video: 6, ok: true },
  ]);
});

const HAS_SCRIPT = ['script', 'flock'].every((tool) => process.platform === 'linux' && spawnSync(tool, ['--version']).status === 0);

// Whether this host runs the command line when script(1) starts it: Deno
// rewrites Node's command line only for the children it starts itself.
const RUNS_UNDER_SCRIPT = HAS_SCRIPT && spawnSync('script', ['-qec', `'${process.execPath}' '${CLI}' --version`, '/dev/null']).status === 0;
const PROGRESS_SKIP = (!HAS_SCRIPT && 'needs script(1)') || (!RUNS_UNDER_SCRIPT && 'the host takes no Node.js command line from another program');

test('progress shows on a terminal for a run over 100 files or over a second, never in a pipe or with JSON', { skip: PROGRESS_SKIP }, async () => {
  const dir = h.scratchDir();
  for (let i = 0; i < 150; i++) h.writeFile(dir, `f${i}.mp4`, h.pattern(200, i));
  const command = (args) => [process.execPath, CLI, ...args].map((word) => `'${word}'`).join(' ');
  // stderr is the pseudo-terminal; stdout goes to a file.
  const onTerminal = (args) => {
    const out = path.join(h.scratchDir(), 'stdout.txt');
    const run = spawnSync('script', ['-qfec', `${command(args)} > '${out}'`, '/dev/null'], { cwd: dir, encoding: 'utf8' });
    return { status: run.status, terminal: run.stdout, stdout: fs.readFileSync(out, 'utf8') };
  };
  const human = onTerminal(['info', '.']);
  assert.equal(human.status, 0);
  assert.match(human.terminal, /\d+\/150 files, \d+ files\/s, (\d+|\?)s left/);
  assert.doesNotMatch(human.stdout, /files\/s/);
  assert.equal(human.stdout.trim().split('\n').length, 150);

  const json = onTerminal(['info', '--json', '.']);
  assert.doesNotMatch(json.terminal, /files\/s/);
  assert.equal(JSON.parse(json.stdout).length, 150);

  const piped = cli(['info', '.'], { cwd: dir });
  assert.equal(piped.stderr, '');

  // A short run shows it too once it has lasted a second: here a lock held
  // by another program makes the writer wait.
  const held = h.writeFile(dir, 'held.mp4', h.signedByHand(h.pattern(200), 1, 1));
  const holder = spawn('flock', ['--no-fork', '-x', held, '-c', 'echo held; exec sleep 30']);
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const slow = onTerminal(['lock', 'f1.mp4', 'held.mp4']);
  holder.kill();
  assert.match(slow.terminal, /\d+\/2 files, \d+ files\/s, (\d+|\?)s left/);
  assert.match(slow.terminal, /held\.mp4: busy/);
});

test('without a built addon: one line that says how to build it', { skip: h.isWine && 'Wine makes no junctions or symlinks' }, () => {
  const dir = h.scratchDir();
  for (const entry of ['bin', 'lib', 'index.js', 'package.json']) fs.cpSync(path.join(ROOT, entry), path.join(dir, entry), { recursive: true });
  fs.symlinkSync(path.join(ROOT, 'node_modules'), path.join(dir, 'node_modules'), 'junction');
  const run = spawnSync(process.execPath, [path.join(dir, 'bin', 'signer.js'), 'info', CLI], { encoding: 'utf8' });
  assert.deepEqual([run.status, run.stdout, run.stderr], [1, '', 'signer: the native addon is not built for this Node.js: run npm rebuild kelvo-signer\n']);
});

test('the package ships the sources, typings, command line, README and LICENSE, and no tests', { skip: h.isWine && 'no npm inside Wine' }, () => {
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const run = spawnSync(npm, ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: ROOT, encoding: 'utf8', shell: process.platform === 'win32' });
  assert.equal(run.status, 0, run.stderr);
  const files = JSON.parse(run.stdout)[0].files.map(({ path: file }) => file);
  for (const expected of ['LICENSE', 'README.md', 'package.json', 'binding.gyp', 'index.js', 'index.mjs', 'index.d.ts', 'promises.js', 'promises.mjs', 'promises.d.ts', 'bin/signer.js', 'lib/state.js', 'docs/hosts.md', 'src/signer.cc', 'src/wee/trailer.h']) {
    assert.ok(files.includes(expected), `ships ${expected}`);
  }
  for (const file of files) assert.doesNotMatch(file, /^(test|bench|fuzz|scripts|build|\.ci|\.github)\//, `does not ship ${file}`);
});
