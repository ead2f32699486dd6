'use strict';
// The five operations and their promise twins once each, on a scratch file,
// checked byte for byte: for hosts where the whole suite cannot run (an
// Electron app, arm64 under emulation, a renamed node.exe). Prints one JSON
// line, { ok, binary, checks }, and exits non-zero unless every check held.
//   node smoke.js [PACKAGE]   (PACKAGE: the signer package folder; default: this checkout)
// In Electron's main process, whose arguments may hold Chromium's flags too:
//   SIGNER_PACKAGE=PACKAGE electron smoke.js   (the app quits by itself)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');

const pkg = path.resolve(process.env.SIGNER_PACKAGE ?? process.argv[2] ?? path.join(__dirname, '..', '..'));

async function smoke() {
  const signer = require(pkg);
  const binary = require(require.resolve('node-gyp-build', { paths: [pkg] })).resolve(pkg);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-smoke-'));
  const checks = [];
  const check = async (name, fn) => {
    try {
      await fn();
      checks.push(`${name} ok`);
    } catch (error) {
      checks.push(`${name} FAILED: ${error.message}`);
    }
  };
  try {
    const content = Buffer.from(Array.from({ length: 300 }, (_, i) => i & 0xff));
    for (const [side, api] of [['sync', signer], ['promises', signer.promises]]) {
      const file = path.join(dir, `clip-${side}.mp4`);
      fs.writeFileSync(file, content);
      await check(`${side} sign`, async () => assert.equal(await api.sign(file, 7, 9, ''), file));
      await check(`${side} isWee`, async () => assert.equal(await api.isWee(file), true));
      await check(`${side} getIds`, async () => assert.deepEqual(await api.getIds(file), { id_user: 7, id_video: 9 }));
      await check(`${side} inspect`, async () => assert.deepEqual(await api.inspect(file), { state: 'open', id_user: 7, id_video: 9 }));
      await check(`${side} resign`, async () => {
        assert.equal(await api.resign(file), undefined);
        assert.notDeepEqual(fs.readFileSync(file).subarray(0, 48), content.subarray(0, 48));
      });
      await check(`${side} unsign`, async () => {
        assert.equal(await api.unsign(file), file);
        assert.deepEqual(fs.readFileSync(file).subarray(0, 300), content);
      });
      await check(`${side} error`, async () => {
        const missing = path.join(dir, 'missing');
        const error = await (async () => api.isWee(missing))().then(() => null, (e) => e);
        assert.ok(error instanceof TypeError);
        assert.equal(error.code, 'ENOENT');
        assert.match(error.message, /^KelvoSigner-->isWee >> Can't open file: /);
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return { ok: checks.every((line) => line.endsWith(' ok')), binary: path.relative(pkg, binary), checks };
}

function report(result) {
  process.stdout.write(`${JSON.stringify(result)}\n`);
  return result.ok ? 0 : 1;
}

const electron = process.versions.electron && !process.env.ELECTRON_RUN_AS_NODE ? require('electron') : null;
if (electron) {
  electron.app.whenReady().then(smoke).then(
    (result) => electron.app.exit(report(result)),
    (error) => electron.app.exit(report({ ok: false, checks: [String(error.stack || error)] })),
  );
} else {
  smoke().then(
    (result) => (process.exitCode = report(result)),
    (error) => (process.exitCode = report({ ok: false, checks: [String(error.stack || error)] })),
  );
}
