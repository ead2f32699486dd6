'use strict';
// Fixtures for the addon's tests: scratch folders, files built byte by byte,
// and trailers written by hand, independently of the addon.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

// The package, loaded as its users load it: build/Release when there is
// one, else the prebuild for this Node.js ABI.
const ADDON = path.join(__dirname, '..');
const signer = require(ADDON);

const BLOCK = 48;
const TRAILER = 96;
const MAGIC = Buffer.from('Z0B', 'latin1');
// The scrambler's key is part of the file format: files locked by any
// earlier build must still open, so it is pinned here.
const KEY = 0x5c;
const GiB = 1024 ** 3;

const isWindows = process.platform === 'win32';
// Set by scripts/hosts/windows.js, which runs the suite under Wine: as root, without symlinks.
const isWine = process.env.SIGNER_TEST_HOST === 'wine';
const isRoot = process.getuid?.() === 0;
const NOBODY = 65534;
// How this host runs a script given on its command line, as `node -e`
// does: Deno's way is `eval`, and Deno rewrites Node's -e only for the
// children it starts itself, not for those started through prlimit.
const EVAL = process.versions.deno ? 'eval' : '-e';
// The C runtime on Windows refuses to open a directory itself.
const DIRECTORY_ERROR = isWindows
  ? { text: 'Permission denied', code: 'EACCES' }
  : { text: 'Is a directory', code: 'EISDIR' };
// A sparse file extended past 4 GiB is cheap everywhere but on NTFS, which
// would fill the gap with zeros on the first write at its end (Wine's files
// are Linux files).
const SKIP_HUGE = isWindows && !isWine && 'NTFS fills the gap of an extended file with zeros';

function scramble(block) {
  return Buffer.from(block.map((byte) => byte ^ KEY));
}

// A fresh folder that the unprivileged user of runChild() can enter,
// removed when the test file's process ends.
const scratchDirs = [];
process.on('exit', () => {
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
});
function scratchDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-test-'));
  fs.chmodSync(dir, 0o755);
  scratchDirs.push(dir);
  return dir;
}

// Bytes 0, 1, 2, ... 255, 0, 1, ... so that every region is recognisable.
function pattern(length, seed = 0) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = (i + seed) & 0xff;
  return bytes;
}

function writeFile(dir, name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

function headerBlock(idUser, idVideo) {
  const header = Buffer.alloc(BLOCK);
  MAGIC.copy(header, 0);
  header.writeUInt32LE(idUser, 3);
  header.writeUInt32LE(idVideo, 7);
  return header;
}

// What sign should produce for `content`, built by hand.
function signedByHand(content, idUser, idVideo) {
  return Buffer.concat([content, headerBlock(idUser, idVideo), scramble(content.subarray(0, BLOCK))]);
}

function lockedByHand(content, idUser, idVideo) {
  const signed = signedByHand(content, idUser, idVideo);
  scramble(headerBlock(idUser, idVideo)).copy(signed, 0);
  return signed;
}

// A sparse file of `size` bytes with `pieces`, [position, bytes] pairs,
// written into it.
function sparseFile(dir, name, size, pieces = []) {
  const file = path.join(dir, name);
  const fd = fs.openSync(file, 'w');
  try {
    fs.ftruncateSync(fd, size);
    for (const [position, bytes] of pieces) fs.writeSync(fd, bytes, 0, bytes.length, position);
  } finally {
    fs.closeSync(fd);
  }
  return file;
}

function readRange(file, position, length) {
  const fd = fs.openSync(file, 'r');
  try {
    const bytes = Buffer.alloc(length);
    fs.readSync(fd, bytes, 0, length, position);
    return bytes;
  } finally {
    fs.closeSync(fd);
  }
}

// Runs `fn` and returns the error it throws, failing when
// nothing is thrown.
function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  throw new Error('expected the call to throw');
}

// Asserts that `fn` throws a TypeError with this message and code.
function assertRaises(fn, message, code) {
  const error = thrown(fn);
  assert.ok(error instanceof TypeError, `${error} is a TypeError`);
  assert.equal(error.message, message);
  assert.equal(error.code, code);
}

// The checkout may sit where the unprivileged user cannot enter (a clone in
// /root, a 0700 folder): that user's child loads a copy of the package's
// binary, the very one `signer` loads here, from a scratch folder.
let reachable;
function reachableBinary() {
  if (!reachable) {
    reachable = path.join(scratchDir(), 'signer.node');
    fs.copyFileSync(require('node-gyp-build').resolve(ADDON), reachable);
  }
  return reachable;
}

// Why runChild's and runScript's `prlimit` option cannot be had here, if it cannot.
const PRLIMIT_SKIP = (() => {
  if (process.platform !== 'linux') return 'needs Linux for prlimit';
  return spawnSync('prlimit', ['--version']).error ? 'needs prlimit(1) (util-linux)' : false;
})();

// Why a child of uid 65534 cannot run here, if it cannot: this Node.js
// itself may lie where that user cannot enter.
const UNPRIVILEGED_SKIP = (() => {
  if (isWine) return 'Wine runs every program as root, with no other user';
  if (!isRoot) return false;
  const probe = spawnSync(process.execPath, [EVAL, '0'], { uid: NOBODY, gid: NOBODY });
  return probe.status === 0 ? false : `uid ${NOBODY} cannot run ${process.execPath}`;
})();

// Runs `source` in a child node process (the addon is `signer` there),
// unprivileged when `unprivileged` (tests run as root, which permission
// bits do not stop), under `prlimit` options when given, and returns its
// JSON answer (what `source` returns, or what the promise it returns
// resolves to): each call's result or { message, code }.
function runChild(source, { unprivileged = false, prlimit } = {}) {
  const dropsPrivileges = unprivileged && isRoot;
  const script = `
    const signer = require(${JSON.stringify(dropsPrivileges ? reachableBinary() : ADDON)});
    const attempt = (fn) => { try { return { value: fn() ?? null }; }
                              catch (e) { return { message: e.message, code: e.code }; } };
    (async () => { ${source} })().then((answer) => process.stdout.write(JSON.stringify(answer)));`;
  let command = process.execPath;
  let args = [EVAL, script];
  if (prlimit) {
    args = [...prlimit, '--', command, ...args];
    command = 'prlimit';
  }
  const options = { encoding: 'utf8' };
  if (dropsPrivileges) Object.assign(options, { uid: NOBODY, gid: NOBODY });
  const child = spawnSync(command, args, options);
  if (child.status !== 0) throw new Error(`child failed: ${child.stderr || child.error}`);
  return JSON.parse(child.stdout);
}

// Runs `source` as a script in a child node without blocking this
// process (the package is `signer` there, loaded after `before` ran), under
// `prlimit` options when given, with `env` added to the environment, killed
// after `timeout` ms when given; resolves to its exit status, signal and
// output. The promise's `child` is the child, for t.after to kill.
function runScript(source, { prlimit, env, before = '', timeout } = {}) {
  const script = `${before}\nconst signer = require(${JSON.stringify(ADDON)});\n${source}`;
  const [command, args] = prlimit
    ? ['prlimit', [...prlimit, '--', process.execPath, EVAL, script]]
    : [process.execPath, [EVAL, script]];
  let child;
  const done = new Promise((resolve, reject) => {
    child = spawn(command, args, { env: { ...process.env, ...env }, timeout, killSignal: 'SIGKILL' });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('error', reject);
    // 'close', not 'exit': the pipes may still hold output when the child exits.
    child.once('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
  return Object.assign(done, { child });
}

// Why another program cannot hold a file's lock here, if it cannot: util-linux's flock(1) does.
const FLOCK_SKIP = process.platform === 'linux' && spawnSync('flock', ['--version']).status === 0 ? false : 'needs flock(1)';

// Holds the lock on `file` as another program would, `kind` '-x' or '-s',
// for `seconds`; resolves once it is held, with the holder (--no-fork and
// exec: one process holds it, so killing the holder lets go).
async function holdLock(file, kind, seconds) {
  const holder = spawn('flock', ['--no-fork', kind, file, '-c', `echo held; exec sleep ${seconds}`]);
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('error', reject);
  });
  return holder;
}

// Builds test/faults/NAME.c into an LD_PRELOAD library in build/faults/ and
// returns its path, or { skip } naming what the host lacks. Built under
// another name and renamed into place: test files build it at once, and
// their children may be loading it.
function buildPreload(name) {
  if (process.platform !== 'linux') return { skip: 'needs Linux and LD_PRELOAD' };
  const library = path.join(__dirname, '..', 'build', 'faults', `${name}.so`);
  const building = `${library}.${process.pid}`;
  fs.mkdirSync(path.dirname(library), { recursive: true });
  const cc = spawnSync('cc', ['-shared', '-fPIC', '-O1', '-o', building, path.join(__dirname, 'faults', `${name}.c`), '-ldl'], {
    encoding: 'utf8',
  });
  if (cc.error) return { skip: 'no C compiler' };
  if (cc.status !== 0) throw new Error(cc.stderr);
  fs.renameSync(building, library);
  return { library };
}

// For a child's script: `attempt(call)` tells how a call settled, fulfilled
// or with its error's code and syscall, and how long it took to fail.
const ATTEMPT = `const attempt = async (call) => {
      const started = performance.now();
      try { await call(); return { settled: 'fulfilled' }; }
      catch (e) { return { code: e.code, syscall: e.syscall, took: performance.now() - started }; }
    };`;

// The number of open descriptors, where the system lists them.
// Windows has none (under Wine, /proc/self/fd is the Wine process's Linux list).
const DESCRIPTORS_DIR = isWindows ? undefined : ['/proc/self/fd', '/dev/fd'].find((dir) => fs.existsSync(dir));
function openDescriptors() {
  return fs.readdirSync(DESCRIPTORS_DIR).length;
}

module.exports = {
  signer,
  ATTEMPT,
  ADDON,
  BLOCK,
  TRAILER,
  GiB,
  isWindows,
  isWine,
  isRoot,
  DIRECTORY_ERROR,
  SKIP_HUGE,
  DESCRIPTORS_DIR,
  scramble,
  scratchDir,
  pattern,
  writeFile,
  headerBlock,
  signedByHand,
  lockedByHand,
  sparseFile,
  readRange,
  thrown,
  assertRaises,
  runChild,
  reachableBinary,
  UNPRIVILEGED_SKIP,
  PRLIMIT_SKIP,
  runScript,
  FLOCK_SKIP,
  holdLock,
  buildPreload,
  openDescriptors,
};
