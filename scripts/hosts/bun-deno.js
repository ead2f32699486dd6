'use strict';
// Bun and Deno, from the npm registry: each runs the JavaScript suite of the
// package copy with its own test runner, one file at a time as node --test
// does, so that the tests load the Node-API prebuild in PKG/prebuilds through
// node-gyp-build, as users' programs do.

const path = require('node:path');
const { cache, log, run, fetchPackage, countResults, testFiles, loadProbe, probeAnswer } = require('./common');

// A file that hangs must not hold up the hosts after it.
const FILE_TIMEOUT_MS = 15 * 60 * 1000;

const HOSTS = [
  {
    name: 'bun',
    version: '1.5.0',
    executable: (version) => path.join(fetchPackage(`@oven/bun-linux-x64@${version}`), 'bin', 'bun'),
    // Without the ./ Bun takes the name for a filter. Its default timeout of
    // 5 s a test is none of the suite's: node --test has none.
    args: (file) => ['test', '--timeout=0', `./${file}`],
    evalArgs: (script) => ['-e', script],
    env: {},
    failedTest: /^\(fail\) (.+?)(?: \[[\d.]+m?s\])?$/gm,
  },
  {
    name: 'deno',
    version: '2.9.10',
    executable: (version) => path.join(fetchPackage(`@deno/linux-x64-glibc@${version}`), 'deno'),
    // --allow-all: the tests list /proc/self/fd, which Deno opens only with
    // every permission, and run flock, prlimit, script(1) and cc; the addon
    // alone needs no more than --allow-ffi and the reads of node-gyp-build.
    // --unstable-detect-cjs: the suite is CommonJS in .js files, under a
    // package.json without "type".
    // --no-check: Deno would type-check the tests against index.d.ts, which
    // wants @types/node; the typings test checks the typings.
    args: (file) => ['test', '--allow-all', '--unstable-detect-cjs', '--no-check', file],
    evalArgs: (script) => ['eval', script],
    env: { DENO_DIR: path.join(cache, 'deno'), DENO_NO_UPDATE_CHECK: '1' },
    failedTest: /^(.+) \.\.\. FAILED/gm,
  },
];

function testHost(host, pkg) {
  const started = Date.now();
  const label = `${host.name} ${host.version} linux-x64`;
  const executable = host.executable(host.version);
  const env = { ...process.env, NO_COLOR: '1', ...host.env };
  const cwd = path.join(pkg, 'test');
  // Which binary node-gyp-build picks under the host, and its Node-API version.
  const loaded = probeAnswer(run(executable, host.evalArgs(loadProbe(pkg)), { cwd: pkg, env }));
  const totals = { passed: 0, failed: 0, skipped: 0 };
  const failures = [];
  for (const file of testFiles().map((name) => path.basename(name))) {
    log(`${label}: ${file}`);
    let result;
    try {
      result = run(executable, host.args(file), { cwd, env, timeout: FILE_TIMEOUT_MS, killSignal: 'SIGKILL' });
    } catch (error) {
      result = { status: null, stdout: '', stderr: `${error.message}\n` };
    }
    const output = result.stdout + result.stderr;
    const counts = countResults(output);
    for (const key of Object.keys(totals)) totals[key] += counts[key] || 0;
    if (result.status !== 0 || !(counts.failed === 0)) {
      const names = [...output.matchAll(host.failedTest)].map((found) => found[1]);
      failures.push(`${file}${names.length ? ` (${names.join('; ')})` : ` (exit ${result.status})`}`);
      process.stderr.write(output);
    }
  }
  const prebuild = path.join('prebuilds', 'linux-x64', 'signer.napi.node');
  const loadsPrebuild = loaded.file === prebuild;
  const ok = loadsPrebuild && failures.length === 0 && totals.passed > 0;
  const notes = [loadsPrebuild ? `loads ${prebuild} (Node-API ${loaded.napi})` : `prebuild: ${loaded.error ?? loaded.file}`];
  if (failures.length) notes.push(`failed: ${failures.join(', ')}`);
  log(`${label}: ${totals.passed} passed, ${totals.failed} failed, ${totals.skipped} skipped (${((Date.now() - started) / 1000).toFixed(0)} s)`);
  return { host: label, ok, ...totals, note: notes.join('; ') };
}

module.exports = {
  test({ pkg }) {
    return HOSTS.map((host) => testHost(host, pkg));
  },
};
