'use strict';
// What every host of `npm run test:hosts` shares: runtimes fetched from the
// npm registry into a cache under build/, child processes, progress lines,
// and the pass/fail counts read off a test runner's closing lines.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const cache = path.join(root, 'build', 'hosts');

// Progress goes to stderr, so that the closing lines on stdout stay plain.
function log(message) {
  process.stderr.write(`[hosts ${new Date().toISOString().slice(11, 19)}] ${message}\n`);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024, ...options });
  if (result.error) throw result.error;
  return result;
}

function mustRun(command, args, options) {
  const result = run(command, args, options);
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status ?? result.signal}):\n${result.stdout}${result.stderr}`);
  }
  return result;
}

// The registry package `nameAtVersion` unpacked into the cache, once;
// returns the folder that holds its files (the tarball's package/).
function fetchPackage(nameAtVersion) {
  const dir = path.join(cache, 'packages', nameAtVersion.replace(/[/@]/g, '_'));
  if (!fs.existsSync(dir)) {
    log(`fetching ${nameAtVersion}`);
    fs.mkdirSync(path.dirname(dir), { recursive: true });
    const unpacking = `${dir}.unpacking`;
    fs.rmSync(unpacking, { recursive: true, force: true });
    fs.mkdirSync(unpacking);
    const packed = mustRun('npm', ['pack', nameAtVersion, '--pack-destination', unpacking, '--silent']);
    const tarball = path.join(unpacking, packed.stdout.trim().split('\n').pop());
    mustRun('tar', ['xzf', tarball, '-C', unpacking, '--strip-components=1']);
    fs.rmSync(tarball);
    fs.renameSync(unpacking, dir);
  }
  return dir;
}

// The counts a test run closed with: node's test runner (its default reporter's "ℹ pass N" or
// TAP "# pass N"), Bun's (" N pass"), Deno's ("ok | N passed | N failed").
function countResults(output) {
  const first = (patterns) => {
    for (const pattern of patterns) {
      const found = output.match(pattern);
      if (found) return Number(found[1]);
    }
    return NaN;
  };
  const passed = first([/^(?:#|\u2139) pass (\d+)$/m, /^\s*(\d+) pass$/m, /\| (\d+) passed/]);
  const failed = first([/^(?:#|\u2139) fail (\d+)$/m, /^\s*(\d+) fail$/m, /\| (\d+) failed/]);
  const skipped = first([/^(?:#|\u2139) skipped (\d+)$/m, /^\s*(\d+) skip$/m, /\| (\d+) ignored/]);
  // Bun and Deno leave the skip count out of a closing line when it is 0.
  return { passed, failed, skipped: Number.isNaN(skipped) && !Number.isNaN(passed) ? 0 : skipped };
}

// Host functions the addon may import: Node-API's, and the C and C++
// runtimes' (versioned symbols, or weak ones the runtime resolves itself).
function foreignImports(file, nm = 'nm') {
  const { stdout } = mustRun(nm, ['-D', '--undefined-only', file]);
  return stdout
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter(([kind, name]) => kind && !(kind === 'w' || /^(napi|node_api)_/.test(name) || /@(GLIBC|GLIBCXX|CXXABI|GCC)_/.test(name)))
    .map(([, name]) => name);
}

// A script, for any host's eval, that loads the package copy `pkg` as its
// users do and prints which binary node-gyp-build picked and the host's
// Node-API version; it fails unless the five functions and their twins are there.
function loadProbe(pkg) {
  return `
    const pkg = ${JSON.stringify(pkg)};
    const file = require(require('node:path').join(pkg, 'node_modules', 'node-gyp-build')).resolve(pkg);
    const signer = require(pkg);
    const names = ['sign', 'unsign', 'isWee', 'resign', 'getIds'];
    const missing = names.filter((n) => typeof signer[n] !== 'function' || typeof signer.promises?.[n] !== 'function');
    if (missing.length) throw new Error('missing ' + missing.join(', '));
    process.stdout.write(JSON.stringify({ file: require('node:path').relative(pkg, file), napi: process.versions.napi }));`;
}

// What the probe answered: { file, napi }, or { error } with its first lines.
function probeAnswer(result) {
  if (result.status !== 0) return { error: result.stderr.trim().split('\n').slice(0, 6).join(' | ') };
  return JSON.parse(result.stdout);
}

// The test files of the suite, in a stable order.
function testFiles() {
  const dir = path.join(root, 'test');
  return fs
    .readdirSync(dir)
    .filter((name) => /\.test\.m?js$/.test(name))
    .sort()
    .map((name) => path.join(dir, name));
}

module.exports = { root, cache, log, run, mustRun, fetchPackage, countResults, testFiles, foreignImports, loadProbe, probeAnswer };
