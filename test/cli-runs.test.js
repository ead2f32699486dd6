'use strict';
// The command line's runs cut short or disturbed: an output closed or full,
// SIGINT and SIGTERM, folders that cannot be read or vanish during the
// walk; and names a terminal must not take as they are.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const h = require('./helpers');
const { ROOT, CLI, cli, cliAfter, library } = require('./cli-helpers');

const POSIX_SKIP = h.isWindows && 'needs POSIX pipes, signals and devices';
const CONTENT = h.pattern(200);

// `count` signed files in a fresh folder, named so that their lines make
// many times a pipe's buffer.
function signedFolder(count) {
  const dir = h.scratchDir();
  for (let i = 0; i < count; i++) h.writeFile(dir, `video-with-a-long-name-${String(i).padStart(5, '0')}.mp4`, h.signedByHand(CONTENT, 1, i));
  return dir;
}

// Starts the command line; resolves to its status, signal and output.
function start(args, { cwd, stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
  const child = spawn(process.execPath, [CLI, ...args], { cwd, stdio });
  const output = { stdout: '', stderr: '' };
  child.stdout?.on('data', (chunk) => (output.stdout += chunk));
  child.stderr?.on('data', (chunk) => (output.stderr += chunk));
  child.done = new Promise((resolve) => child.once('close', (status, signal) => resolve({ status, signal, ...output })));
  child.output = output;
  return child;
}

test('a closed stdout ends the run as SIGPIPE would: nothing more, no trace, status 141, every file whole', { skip: POSIX_SKIP }, async () => {
  const count = 3000;
  const dir = signedFolder(count);
  // Each file open or locked, never in between.
  const states = () => {
    const found = { open: 0, locked: 0 };
    for (const name of fs.readdirSync(dir)) {
      const bytes = fs.readFileSync(path.join(dir, name));
      const i = Number(/(\d+)\.mp4$/.exec(name)[1]);
      if (bytes.equals(h.signedByHand(CONTENT, 1, i))) found.open++;
      else if (bytes.equals(h.lockedByHand(CONTENT, 1, i))) found.locked++;
      else assert.fail(`${name} is neither open nor locked`);
    }
    return found;
  };
  // The reader is gone before the first line.
  for (const args of [['info', '-r', dir], ['info', '-r', '--json', dir], ['info', '-r', '--ndjson', dir], ['--help'], ['lock', '-r', dir]]) {
    const child = start(args);
    child.stdout.destroy();
    assert.deepEqual(await child.done, { status: 141, signal: null, stdout: '', stderr: '' }, args.join(' '));
  }
  // No new file was started once the output was gone: most are still open.
  const stopped = states();
  assert.ok(stopped.locked > 0 && stopped.open > count / 2, JSON.stringify(stopped));

  // The reader takes a line, then goes.
  const headed = spawnSync('bash', ['-c', `'${process.execPath}' '${CLI}' lock -r '${dir}' | head -1; exit "\${PIPESTATUS[0]}"`], { encoding: 'utf8' });
  assert.deepEqual([headed.status, headed.stderr], [141, '']);
  assert.match(headed.stdout, /^\S+video-with-a-long-name-00000\.mp4: locked\n$/);
  states();
});

test('an output that fails (a full disk) stops the run with one line and status 1', { skip: (!fs.existsSync('/dev/full') && 'no /dev/full') || POSIX_SKIP }, async () => {
  const dir = signedFolder(100);
  for (const args of [['info', dir], ['info', '--json', dir], ['info', '--ndjson', dir], ['--help']]) {
    const full = fs.openSync('/dev/full', 'w');
    const run = spawnSync(process.execPath, [CLI, ...args], { stdio: ['ignore', full, 'pipe'], encoding: 'utf8' });
    fs.closeSync(full);
    assert.deepEqual([run.status, run.stderr], [1, 'signer: cannot write the output: the disk is full (ENOSPC)\n'], args.join(' '));
  }
});

test('a stderr that cannot be written, full or closed, stops nothing: every result still on stdout, status 1', { skip: (!fs.existsSync('/dev/full') && 'no /dev/full') || POSIX_SKIP }, async () => {
  const count = 300;
  const dir = signedFolder(count);
  // Failures first and among the files, for stderr; more than a pipe's buffer of results.
  const args = (...options) => ['info', ...options, 'missing-1.mp4', dir, 'missing-2.mp4'];
  const expectAll = (stdout, json, what) => {
    if (json) {
      const results = JSON.parse(stdout);
      assert.equal(results.length, count + 2, what);
      assert.deepEqual([results[0].error?.code, results[count + 1].error?.code], ['ENOENT', 'ENOENT'], what);
    } else {
      assert.equal(stdout.split('\n').filter((line) => /: open, id_user 1, id_video \d+$/.test(line)).length, count, what);
    }
  };
  for (const options of [[], ['--json']]) {
    const full = fs.openSync('/dev/full', 'w');
    const run = spawnSync(process.execPath, [CLI, ...args(...options)], { stdio: ['ignore', 'pipe', full], encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
    fs.closeSync(full);
    assert.equal(run.status, 1, `full stderr ${options}`);
    expectAll(run.stdout, options.length, `full stderr ${options}`);

    // Closed: the reader is gone before the first line.
    const child = start(args(...options));
    child.stderr.destroy();
    const closed = await child.done;
    assert.equal(closed.status, 1, `closed stderr ${options}`);
    expectAll(closed.stdout, options.length, `closed stderr ${options}`);
  }
  // No failure, but the summary could not be written: status 1 all the same.
  const full = fs.openSync('/dev/full', 'w');
  const clean = spawnSync(process.execPath, [CLI, 'info', dir], { stdio: ['ignore', 'pipe', full], encoding: 'utf8' });
  fs.closeSync(full);
  assert.equal(clean.status, 1);
  expectAll(clean.stdout, false, 'summary lost');
});

const HAS_FLOCK = process.platform === 'linux' && spawnSync('flock', ['--version']).status === 0;

test('SIGINT and SIGTERM: the file in flight is finished and reported, the JSON array closed, nothing new started', { skip: POSIX_SKIP || (!HAS_FLOCK && 'needs flock(1)') }, async () => {
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    const dir = h.scratchDir();
    const names = ['a.mp4', 'b.mp4', 'held.mp4', 'd.mp4', 'e.mp4'];
    for (const name of names) h.writeFile(dir, name, h.signedByHand(CONTENT, 1, 2));
    // held.mp4's lock is taken by another program: the run waits on it, one file at a time.
    const holder = spawn('flock', ['--no-fork', '-x', path.join(dir, 'held.mp4'), '-c', 'echo held; exec sleep 30']);
    await new Promise((resolve) => holder.stdout.once('data', resolve));
    const child = start(['lock', '--json', '--jobs', '1', ...names], { cwd: dir });
    while (!child.output.stdout.includes('b.mp4')) await new Promise((resolve) => setTimeout(resolve, 10));
    child.kill(signal);
    await new Promise((resolve) => setTimeout(resolve, 200));
    holder.kill();
    const run = await child.done;
    const locked = (file) => ({ file, state: 'locked', ok: true });
    assert.deepEqual({ ...run, stdout: JSON.parse(run.stdout) }, {
      status,
      signal: null,
      stdout: [locked('a.mp4'), locked('b.mp4'), locked('held.mp4')],
      stderr: `signer: stopped by ${signal} after 3 files: 3 locked\n`,
    });
    for (const name of names) {
      const expected = ['d.mp4', 'e.mp4'].includes(name) ? h.signedByHand(CONTENT, 1, 2) : h.lockedByHand(CONTENT, 1, 2);
      assert.deepEqual(fs.readFileSync(path.join(dir, name)), expected, `${signal}: ${name}`);
    }
  }
});

// The package where an unprivileged user can run it (the checkout may be
// in /root): the command line, its library, the loader and the binary.
let reachable;
function reachableCli() {
  if (!reachable) {
    const dir = h.scratchDir();
    for (const entry of ['bin', 'lib', 'index.js', 'package.json', 'node_modules/node-gyp-build']) fs.cpSync(path.join(ROOT, entry), path.join(dir, entry), { recursive: true });
    fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
    fs.copyFileSync(require('node-gyp-build').resolve(ROOT), path.join(dir, 'build', 'Release', 'signer.node'));
    reachable = path.join(dir, 'bin', 'signer.js');
  }
  return reachable;
}

test('a folder that cannot be read is one failure, and the walk goes on', { skip: (h.isWindows && 'no unreadable mode') || h.UNPRIVILEGED_SKIP }, () => {
  const dir = h.scratchDir();
  for (const name of ['a', 'secret', 'z']) fs.mkdirSync(path.join(dir, name));
  h.writeFile(dir, 'a/one.mp4', h.signedByHand(CONTENT, 1, 2));
  h.writeFile(dir, 'secret/hidden.mp4', CONTENT);
  h.writeFile(dir, 'z/two.mp4', CONTENT);
  // Root reads any folder: as root the command line runs as uid 65534 on a 0700 folder.
  fs.chmodSync(path.join(dir, 'secret'), h.isRoot ? 0o700 : 0o000);
  const user = h.isRoot ? { uid: 65534, gid: 65534 } : {};
  const run = (args) => spawnSync(process.execPath, [reachableCli(), ...args], { cwd: dir, encoding: 'utf8', ...user });
  const walked = run(['info', '-r', '.', 'secret']);
  const failure = 'secret: permission denied (EACCES)';
  assert.deepEqual([walked.status, walked.stdout, walked.stderr], [
    1,
    `${path.join('a', 'one.mp4')}: open, id_user 1, id_video 2\n${path.join('z', 'two.mp4')}: plain\n`,
    `${failure}\n${failure}\nsigner: 1 open, 1 plain, 2 failed (2 EACCES)\n${failure}\n${failure}\n`,
  ]);
  const json = run(['info', '-r', '--json', '.']);
  assert.deepEqual(JSON.parse(json.stdout), [
    { file: path.join('a', 'one.mp4'), state: 'open', id_user: 1, id_video: 2, ok: true },
    { folder: 'secret', ok: false, error: { code: 'EACCES', message: 'permission denied' } },
    { file: path.join('z', 'two.mp4'), state: 'plain', ok: true },
  ]);
  fs.chmodSync(path.join(dir, 'secret'), 0o755);
});

test('sign --dry-run finds a file it could not write', { skip: (h.isWindows && 'no unreadable mode') || h.UNPRIVILEGED_SKIP }, () => {
  const dir = h.scratchDir();
  h.writeFile(dir, 'mine.mp4', CONTENT);
  h.writeFile(dir, 'theirs.mp4', CONTENT);
  h.writeFile(dir, 'signed.mp4', h.signedByHand(CONTENT, 1, 2));
  fs.chmodSync(path.join(dir, 'theirs.mp4'), 0o444);
  fs.chmodSync(path.join(dir, 'signed.mp4'), 0o444);
  if (h.isRoot) fs.chownSync(path.join(dir, 'mine.mp4'), 65534, 65534);
  const user = h.isRoot ? { uid: 65534, gid: 65534 } : {};
  const list = 'mine.mp4,1,2\ntheirs.mp4,1,2\nsigned.mp4,1,2\n';
  const run = (...args) => spawnSync(process.execPath, [reachableCli(), 'sign', ...args, '--from', '-'], { cwd: dir, input: list, encoding: 'utf8', ...user });
  const failure = 'theirs.mp4: permission denied (EACCES)';
  const expected = (first) => ({ status: 1, stdout: `mine.mp4: ${first}\nsigned.mp4: already signed\n`, stderr: `${failure}\nsigner: 1 ${first}, 1 already signed, 1 failed (1 EACCES)\n${failure}\n` });
  const dry = run('--dry-run');
  assert.deepEqual({ status: dry.status, stdout: dry.stdout, stderr: dry.stderr }, expected('would sign'));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'mine.mp4')), CONTENT);
  const real = run();
  assert.deepEqual({ status: real.status, stdout: real.stdout, stderr: real.stderr }, expected('signed'));
});

test('a folder removed during the walk is one failure, and the walk goes on', () => {
  const dir = h.scratchDir();
  for (const name of ['a', 'b', 'c']) fs.mkdirSync(path.join(dir, name));
  for (const name of ['a/1.mp4', 'b/2.mp4', 'c/3.mp4']) h.writeFile(dir, name, CONTENT);
  // Reading a/ takes b/ away, after the walk has listed it.
  const vanishing = cliAfter(`
    const fs = require('fs');
    const readdir = fs.promises.readdir;
    fs.promises.readdir = async (dir, options) => {
      if (String(dir) === 'a') fs.rmSync('b', { recursive: true });
      return readdir(dir, options);
    };`);
  const run = spawnSync(process.execPath, [vanishing, 'info', '-r', '--json', '.'], { cwd: dir, encoding: 'utf8' });
  assert.equal(run.status, 1, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), [
    { file: path.join('a', '1.mp4'), state: 'plain', ok: true },
    { folder: 'b', ok: false, error: { code: 'ENOENT', message: 'no such folder (gone before it was read)' } },
    { file: path.join('c', '3.mp4'), state: 'plain', ok: true },
  ]);
});

test('names on a terminal: control characters escaped, JSON exact', { skip: h.isWindows && 'Windows names take no control characters' }, () => {
  const dir = library();
  const names = ['new\nline.mp4', 'esc\x1b]0;title\x07.mp4', 'tab\tcr\r.mp4', 'del\x7f.mp4', 'c1\u009b31m.mp4', 'real\uFFFD.mp4'];
  fs.mkdirSync(path.join(dir, 'odd'));
  for (const name of names) h.writeFile(dir, `odd/${name}`, CONTENT);
  const shown = (name) => path.join('odd', name);
  assert.deepEqual(cli(['info', 'odd'], { cwd: dir }), {
    status: 0,
    stdout: ['c1\\u009b31m.mp4', 'del\\x7f.mp4', 'esc\\e]0;title\\x07.mp4', 'new\\nline.mp4', 'real\uFFFD.mp4', 'tab\\tcr\\r.mp4'].map((name) => `${shown(name)}: plain\n`).join(''),
    stderr: 'signer: 6 plain\n',
  });
  const json = cli(['info', '--json', 'odd'], { cwd: dir });
  assert.doesNotMatch(json.stdout.trimEnd(), /[\x00-\x1f\x7f-\x9f]/, 'no raw control character in the JSON either');
  assert.deepEqual(JSON.parse(json.stdout).map(({ file }) => file), [...names].sort().map(shown));

  // Named on the command line, and a list's text echoed.
  assert.equal(cli(['info', 'odd/new\nline.mp4'], { cwd: dir }).stdout, `${shown('new\\nline.mp4')}: plain\n`);
  h.writeFile(dir, 'list.csv', Buffer.from('clip.mp4,7,9\nx\x1b[2J,1,2\nclip.mp4,\x1b[2J,2\n'));
  const failures = ['x\\e[2J: no such file (ENOENT)', "list.csv:3: bad line: id_user must be an integer from 0 to 4294967295, not '\\e[2J' (ERR_BAD_ENTRY)"];
  assert.deepEqual(cli(['sign', '--from', 'list.csv'], { cwd: dir }), { status: 1, stdout: 'clip.mp4: already signed\n', stderr: `${[...failures, 'signer: 1 already signed, 2 failed (1 ENOENT, 1 bad entry)', ...failures].join('\n')}\n` });
});

test('names on a terminal: backslashes, line separators and format characters (bidi controls among them) escaped, JSON exact', { skip: h.isWindows && 'Windows names take no backslash, and the separator is one' }, () => {
  const dir = h.scratchDir();
  const names = [
    ['back\\n.mp4', 'back\\\\n.mp4'], // a backslash and an n, not a newline
    ['new\nline.mp4', 'new\\nline.mp4'],
    ['rlo\u202egnp.mp4', 'rlo\\u202egnp.mp4'],
    ['lre\u202a.mp4', 'lre\\u202a.mp4'],
    ['fsi\u2068x\u2069.mp4', 'fsi\\u2068x\\u2069.mp4'],
    ['line\u2028para\u2029.mp4', 'line\\u2028para\\u2029.mp4'],
    ['zero\u200bwidth.mp4', 'zero\\u200bwidth.mp4'],
    ['soft\u00adhyphen.mp4', 'soft\\u00adhyphen.mp4'],
    ['bom\ufeff.mp4', 'bom\\ufeff.mp4'],
    ['tag\u{e0041}.mp4', 'tag\\u{e0041}.mp4'],
    ['caf\u00e9 \u{1f3ac}.mp4', 'caf\u00e9 \u{1f3ac}.mp4'], // letters and emoji stay as they are
  ];
  for (const [name] of names) h.writeFile(dir, name, CONTENT);
  const sorted = [...names].sort(([a], [b]) => (a < b ? -1 : 1));
  assert.deepEqual(cli(['info', '.'], { cwd: dir }), { status: 0, stdout: sorted.map(([, shown]) => `${shown}: plain\n`).join(''), stderr: `signer: ${names.length} plain\n` });
  const json = cli(['info', '--json', '.'], { cwd: dir }).stdout;
  assert.doesNotMatch(json, /[\u2028\u2029\p{Cf}]/u, 'no raw separator or format character in the JSON either');
  assert.deepEqual(JSON.parse(json).map(({ file }) => file), sorted.map(([name]) => name));
  // In failures too: a list's name, and the name's own words.
  h.writeFile(dir, 'list.csv', Buffer.from('gone\u202e4pm.exe,1,2\n'));
  assert.equal(cli(['sign', '--from', 'list.csv'], { cwd: dir }).stderr, 'gone\\u202e4pm.exe: no such file (ENOENT)\n');
});

// Whether this host makes a file whose name is not valid UTF-8 (Deno writes
// such a name as text, with U+FFFD).
const NOT_UTF8_SKIP = (() => {
  if (h.isWindows) return 'Windows names are UTF-16';
  const dir = h.scratchDir();
  fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/a`), Buffer.from([0xff])]), '');
  return fs.existsSync(`${dir}/a\uFFFD`) && 'the host names files only in UTF-8';
})();

test('a name that is not valid UTF-8, found, named or listed, is a failure of its own', { skip: NOT_UTF8_SKIP }, () => {
  const dir = library();
  fs.mkdirSync(path.join(dir, 'odd'));
  h.writeFile(dir, 'odd/fine.mp4', CONTENT);
  const notUtf8 = Buffer.from('odd/b\xe9te.mp4', 'latin1'); // with a Latin-1 e-acute
  fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), notUtf8]), CONTENT);
  fs.mkdirSync(Buffer.concat([Buffer.from(`${dir}/`), Buffer.from('odd/d\xff', 'latin1')]));

  // Node gives a folder's names as bytes; Bun only as text, where they show as U+FFFD.
  const bytes = fs.readdirSync(path.join(dir, 'odd'), { withFileTypes: true, encoding: 'buffer' }).some((entry) => entry.name?.equals?.(Buffer.from('b\xe9te.mp4', 'latin1')));
  const failure = (name) => `${name}: name is not valid UTF-8 (ERR_NAME_ENCODING)`;
  const failures = [failure(bytes ? 'odd/b\\xe9te.mp4' : 'odd/b\uFFFDte.mp4'), failure(bytes ? 'odd/d\\xff' : 'odd/d\uFFFD')];
  assert.deepEqual(cli(['info', '-r', 'odd'], { cwd: dir }), {
    status: 1,
    stdout: 'odd/fine.mp4: plain\n',
    stderr: `${failures.join('\n')}\nsigner: 1 plain, 2 failed (2 names not UTF-8)\n${failures.join('\n')}\n`,
  });
  const json = JSON.parse(cli(['info', '-r', '--json', 'odd'], { cwd: dir }).stdout);
  assert.deepEqual(json.map((result) => [result.file ?? result.folder, result.error?.code]), [
    ['odd/b\uFFFDte.mp4', 'ERR_NAME_ENCODING'],
    ['odd/d\uFFFD', 'ERR_NAME_ENCODING'],
    ['odd/fine.mp4', undefined],
  ]);

  // Named on the command line (bytes as the shell passes them), and in a list.
  const named = spawnSync('sh', ['-c', `'${process.execPath}' '${CLI}' info "$(printf 'odd/b\\351te.mp4')" odd/fine.mp4`], { cwd: dir, encoding: 'utf8' });
  assert.deepEqual([named.status, named.stdout, named.stderr.split('\n')[0]], [1, 'odd/fine.mp4: plain\n', failure('odd/b\\xe9te.mp4')]);
  h.writeFile(dir, 'list.csv', Buffer.concat([Buffer.from('clip.mp4,7,9\n'), notUtf8, Buffer.from(',1,2\n')]));
  const listed = failure('list.csv:2');
  assert.deepEqual(cli(['sign', '--from', 'list.csv'], { cwd: dir }), { status: 1, stdout: 'clip.mp4: already signed\n', stderr: `${listed}\nsigner: 1 already signed, 1 failed (1 name not UTF-8)\n${listed}\n` });
});
