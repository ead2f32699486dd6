'use strict';
// The command line: a table of invocations with their exit status, stdout
// and stderr; folders; lists; JSON; the summary; progress on a terminal and
// not in a pipe; and what the package ships. test/cli-runs.test.js: runs
// cut short (a closed or full output, signals), unreadable folders and
// names a terminal must not take as they are.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const h = require('./helpers');
const { CLI, ROOT, cli, cliAfter, library, p } = require('./cli-helpers');

const { version } = require('../package.json');

const USAGE = (text) => ({ status: 2, stdout: '', stderr: `signer: ${text}; see signer --help\n` });
const out = (...lines) => lines.map((line) => `${line}\n`).join('');

test('invocations: exit status, stdout and stderr', () => {
  const dir = library();
  h.writeFile(dir, '-r', h.pattern(100));
  const changed = h.signedByHand(h.pattern(500), 7, 9);
  changed.fill(0, 0, 10); // its start rewritten by another program
  h.writeFile(dir, 'changed.mp4', changed);
  fs.mkdirSync(path.join(dir, 'empty'));
  fs.mkdirSync(path.join(dir, 'nested', 'deeper'), { recursive: true });
  h.writeFile(dir, 'nested/deeper/x.mp4', h.pattern(100));
  const CHANGED = 'changed.mp4: its start has been changed since it was signed (by another program, or a crash); left as it is: signer repair FILE puts back the start it was signed with (ERR_WEE_CHANGED)';
  const cases = [
    [['info', 'clip.mp4', 'locked.mp4', 'plain.mp4', 'appended.mp4', 'changed.mp4'], { status: 0, stdout: out('clip.mp4: open, id_user 7, id_video 9', 'locked.mp4: locked, id_user 1, id_video 2', 'plain.mp4: plain', 'appended.mp4: plain (start is a locked header)', 'changed.mp4: changed, id_user 7, id_video 9'), stderr: out('signer: 1 open, 1 locked, 1 changed, 2 plain') }],
    // One file: its line is its own summary.
    [['info', 'clip.mp4'], { status: 0, stdout: out('clip.mp4: open, id_user 7, id_video 9'), stderr: '' }],
    [['info', 'missing.mp4', 'clip.mp4'], { status: 1, stdout: out('clip.mp4: open, id_user 7, id_video 9'), stderr: out('missing.mp4: no such file (ENOENT)', 'signer: 1 open, 1 failed (1 ENOENT)', 'missing.mp4: no such file (ENOENT)') }],
    [['info', 'empty'], { status: 1, stdout: '', stderr: out('signer: no files found') }],
    [['info', '--json', 'empty'], { status: 1, stdout: out('[]'), stderr: out('signer: no files found') }],
    [['info', '--', '-r'], { status: 0, stdout: out('-r: plain'), stderr: '' }],
    [['info', '--ext', ' MP4 , .mkv', 'shows'], { status: 0, stdout: out(`${p('shows/a.mkv')}: open, id_user 5, id_video 6`), stderr: '' }],
    [['lock', 'plain.mp4', '--verbose'], { status: 1, stdout: '', stderr: out("plain.mp4: not signed (ERR_NOT_WEE): KelvoSigner-->resign >> File: 'plain.mp4' is not a WEE.") }],
    [['unlock', 'plain.mp4'], { status: 1, stdout: '', stderr: out('plain.mp4: not signed (ERR_NOT_WEE)') }],
    [['sign', 'nothere.mp4', '1', '2'], { status: 1, stdout: '', stderr: out('nothere.mp4: no such file (ENOENT)') }],
    [['sign', 'appended.mp4', '1', '2'], { status: 1, stdout: '', stderr: out('appended.mp4: starts with a locked header (a locked file that was appended to); not signed (ERR_WEE_LOCKED)') }],
    [['sign', 'clip.mp4', '7', '9'], { status: 0, stdout: out('clip.mp4: already signed'), stderr: '' }],
    [['sign', 'clip.mp4', '1', '2'], { status: 1, stdout: '', stderr: out('clip.mp4: already signed with id_user 7, id_video 9 (ERR_WEE_OTHER_IDS)') }],
    [['sign', 'locked.mp4', '1', '3'], { status: 1, stdout: '', stderr: out('locked.mp4: already signed with id_user 1, id_video 2 (ERR_WEE_OTHER_IDS)') }],
    [['sign', '--json', 'clip.mp4', '1', '2'], { status: 1, stdout: out('[{"file":"clip.mp4","id_user":7,"id_video":9,"ok":false,"error":{"code":"ERR_WEE_OTHER_IDS","message":"already signed with id_user 7, id_video 9"}}]'), stderr: '' }],
    [['--version'], { status: 0, stdout: out(version), stderr: '' }],
    [['-V'], { status: 0, stdout: out(version), stderr: '' }],
    [['sign', 'clip.mp4', '-1', '2'], USAGE("ID_USER must be an integer from 0 to 4294967295, not '-1': give a whole number without a sign")],
    [['sign', 'clip.mp4', '1', '4294967296'], USAGE("ID_VIDEO must be an integer from 0 to 4294967295, not '4294967296': give a whole number without a sign")],
    [['sign', 'clip.mp4', '1'], USAGE('sign needs FILE ID_USER ID_VIDEO: for example signer sign clip.mp4 7 9')],
    [[], USAGE('a command is needed: for example signer info clip.mp4')],
    [['frobnicate'], USAGE("unknown command 'frobnicate': the commands are info, sign, lock, unlock, cat, repair and help")],
    [['help', 'frobnicate'], USAGE("unknown command 'frobnicate': the commands are info, sign, lock, unlock, cat, repair and help")],
    [['info'], USAGE('info needs at least one PATH: for example signer info clip.mp4')],
    [['info', '--bogus', 'clip.mp4'], USAGE("unknown option '--bogus': the options are listed under Options")],
    [['info', '--from', 'list', 'clip.mp4'], USAGE('--from does not go with info: it goes with sign')],
    [['lock', '--jobs', '0', 'clip.mp4'], USAGE("--jobs must be a whole number from 1 to 1024, not '0': for example --jobs 8")],
    [['info', '--ext', 'mp4,,mkv', 'clip.mp4'], USAGE("--ext takes extensions separated by commas, not 'mp4,,mkv': for example --ext mp4,mkv")],
    [['info', '--json', '--ndjson', 'clip.mp4'], USAGE('--json and --ndjson exclude each other: choose one')],
    // A folder of folders without -r: the hint says how to walk them.
    [['info', 'nested'], { status: 1, stdout: '', stderr: out('signer: no files found: add -r to walk the folders below') }],
    // A changed WEE is no "already signed", whatever the ids.
    [['sign', 'changed.mp4', '7', '9'], { status: 1, stdout: '', stderr: out(CHANGED) }],
    [['sign', 'changed.mp4', '1', '2'], { status: 1, stdout: '', stderr: out(CHANGED) }],
    [['sign', '--ndjson', 'changed.mp4', '7', '9'], { status: 1, stdout: out('{"file":"changed.mp4","id_user":7,"id_video":9,"ok":false,"error":{"code":"ERR_WEE_CHANGED","message":"its start has been changed since it was signed (by another program, or a crash); left as it is: signer repair FILE puts back the start it was signed with"}}'), stderr: '' }],
    [['sign', '--dry-run', 'plain.mp4', '1', '2'], { status: 0, stdout: out('plain.mp4: would sign'), stderr: '' }],
    [['sign', '--dry-run', '--json', 'clip.mp4', '7', '9'], { status: 0, stdout: out('[{"file":"clip.mp4","signed":false,"id_user":7,"id_video":9,"ok":true}]'), stderr: '' }],
    // --quiet: the failures only, in any output form.
    [['info', '--quiet', 'clip.mp4', 'missing.mp4', 'plain.mp4'], { status: 1, stdout: '', stderr: out('missing.mp4: no such file (ENOENT)') }],
    [['info', '-q', '--ndjson', 'missing.mp4', 'clip.mp4'], { status: 1, stdout: out('{"file":"missing.mp4","ok":false,"error":{"code":"ENOENT","message":"no such file"}}'), stderr: '' }],
    [['info', '-q', '--json', 'clip.mp4', 'plain.mp4'], { status: 0, stdout: out('[]'), stderr: '' }],
    [['lock', '-q', 'locked.mp4', 'locked.mp4'], { status: 0, stdout: '', stderr: '' }],
    [['info', '-q', 'empty'], { status: 1, stdout: '', stderr: out('signer: no files found') }],
    // --ext without its list: none at all, the next option, or a path taken for it.
    [['info', 'clip.mp4', '--ext'], USAGE('--ext needs a value: give a comma-separated list such as mp4,mkv')],
    [['info', '--ext', '--json', 'clip.mp4'], USAGE('--ext needs a value: give a comma-separated list such as mp4,mkv')],
    [['info', '--ext=', 'clip.mp4'], USAGE('--ext needs a value: give a comma-separated list such as mp4,mkv')],
    [['info', '--ext', 'shows'], USAGE("--ext takes extensions, and 'shows' is a path here: give the list before it, e.g. --ext mp4,mkv shows (--ext=shows for that extension)")],
    [['info', '-r', '--ext', 'clip.mp4'], USAGE("--ext takes extensions, and 'clip.mp4' is a path here: give the list before it, e.g. --ext mp4,mkv clip.mp4 (--ext=clip.mp4 for that extension)")],
    [['info', '-r', '--ext=shows', 'shows'], { status: 1, stdout: '', stderr: out('signer: no files found') }],
    [['sign', '--from', 'a', '--from0', 'b'], USAGE('--from and --from0 exclude each other: choose one')],
    [['sign', '--from0', 'list', 'clip.mp4'], USAGE('sign --from0 takes no FILE: put every file in the list')],
    [['lock', '--dry-run', 'clip.mp4'], USAGE('--dry-run does not go with lock: it goes with sign')],
  ];
  for (const [args, expected] of cases) assert.deepEqual(cli(args, { cwd: dir }), expected, args.join(' '));
  assert.equal(fs.existsSync(path.join(dir, 'nothere.mp4')), false, 'sign creates no file');
  assert.deepEqual(fs.readFileSync(path.join(dir, 'clip.mp4')), h.signedByHand(h.pattern(500), 7, 9), 'a WEE with other ids is left as it was');
  assert.deepEqual(fs.readFileSync(path.join(dir, 'plain.mp4')), h.pattern(500), 'a dry run writes nothing');
  assert.deepEqual(fs.readFileSync(path.join(dir, 'changed.mp4')), changed, 'a changed WEE is left as it was');

  for (const args of [['--help'], ['help'], ['help', 'sign'], ['lock', '--help']]) {
    const run = cli(args);
    assert.equal(run.status, 0, args.join(' '));
    assert.match(run.stdout, /^Usage:\n {2}signer /);
    for (const line of run.stdout.split('\n')) assert.ok(line.length <= 100, `${args.join(' ')}: within 100 columns: ${line}`);
  }
  assert.match(cli(['help', 'sign']).stdout, /--from LIST/);
});

// A changed WEE put back by the command line: the bytes it replaced shown
// as hex, or kept in a new --save file; the file open with its own start.
test('repair prints the bytes it replaced, or saves them first, and leaves the file open', () => {
  const dir = library();
  const content = h.pattern(500);
  const changed = h.signedByHand(content, 7, 9);
  changed.fill(0xab, 0, 10);
  const lost = changed.subarray(0, 48).toString('hex');
  for (const name of ['a.mp4', 'b.mp4', 'c.mp4']) h.writeFile(dir, name, changed);
  h.writeFile(dir, 'taken.start', Buffer.from('kept'));
  const cases = [
    [['repair', 'a.mp4'], { status: 0, stdout: out(`a.mp4: repaired (it was changed), replaced ${lost}`), stderr: '' }],
    [['repair', '--save', 'b.start', 'b.mp4'], { status: 0, stdout: out('b.mp4: repaired (it was changed), the 48 bytes replaced are in b.start'), stderr: '' }],
    [['repair', '--ndjson', 'c.mp4'], { status: 0, stdout: out(`{"file":"c.mp4","was":"changed","state":"open","replaced":"${lost}","ok":true}`), stderr: '' }],
    [['repair', 'locked.mp4'], { status: 0, stdout: out(`locked.mp4: unlocked (it was locked), replaced ${h.lockedByHand(content, 1, 2).subarray(0, 48).toString('hex')}`), stderr: '' }],
    // Nothing replaced: no --save file is left.
    [['repair', '--save', 'clip.start', 'clip.mp4'], { status: 0, stdout: out('clip.mp4: already open, nothing replaced'), stderr: '' }],
    [['repair', '--save', 'plain.start', 'plain.mp4'], { status: 1, stdout: '', stderr: out('plain.mp4: not signed (ERR_NOT_WEE)') }],
    [['repair', '--save', 'taken.start', 'a.mp4'], { status: 1, stdout: '', stderr: out('a.mp4: the --save file exists already; give a new one, so that no saved bytes are written over (ERR_SAVE_EXISTS)') }],
    [['repair', 'missing.mp4'], { status: 1, stdout: '', stderr: out('missing.mp4: no such file (ENOENT)') }],
    [['repair'], USAGE('repair needs one FILE: for example signer repair --save clip.start clip.mp4')],
    [['repair', 'a.mp4', 'b.mp4'], USAGE('repair needs one FILE: for example signer repair --save clip.start clip.mp4')],
    [['repair', '--save', 'a.mp4'], USAGE('repair needs one FILE: for example signer repair --save clip.start clip.mp4')],
    [['lock', '--save', 'x', 'clip.mp4'], USAGE('--save does not go with lock: it goes with repair')],
  ];
  for (const [args, expected] of cases) assert.deepEqual(cli(args, { cwd: dir }), expected, args.join(' '));
  for (const name of ['a.mp4', 'b.mp4', 'c.mp4', 'locked.mp4', 'clip.mp4']) {
    assert.deepEqual(fs.readFileSync(path.join(dir, name)), h.signedByHand(content, ...(name === 'locked.mp4' ? [1, 2] : [7, 9])), name);
  }
  assert.deepEqual(fs.readFileSync(path.join(dir, 'b.start')), changed.subarray(0, 48));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'taken.start')), Buffer.from('kept'));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'plain.mp4')), content);
  for (const name of ['clip.start', 'plain.start']) assert.equal(fs.existsSync(path.join(dir, name)), false, name);
  // The hex turns back into the bytes.
  assert.deepEqual(Buffer.from(lost, 'hex'), changed.subarray(0, 48));
});

const HAS_FLOCK = process.platform === 'linux' && spawnSync('flock', ['--version']).status === 0;

// A promise that fails, never hangs, when `promise` takes longer than `ms`.
const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((resolve, reject) => setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms).unref())]);

// The bytes are kept before the repair, not after: while another program
// holds the file's lock, the repair waits with SAVE already written and the
// file untouched; let go, it repairs.
test('repair --save writes the bytes it will replace before it writes the file', { skip: !HAS_FLOCK && 'needs flock(1)' }, async (t) => {
  const dir = h.scratchDir();
  const changed = h.signedByHand(h.pattern(500), 7, 9);
  changed.fill(0xcd, 20, 30);
  const file = h.writeFile(dir, 'held.mp4', changed);
  const save = path.join(dir, 'held.start');
  const holder = spawn('flock', ['--no-fork', '-x', file, '-c', 'echo held; exec sleep 30']);
  t.after(() => holder.kill());
  await within(new Promise((resolve) => holder.stdout.once('data', resolve)), 10_000, 'flock holding the lock');
  const repair = spawn(process.execPath, [CLI, 'repair', '--save', save, file], { stdio: 'ignore' });
  t.after(() => repair.kill());
  const closed = new Promise((resolve) => repair.once('close', resolve));
  await within((async () => { while (!fs.existsSync(save) || fs.statSync(save).size < 48) await new Promise((r) => setTimeout(r, 5)); })(), 10_000, 'the --save file');
  assert.deepEqual(fs.readFileSync(save), changed.subarray(0, 48));
  assert.deepEqual(fs.readFileSync(file), changed, 'not written before its lock');
  holder.kill();
  assert.equal(await within(closed, 10_000, 'the repair'), 0);
  assert.deepEqual(fs.readFileSync(file), h.signedByHand(h.pattern(500), 7, 9));
  assert.deepEqual(fs.readFileSync(save), changed.subarray(0, 48));
});

test('lock and unlock whole folders, recursively, by extension', () => {
  const dir = library();
  const run = cli(['lock', '-r', '--ext', 'mp4,mkv', '--jobs', '2', '.'], { cwd: dir });
  // plain.mp4 and appended.mp4 fail; the rest are locked; dot entries, notes.txt and the symlinked folder are left alone.
  const failures = ['appended.mp4: not signed (ERR_NOT_WEE)', 'plain.mp4: not signed (ERR_NOT_WEE)'];
  assert.deepEqual(run, {
    status: 1,
    stdout: out('clip.mp4: locked', 'locked.mp4: locked', `${p('shows/a.mkv')}: locked`, `${p('shows/season1/b.MP4')}: locked`),
    stderr: out(...failures, 'signer: 4 locked, 2 failed (2 not signed)', ...failures),
  });
  const info = cli(['info', '-r', '--json', 'shows', 'clip.mp4'], { cwd: dir });
  assert.equal(info.status, 0);
  assert.deepEqual(JSON.parse(info.stdout), [
    { file: p('shows/a.mkv'), state: 'locked', id_user: 5, id_video: 6, ok: true },
    { file: p('shows/notes.txt'), state: 'plain', ok: true },
    { file: p('shows/season1/b.MP4'), state: 'locked', id_user: 8, id_video: 8, ok: true },
    { file: 'clip.mp4', state: 'locked', id_user: 7, id_video: 9, ok: true },
  ]);
  assert.equal(info.stderr, 'signer: 3 locked, 1 plain\n');
  // Without -r a folder gives only its own files.
  assert.deepEqual(cli(['unlock', '--ext', 'mkv', 'shows'], { cwd: dir }), { status: 0, stdout: `${p('shows/a.mkv')}: unlocked\n`, stderr: '' });
  assert.deepEqual(fs.readFileSync(path.join(dir, 'shows/a.mkv')), h.signedByHand(h.pattern(500), 5, 6));
  assert.deepEqual(fs.readFileSync(path.join(dir, '.cache/c.mp4')), h.pattern(500), 'dot folders untouched');
});

test('the summary: counts by outcome, the failures again when under 20, else a hint', () => {
  const dir = h.scratchDir();
  for (let i = 0; i < 25; i++) h.writeFile(dir, `p${String(i).padStart(2, '0')}.mp4`, h.pattern(100));
  h.writeFile(dir, 'signed.mp4', h.signedByHand(h.pattern(100), 1, 2));
  const few = cli(['lock', 'signed.mp4', 'p00.mp4', 'p01.mp4'], { cwd: dir });
  const failures = ['p00.mp4: not signed (ERR_NOT_WEE)', 'p01.mp4: not signed (ERR_NOT_WEE)'];
  assert.deepEqual(few, { status: 1, stdout: out('signed.mp4: locked'), stderr: out(...failures, 'signer: 1 locked, 2 failed (2 not signed)', ...failures) });
  const many = cli(['unlock', '.'], { cwd: dir });
  assert.equal(many.status, 1);
  assert.equal(many.stdout, out('signed.mp4: unlocked'));
  const lines = many.stderr.trimEnd().split('\n');
  assert.equal(lines.length, 27);
  assert.deepEqual(lines.slice(-2), ['signer: 1 unlocked, 25 failed (25 not signed)', 'signer: the 25 failures are too many to repeat here: --json gives every result']);
});

test('sign --from a list of NDJSON and CSV lines: bad lines by number, names as written, each file once', () => {
  const dir = library();
  // Windows names take no quotes.
  const [quotedName, quoted] = h.isWindows ? ['c,d.mp4', '"c,d.mp4"'] : ['q"uote,d.mp4', '"q""uote,d.mp4"'];
  const files = {
    'one,two.mp4': h.pattern(300, 1),
    'three.mp4': h.pattern(300, 3),
    ' spaced.mp4': h.pattern(300, 4),
    [quotedName]: h.pattern(300, 5),
    'twice.mp4': h.pattern(300, 6),
  };
  for (const [name, content] of Object.entries(files)) h.writeFile(dir, name, content);
  const list = [
    'file,id_user,id_video',
    '{"file":"three.mp4","id_user":3,"id_video":33}',
    'one,two.mp4,12,34',
    '',
    'clip.mp4,x,1',
    '{"file":"gone.mp4","id_user":1,"id_video":1}',
    '{"file":"clip.mp4"',
    ' spaced.mp4,4,44',
    `${quoted},5,55`,
    'twice.mp4,6,66',
    './twice.mp4,6,67',
    'twice.mp4,6,66',
    'clip.mp4,7\r',
    'clip.mp4',
    '{"id_user":1,"id_video":2}',
    '{"file":"clip.mp4","id_user":7}',
    'clip.mp4,7,9',
    'locked.mp4,2,1',
  ].join('\n');
  const run = cli(['sign', '--from', '-', '--json'], { cwd: dir, input: list });
  assert.equal(run.status, 1);
  const bad = (line, message) => ({ line, ok: false, error: { code: 'ERR_BAD_ENTRY', message: `bad line: ${message}` } });
  const twice = (line, first) => ({ file: line === 11 ? './twice.mp4' : 'twice.mp4', line, ok: false, error: { code: 'ERR_LISTED_TWICE', message: `listed twice, first on line ${first}` } });
  assert.deepEqual(JSON.parse(run.stdout), [
    { file: 'three.mp4', signed: true, id_user: 3, id_video: 33, line: 2, ok: true },
    { file: 'one,two.mp4', signed: true, id_user: 12, id_video: 34, line: 3, ok: true },
    bad(5, "id_user must be an integer from 0 to 4294967295, not 'x'"),
    { file: 'gone.mp4', line: 6, ok: false, error: { code: 'ENOENT', message: 'no such file' } },
    bad(7, 'not valid JSON'),
    { file: ' spaced.mp4', signed: true, id_user: 4, id_video: 44, line: 8, ok: true },
    { file: quotedName, signed: true, id_user: 5, id_video: 55, line: 9, ok: true },
    { file: 'twice.mp4', signed: true, id_user: 6, id_video: 66, line: 10, ok: true },
    twice(11, 10),
    twice(12, 10),
    bad(13, 'id_video is missing'),
    bad(14, 'id_user and id_video are missing'),
    bad(15, 'file is missing'),
    bad(16, 'id_video is missing'),
    { file: 'clip.mp4', signed: false, id_user: 7, id_video: 9, line: 17, ok: true },
    { file: 'locked.mp4', line: 18, id_user: 1, id_video: 2, ok: false, error: { code: 'ERR_WEE_OTHER_IDS', message: 'already signed with id_user 1, id_video 2' } },
  ]);
  const ids = { 'one,two.mp4': [12, 34], 'three.mp4': [3, 33], ' spaced.mp4': [4, 44], [quotedName]: [5, 55], 'twice.mp4': [6, 66] };
  for (const [name, [user, video]] of Object.entries(ids)) assert.deepEqual(fs.readFileSync(path.join(dir, name)), h.signedByHand(files[name], user, video), name);
  assert.equal(fs.existsSync(path.join(dir, 'gone.mp4')), false);

  // Human lines: a bad line by its number, the rest by their file.
  h.writeFile(dir, 'list.csv', Buffer.from('plain.mp4,5,6\nbad line\nplain.mp4,5,6\n'));
  const failures = ['list.csv:2: bad line: id_user and id_video are missing (ERR_BAD_ENTRY)', 'plain.mp4: listed twice, first on line 1 (ERR_LISTED_TWICE)'];
  assert.deepEqual(cli(['sign', '--from', 'list.csv'], { cwd: dir }), { status: 1, stdout: out('plain.mp4: signed'), stderr: out(...failures, 'signer: 1 signed, 2 failed (1 bad entry, 1 listed twice)', ...failures) });
  const ndjson = cli(['info', '--ndjson', 'plain.mp4', 'missing'], { cwd: dir });
  assert.deepEqual(ndjson.stdout.trim().split('\n').map(JSON.parse).sort((a, b) => a.file.localeCompare(b.file)), [
    { file: 'missing', ok: false, error: { code: 'ENOENT', message: 'no such file' } },
    { file: 'plain.mp4', state: 'open', id_user: 5, id_video: 6, ok: true },
  ]);
});

// Every file below `dir` with its bytes, symlinked folders not followed.
function snapshot(dir, files = {}) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const name = path.join(dir, entry.name);
    if (entry.isDirectory()) snapshot(name, files);
    else if (entry.isFile()) files[name] = fs.readFileSync(name);
  }
  return files;
}

test('sign --dry-run checks every entry and file as sign would, and writes nothing', () => {
  const dir = library();
  const changed = h.signedByHand(h.pattern(500), 3, 3);
  changed.fill(0, 0, 10);
  h.writeFile(dir, 'changed.mp4', changed);
  h.writeFile(dir, 'tiny.mp4', h.pattern(47));
  h.writeFile(dir, 'small.mp4', h.pattern(48));
  fs.mkdirSync(path.join(dir, 'folder'));
  const list = [
    'plain.mp4,1,2',
    'small.mp4,1,2',
    'clip.mp4,7,9',
    'clip.mp4,7,9',
    'locked.mp4,1,3',
    'changed.mp4,3,3',
    'appended.mp4,1,2',
    'tiny.mp4,1,2',
    'gone.mp4,1,2',
    'folder,1,2',
    'bad,line',
  ].join('\n');
  const before = snapshot(dir);
  const dry = cli(['sign', '--dry-run', '--from', '-', '--json'], { cwd: dir, input: list });
  assert.deepEqual(snapshot(dir), before, 'nothing written, nothing created');
  assert.equal(dry.status, 1);
  const results = JSON.parse(dry.stdout);
  assert.deepEqual(results.map((result) => [result.line, result.would_sign ?? result.signed ?? result.error.code]), [
    [1, true],
    [2, true],
    [3, false],
    [4, 'ERR_LISTED_TWICE'],
    [5, 'ERR_WEE_OTHER_IDS'],
    [6, 'ERR_WEE_CHANGED'],
    [7, 'ERR_WEE_LOCKED'],
    [8, 'ERR_WEE_TOO_SHORT'],
    [9, 'ENOENT'],
    [10, h.DIRECTORY_ERROR.code],
    [11, 'ERR_BAD_ENTRY'],
  ]);
  // The real run: signed where the dry run said it would, the same failures elsewhere.
  const real = JSON.parse(cli(['sign', '--from', '-', '--json'], { cwd: dir, input: list }).stdout);
  assert.deepEqual(real.map((result) => [result.line, result.signed ?? result.error.code]), results.map((result) => [result.line, result.signed ?? result.error?.code ?? true]));
  assert.equal(cli(['sign', '--dry-run', '--from', '-'], { cwd: dir, input: 'plain.mp4,1,2\nsmall.mp4,5,5\n' }).stderr, out(...['small.mp4: already signed with id_user 1, id_video 2 (ERR_WEE_OTHER_IDS)', 'signer: 1 already signed, 1 failed (1 signed with other ids)', 'small.mp4: already signed with id_user 1, id_video 2 (ERR_WEE_OTHER_IDS)']));
});

test('list entries: quoted CSV ids and header, NDJSON ids only whole JSON numbers, NUL-separated records', () => {
  const dir = h.scratchDir();
  // Windows names take no newline.
  const odd = h.isWindows ? 'semi;colon.mp4' : 'new\nline.mp4';
  for (const name of ['a.mp4', 'b.mp4', 'c.mp4', odd]) h.writeFile(dir, name, h.pattern(100));
  const would = (file, id_user, id_video, line) => ({ file, would_sign: true, id_user, id_video, line, ok: true });
  const bad = (line, message, unit = 'line') => ({ line, ok: false, error: { code: 'ERR_BAD_ENTRY', message: `bad ${unit}: ${message}` } });
  const notJsonId = (field, shown) => `${field} must be a whole JSON number from 0 to 4294967295, not ${shown}`;
  const cases = [
    // As spreadsheets write them: every field quoted, \r\n line ends.
    ['--from', '"file","id_user","id_video"\r\n"a.mp4","7","9"\r\nb.mp4,"8",9\r\n"c.mp4", "1" ,2\r\n', [would('a.mp4', 7, 9, 2), would('b.mp4', 8, 9, 3), would('c.mp4', 1, 2, 4)]],
    ['--from', '"File" , "ID_USER","id_video"\na.mp4,1,2\n', [would('a.mp4', 1, 2, 2)]],
    ['--from', 'a.mp4,"x",2\nb.mp4,1,""\n', [bad(1, "id_user must be an integer from 0 to 4294967295, not 'x'"), bad(2, 'id_video is missing')]],
    // A header only on the first line.
    ['--from', 'a.mp4,1,2\n"file","id_user","id_video"\n', [would('a.mp4', 1, 2, 1), bad(2, "id_user must be an integer from 0 to 4294967295, not 'id_user'")]],
    [
      '--from',
      ['{"file":"a.mp4","id_user":0,"id_video":4294967295}', '{"file":"b.mp4","id_user":7.0,"id_video":1e3}', ...['["7"]', '" 7 "', '"7"', '7.5', '-1', '4294967296', 'null', 'true', '{}', '-0', '-0.0', '-0e3'].map((id) => `{"file":"c.mp4","id_user":${id},"id_video":1}`), '{"file":"c.mp4","id_user":1,"id_video":"2"}', '{"file":"c.mp4","id_user":1,"id_video":-0}'].join('\n'),
      // -0 (-0.0, -0e3) has a sign, as CSV's '-0' and the library's -0 have: refused, and shown as -0.
      [would('a.mp4', 0, 4294967295, 1), would('b.mp4', 7, 1000, 2), ...['["7"]', '" 7 "', '"7"', '7.5', '-1', '4294967296', 'null', 'true', '{}', '-0', '-0', '-0'].map((shown, i) => bad(i + 3, notJsonId('id_user', shown))), bad(15, notJsonId('id_video', '"2"')), bad(16, notJsonId('id_video', '-0'))],
    ],
    // NUL-separated: the same entries, names taken whole, newlines and all.
    [
      '--from0',
      `file,id_user,id_video\0a.mp4,1,2\0{"file":"b.mp4","id_user":3,"id_video":4}\0${odd},5,6\0\0a.mp4,1,2\0c.mp4,"x",1\0c.mp4,7,8`,
      [would('a.mp4', 1, 2, 2), would('b.mp4', 3, 4, 3), would(odd, 5, 6, 4), { file: 'a.mp4', line: 6, ok: false, error: { code: 'ERR_LISTED_TWICE', message: 'listed twice, first on record 2' } }, bad(7, "id_user must be an integer from 0 to 4294967295, not 'x'", 'record'), would('c.mp4', 7, 8, 8)],
    ],
  ];
  for (const [flag, list, expected] of cases) {
    const run = cli(['sign', '--dry-run', '--json', flag, '-'], { cwd: dir, input: list });
    assert.deepEqual(JSON.parse(run.stdout), expected, `${flag} ${JSON.stringify(list)}`);
  }
});

test('lists: only a file or stdin, read as they come, a line over 64 KiB is a bad line', { skip: h.isWindows && 'needs POSIX devices' }, async () => {
  const dir = library();
  fs.mkdirSync(path.join(dir, 'folder'));
  const cantRead = (what, why) => ({ status: 1, stdout: '', stderr: `signer: cannot read the list ${what}: ${why}\n` });
  const cases = [
    [['--from', '/dev/zero'], {}, cantRead('/dev/zero', 'not a regular file (EINVAL)')],
    [['--from', 'folder'], {}, cantRead('folder', 'is a folder (EISDIR)')],
    [['--from', 'missing.csv'], {}, cantRead('missing.csv', 'no such file (ENOENT)')],
    [['--from', '-'], { input: '\n' }, { status: 1, stdout: '', stderr: out('signer: no files found') }],
  ];
  for (const [args, { input }, expected] of cases) assert.deepEqual(cli(['sign', ...args], { cwd: dir, input }), expected, args.join(' '));

  // A line is done as soon as it comes, before the list ends.
  const streamed = spawn(process.execPath, [CLI, 'sign', '--from', '-'], { cwd: dir });
  streamed.stdin.write('clip.mp4,7,9\n');
  const events = [];
  const ended = setTimeout(() => {
    events.push('ended after 10 s');
    streamed.stdin.end();
  }, 10000);
  await new Promise((resolve) => streamed.stdout.once('data', (chunk) => resolve(events.push(String(chunk)))));
  clearTimeout(ended);
  if (streamed.stdin.writable) streamed.stdin.end('locked.mp4,1,2\n');
  await new Promise((resolve) => streamed.once('close', resolve));
  assert.deepEqual(events, ['clip.mp4: already signed\n']);

  // 256 MiB in one line through a pipe, then a good line: the long line is
  // reported by its number (its start cut short) and dropped as it comes,
  // in memory that does not grow with it.
  const kib = path.join(h.scratchDir(), 'kib');
  const measured = cliAfter(`process.on('exit', () => require('fs').writeFileSync(${JSON.stringify(kib)}, /VmHWM:\\s*(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1]));`);
  const child = spawn(process.execPath, [measured, 'sign', '--from', '-'], { cwd: dir });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('close', resolve));
  const piece = Buffer.alloc(1024 * 1024, 'a');
  child.stdin.on('error', () => {});
  for (let i = 0; i < 256; i++) if (!child.stdin.write(piece)) await new Promise((resolve) => child.stdin.once('drain', resolve));
  child.stdin.end('\nclip.mp4,7,9\n');
  assert.equal(await exited, 1);
  assert.equal(stdout, 'clip.mp4: already signed\n');
  assert.match(stderr, /^stdin:1: bad line: longer than 64 KiB \(ERR_BAD_ENTRY\)\n/);
  const peak = Number(fs.readFileSync(kib, 'utf8')) / 1024;
  assert.ok(peak < 200, `resident at most ${peak.toFixed(0)} MiB for a 256 MiB line`);
});

// Whether a child of this host gets a descriptor as its stdin (Deno gives it /dev/null).
const PASSES_STDIN = (() => {
  const fd = fs.openSync(__filename, 'r');
  const probe = spawnSync(process.execPath, [process.versions.deno ? 'eval' : '-e', "process.stdout.write(String(require('fs').fstatSync(0).isFile()))"], { stdio: [fd, 'pipe', 'pipe'], encoding: 'utf8' });
  fs.closeSync(fd);
  return probe.stdout === 'true';
})();

test('a list on stdin: a file is read, a device refused', { skip: (h.isWindows && 'needs POSIX devices') || (!PASSES_STDIN && 'the host passes no descriptor to a child as its stdin') }, () => {
  const dir = library();
  h.writeFile(dir, 'list', Buffer.from('plain.mp4,1,2\n'));
  const cases = [
    ['/dev/zero', { status: 1, stdout: '', stderr: 'signer: cannot read the list stdin: not a file or a pipe (EINVAL)\n' }],
    ['list', { status: 0, stdout: out('plain.mp4: signed'), stderr: '' }],
  ];
  for (const [stdin, expected] of cases) {
    const fd = fs.openSync(path.resolve(dir, stdin), 'r');
    const run = spawnSync(process.execPath, [CLI, 'sign', '--from', '-'], { cwd: dir, stdio: [fd, 'pipe', 'pipe'], encoding: 'utf8' });
    fs.closeSync(fd);
    assert.deepEqual({ status: run.status, stdout: run.stdout, stderr: run.stderr }, expected, stdin);
  }
});

const HAS_SCRIPT = ['script', 'flock'].every((tool) => process.platform === 'linux' && spawnSync(tool, ['--version']).status === 0);

// Whether this host runs the command line when script(1) starts it: Deno
// rewrites Node's command line only for the children it starts itself.
const RUNS_UNDER_SCRIPT = HAS_SCRIPT && spawnSync('script', ['-qec', `'${process.execPath}' '${CLI}' --version`, '/dev/null']).status === 0;
const PROGRESS_SKIP = (!HAS_SCRIPT && 'needs script(1)') || (!RUNS_UNDER_SCRIPT && 'the host takes no Node.js command line from another program');

test('progress shows on a terminal for a run over 100 files or over a second, below the results, never in a pipe or with JSON', { skip: PROGRESS_SKIP }, async () => {
  const dir = h.scratchDir();
  for (let i = 0; i < 150; i++) h.writeFile(dir, `f${i}.mp4`, h.pattern(200, i));
  const command = (args) => [process.execPath, CLI, ...args].map((word) => `'${word}'`).join(' ');
  // stderr is the pseudo-terminal; stdout goes to a file, or to the terminal too.
  const onTerminal = (args, { stdoutToo = false } = {}) => {
    const out = path.join(h.scratchDir(), 'stdout.txt');
    const run = spawnSync('script', ['-qfec', stdoutToo ? command(args) : `${command(args)} > '${out}'`, '/dev/null'], { cwd: dir, encoding: 'utf8' });
    return { status: run.status, terminal: run.stdout, stdout: stdoutToo ? '' : fs.readFileSync(out, 'utf8') };
  };
  const PROGRESS = /\d+\/\d+\+? files, \d+ files\/s, (\d+|\?)s left/;
  const human = onTerminal(['info', '.']);
  assert.equal(human.status, 0);
  assert.match(human.terminal, PROGRESS);
  assert.doesNotMatch(human.stdout, /files\/s/);
  assert.equal(human.stdout.trim().split('\n').length, 150);
  assert.match(human.terminal, /signer: 150 plain\r?\n$/);

  // Results and progress on one terminal: each stretch of result lines,
  // after the progress line is erased, ends with the progress drawn again.
  const both = onTerminal(['info', '--jobs', '1', '.'], { stdoutToo: true });
  const stretches = both.terminal.split('\r\x1b[K').slice(1, -1);
  assert.ok(stretches.some((stretch) => /plain/.test(stretch)), 'results were written while the progress showed');
  for (const stretch of stretches) assert.match(stretch, new RegExp(`${PROGRESS.source}$`), JSON.stringify(stretch));

  const json = onTerminal(['info', '--json', '.']);
  assert.doesNotMatch(json.terminal, /files\/s/);
  assert.equal(JSON.parse(json.stdout).length, 150);

  const piped = cli(['info', '.'], { cwd: dir });
  assert.equal(piped.stderr, 'signer: 150 plain\n');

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

test('the progress line is cut to the width of the terminal less one column, so that it never wraps', { skip: PROGRESS_SKIP }, () => {
  const dir = h.scratchDir();
  for (let i = 0; i < 150; i++) h.writeFile(dir, `f${i}.mp4`, h.pattern(200, i));
  const command = [process.execPath, CLI, 'info', '--jobs', '1', '.'].map((word) => `'${word}'`).join(' ');
  for (const columns of [20, 32]) {
    const run = spawnSync('script', ['-qfec', `stty cols ${columns}; ${command} > /dev/null`, '/dev/null'], { cwd: dir, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stdout);
    const drawn = run.stdout.split('\r\x1b[K').filter((text) => /files/.test(text) && !/signer:/.test(text));
    assert.ok(drawn.length > 1, `${columns} columns: the progress was drawn`);
    for (const text of drawn) assert.ok(text.length < columns, `${columns} columns: ${JSON.stringify(text)}`);
    assert.ok(drawn.some((text) => text.length === columns - 1), `${columns} columns: some line was cut`);
  }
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
  for (const expected of ['LICENSE', 'README.md', 'package.json', 'binding.gyp', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'promises.js', 'promises.mjs', 'promises.d.ts', 'promises.d.mts', 'bin/signer.js', 'lib/files.js', 'lib/entries.js', 'docs/hosts.md', 'src/signer.cc', 'src/wee/trailer.h']) {
    assert.ok(files.includes(expected), `ships ${expected}`);
  }
  for (const file of files) assert.doesNotMatch(file, /^(test|bench|fuzz|scripts|build|\.ci|\.github)\//, `does not ship ${file}`);
});

test('the command line is a bin of the package\'s own name too, so that npx kelvo-signer finds it', () => {
  const { name, bin, files } = require('../package.json');
  assert.deepEqual(bin, { signer: 'bin/signer.js', [name]: 'bin/signer.js' });
  assert.ok(files.includes('lib/'), 'lib/cli/ ships');
});
