'use strict';
// The writers through file systems that serve a file from elsewhere: a
// FUSE pass-through of the project's own (test/fuse/passthrough.c), which
// opens the backing file with the caller's flags or without O_APPEND, and
// sshfs to OpenSSH's internal-sftp on 127.0.0.1. Where the server opens the
// file O_APPEND, every write of it lands at the end: a sign that turned
// O_APPEND off on its own descriptor only wrote its magic at the end, failed
// with ERR_WEE_GREW and left junk each time. Each case signs, asks, locks
// and opens through the mount and reads the backing file's bytes after
// each call. The same pass-through, taking flock itself, shows that the
// lock wait keeps its bound where a signal cannot end a blocked flock.
// Skipped, with the reason, where the host lacks what it needs.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const h = require('./helpers');

// 10,000 bytes: the trailer within one sector, appended in one step; 1,000: across a boundary, in two.
const SIZES = [10_000, 1_000];
const ID_USER = 7;
const ID_VIDEO = 9;
const WAIT = 10_000;

const has = (command, args = ['--version']) => !spawnSync(command, args, { stdio: 'ignore', timeout: WAIT }).error;

// The FUSE daemon, built here into a folder of its own: its path, or why not.
const MOUNT_SKIP = (() => {
  if (process.platform !== 'linux') return 'needs Linux';
  if (!fs.existsSync('/dev/fuse')) return 'no /dev/fuse';
  if (!has('fusermount3', ['-V'])) return 'needs fusermount3 (fuse3)';
  return false;
})();

const DAEMON = (() => {
  if (MOUNT_SKIP) return { skip: MOUNT_SKIP };
  const flags = spawnSync('pkg-config', ['--cflags', '--libs', 'fuse3'], { encoding: 'utf8', timeout: WAIT });
  if (flags.error || flags.status !== 0) return { skip: 'needs pkg-config and libfuse3-dev' };
  const binary = path.join(h.scratchDir(), 'passthrough');
  const source = path.join(__dirname, 'fuse', 'passthrough.c');
  const cc = spawnSync('cc', ['-O1', '-Wall', '-o', binary, source, ...flags.stdout.trim().split(/\s+/)], { encoding: 'utf8', timeout: 6 * WAIT });
  if (cc.error) return { skip: 'needs a C compiler' };
  // A compiler for another machine (the arm64 run under qemu) finds no libfuse3 of its own.
  if (cc.status !== 0) {
    const lines = cc.stderr.trim().split('\n');
    return { skip: `the FUSE daemon does not build here: ${lines.find((line) => /cannot find|not found/.test(line)) ?? lines.pop()}` };
  }
  return { binary };
})();
const FUSE_SKIP = DAEMON.skip ?? false;

const SSHFS_SKIP = (() => {
  if (MOUNT_SKIP) return MOUNT_SKIP;
  if (!fs.existsSync('/usr/sbin/sshd')) return 'needs sshd (openssh-server)';
  if (!has('sshfs', ['-V'])) return 'needs sshfs';
  if (!has('ssh-keygen', ['-?'])) return 'needs ssh-keygen';
  if (process.getuid() !== 0) return 'sshd needs root here';
  return false;
})();

// Resolves once `dir` is a mount point in this process's view, rejects when
// `child` ends first or after WAIT.
function mounted(dir, child, output) {
  const isMount = () => fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').some((line) => line.split(' ')[4] === dir);
  return new Promise((resolve, reject) => {
    const give = (error) => {
      clearInterval(poll);
      clearTimeout(timer);
      child.off('exit', ended);
      error ? reject(error) : resolve();
    };
    const ended = () => give(new Error(`${path.basename(child.spawnfile)} ended before mounting: ${output()}`));
    const poll = setInterval(() => isMount() && give(), 20);
    const timer = setTimeout(() => give(new Error(`no mount at ${dir} within ${WAIT} ms: ${output()}`)), WAIT);
    child.once('exit', ended);
  });
}

// Starts `command` (a daemon in the foreground); it is killed in t.after
// after `stop` ran. Collects what it prints, for failure messages.
function daemon(t, command, args, stop = () => {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  child.once('error', (error) => (output += String(error)));
  t.after(() => {
    stop();
    child.kill('SIGKILL');
  });
  return { child, output: () => output };
}

// Mounts with `command` at a new folder's `mnt`; unmounted (then the daemon
// killed by its pid) in t.after.
async function mountWith(t, mnt, command, args) {
  fs.mkdirSync(mnt);
  const unmount = () => spawnSync('fusermount3', ['-u', '-z', mnt], { stdio: 'ignore', timeout: WAIT });
  const { child, output } = daemon(t, command, args, unmount);
  await mounted(mnt, child, output);
}

// The calls through the mount, in a child that cannot hang this process:
// after each, its answer and the backing file's bytes.
function runThrough(mountFile, backingFile) {
  const script = `
    const fs = require('node:fs');
    const signer = require(${JSON.stringify(h.ADDON)});
    const file = ${JSON.stringify(mountFile)};
    const calls = [['sign', () => signer.sign(file, ${ID_USER}, ${ID_VIDEO}, '')], ['sign', () => signer.sign(file, 1, 2, '')],
                   ['isWee', () => signer.isWee(file)], ['getIds', () => signer.getIds(file)],
                   ['resign', () => signer.resign(file)], ['unsign', () => signer.unsign(file)]];
    const steps = calls.map(([op, call]) => {
      let answer;
      try { answer = call(); answer = answer === file ? 'PATH' : answer ?? null; } catch (e) { answer = e.code; }
      return { op, answer, bytes: fs.readFileSync(${JSON.stringify(backingFile)}).toString('base64') };
    });
    process.stdout.write(JSON.stringify(steps));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  if (child.status !== 0) throw new Error(`the calls failed (${child.signal ?? child.status}): ${child.stderr}`);
  return JSON.parse(child.stdout);
}

// Every size through one mount: each call's answer and the bytes it left.
function checkMount(mnt, backing) {
  for (const size of SIZES) {
    const video = h.pattern(size, 3);
    const name = `video-${size}`;
    fs.writeFileSync(path.join(backing, name), video);
    const open = h.signedByHand(video, ID_USER, ID_VIDEO);
    const locked = h.lockedByHand(video, ID_USER, ID_VIDEO);
    const expected = [
      ['sign', 'PATH', open],
      ['sign', null, open],
      ['isWee', true, open],
      ['getIds', { id_user: ID_USER, id_video: ID_VIDEO }, open],
      ['resign', null, locked],
      ['unsign', 'PATH', open],
    ];
    const steps = runThrough(path.join(mnt, name), path.join(backing, name));
    steps.forEach(({ op, answer, bytes }, i) => {
      const [, wanted, after] = expected[i];
      assert.deepEqual({ op, answer }, { op, answer: wanted }, `${size} bytes, call ${i + 1}`);
      assert.ok(Buffer.from(bytes, 'base64').equals(after), `${size} bytes, after call ${i + 1} (${op}): ${Buffer.from(bytes, 'base64').length} bytes, not as expected`);
    });
  }
}

for (const mode of ['caller-flags', 'no-append']) {
  const label = mode === 'caller-flags' ? "with the caller's flags, O_APPEND included" : 'without O_APPEND';
  test(`through a FUSE pass-through that opens the backing file ${label}, the writers write where they mean to`, { skip: FUSE_SKIP }, async (t) => {
    const dir = h.scratchDir();
    const backing = path.join(dir, 'backing');
    const mnt = path.join(dir, 'mnt');
    fs.mkdirSync(backing);
    await mountWith(t, mnt, DAEMON.binary, [backing, mode, mnt, '-f', '-s', '-o', 'auto_unmount']);
    checkMount(mnt, backing);
  });
}

// A free port on 127.0.0.1, as the kernel hands one out.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once something accepts connections on `port`, rejects after WAIT
// or when `child` ends first.
function listening(port, child, output) {
  const deadline = Date.now() + WAIT;
  return new Promise((resolve, reject) => {
    child.once('exit', () => reject(new Error(`sshd ended: ${output()}`)));
    const attempt = () => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve();
      });
      socket.once('error', () => {
        if (Date.now() > deadline) reject(new Error(`sshd not listening within ${WAIT} ms: ${output()}`));
        else setTimeout(attempt, 20);
      });
    };
    attempt();
  });
}

test('through sshfs to internal-sftp on 127.0.0.1, whose server opens the file with O_APPEND, the writers write where they mean to', { skip: SSHFS_SKIP }, async (t) => {
  const dir = h.scratchDir();
  const backing = path.join(dir, 'backing');
  fs.mkdirSync(backing);
  const key = (name) => {
    const made = spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, name)], { encoding: 'utf8', timeout: WAIT });
    if (made.status !== 0) throw new Error(`ssh-keygen: ${made.stderr}`);
  };
  key('host');
  key('client');
  fs.copyFileSync(path.join(dir, 'client.pub'), path.join(dir, 'authorized_keys'));
  const port = await freePort();
  const config = path.join(dir, 'sshd_config');
  fs.writeFileSync(config, [
    `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${path.join(dir, 'host')}`, 'PidFile none',
    `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`, 'PasswordAuthentication no', 'KbdInteractiveAuthentication no',
    'PermitRootLogin prohibit-password', 'StrictModes no', 'UsePAM no', 'Subsystem sftp internal-sftp', 'ForceCommand internal-sftp', '',
  ].join('\n'));
  // sshd refuses to start without its privilege separation folder, which
  // its service would make.
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const sshd = daemon(t, '/usr/sbin/sshd', ['-D', '-e', '-f', config]);
  await listening(port, sshd.child, sshd.output);
  const mnt = path.join(dir, 'mnt');
  await mountWith(t, mnt, 'sshfs', [
    `root@127.0.0.1:${backing}`, mnt, '-f', '-p', String(port),
    '-o', `IdentityFile=${path.join(dir, 'client')},StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR`,
  ]);
  checkMount(mnt, backing);
});

// A daemon that takes flock itself gets a blocking flock as a request that
// no signal ends: a wait blocked there would outlast its two seconds, for
// as long as the holder keeps the lock (here a minute, past the child's
// timeout). Held through the mount, as another program on it would.
test('through a FUSE daemon that takes flock itself, writers facing a holder that keeps the lock give up with EAGAIN, not hang', { skip: FUSE_SKIP || h.FLOCK_SKIP, timeout: 90_000 }, async (t) => {
  const dir = h.scratchDir();
  const backing = path.join(dir, 'backing');
  const mnt = path.join(dir, 'mnt');
  fs.mkdirSync(backing);
  const bytes = h.signedByHand(h.pattern(1_000, 3), ID_USER, ID_VIDEO);
  fs.writeFileSync(path.join(backing, 'held'), bytes);
  // Threads of its own (no -s): the blocked flock keeps one.
  await mountWith(t, mnt, DAEMON.binary, ['--flock', backing, 'no-append', mnt, '-f', '-o', 'auto_unmount']);
  const file = path.join(mnt, 'held');
  const holder = await h.holdLock(file, '-x', 60);
  t.after(() => holder.kill('SIGKILL'));
  const run = h.runScript(`
    const file = ${JSON.stringify(file)};
    ${h.ATTEMPT}
    (async () => {
      const answers = [await attempt(() => signer.resign(file)), await attempt(() => signer.promises.resign(file)),
                       await attempt(() => signer.promises.view(file))];
      process.stdout.write(JSON.stringify(answers));
    })();`, { timeout: 30_000 });
  t.after(() => run.child.kill('SIGKILL'));
  const { status, signal, stdout, stderr } = await run;
  assert.deepEqual({ status, signal }, { status: 0, signal: null }, `the child: ${stderr}`);
  for (const [i, answer] of JSON.parse(stdout).entries()) {
    assert.deepEqual([answer.code, answer.syscall], ['EAGAIN', 'flock'], `call ${i + 1}`);
    assert.ok(answer.took >= 2000, `call ${i + 1} gave up after ${answer.took.toFixed(0)} ms`);
  }
  assert.deepEqual(fs.readFileSync(path.join(backing, 'held')), bytes);
});
