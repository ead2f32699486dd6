'use strict';
// The TypeScript typings accept the documented calls and refuse wrong ones
// (test/types/usage.ts and usage.mts mark those with @ts-expect-error), and
// each condition of the package's exports reaches typings of its own kind.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers.js');

const ROOT = path.join(__dirname, '..');

function typeCheck(config) {
  const tsc = require.resolve('typescript/bin/tsc');
  const run = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(__dirname, 'types', config)], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
}

test('the typings type-check the usage files', async (t) => {
  await t.test('usage.ts as CommonJS', () => typeCheck('tsconfig.json'));
  // The resolution Node itself does: require() reaches index.d.ts, import reaches index.d.mts.
  await t.test('usage.ts and usage.mts under module nodenext', () => typeCheck('tsconfig.nodenext.json'));
});

// Every path that the package's exports, main, types and bin name, however deep.
function namedFiles(pkg) {
  const named = [pkg.main, pkg.types, ...Object.values(pkg.bin)];
  const walk = (target) => (typeof target === 'string' ? named.push(target) : Object.values(target).forEach(walk));
  walk(pkg.exports);
  return [...new Set(named.map((file) => path.posix.normalize(file)))];
}

function attwBin() {
  try {
    return path.join(path.dirname(require.resolve('@arethetypeswrong/cli/package.json')), 'dist', 'index.js');
  } catch {
    return null;
  }
}

const ATTW_SKIP =
  (h.isWine && 'no npm inside Wine') ||
  ((process.versions.bun || process.versions.deno) && 'the packed package is the same whatever runs it; node checks it') ||
  (!attwBin() && 'npm could not fetch @arethetypeswrong/cli (a devDependency)');

test('the packed package ships every file its exports name, and attw finds no problem in its typings', { skip: ATTW_SKIP }, () => {
  const dir = h.scratchDir();
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  const packed = spawnSync(npm, ['pack', '--json', '--ignore-scripts', '--pack-destination', dir], { cwd: ROOT, encoding: 'utf8', shell: process.platform === 'win32' });
  assert.equal(packed.status, 0, packed.stderr);
  const [{ filename, files }] = JSON.parse(packed.stdout);
  const shipped = files.map(({ path: file }) => file);
  const pkg = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  assert.deepEqual(namedFiles(pkg).filter((file) => !shipped.includes(file)), [], 'named in package.json but not shipped');

  const attw = spawnSync(process.execPath, [attwBin(), path.join(dir, filename), '--no-color', '--format', 'ascii'], { encoding: 'utf8' });
  assert.equal(attw.status, 0, attw.stdout + attw.stderr);
});
