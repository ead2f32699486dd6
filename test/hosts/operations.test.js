'use strict';
// The five operations and their promise twins, and which binary the
// package loads, for hosts where the whole suite may not run (arm64 under
// qemu without binfmt_misc): run as a plain file it spawns no child.
//   SIGNER_PACKAGE=DIR node --test test/hosts/operations.test.js
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const pkg = process.env.SIGNER_PACKAGE;
const h = require(path.join(pkg, 'test', 'helpers.js'));

test(`the package loads its ${process.platform}-${process.arch} prebuild`, () => {
  const nodeGypBuild = require(require.resolve('node-gyp-build', { paths: [pkg] }));
  assert.equal(nodeGypBuild.resolve(pkg), path.join(pkg, 'prebuilds', `${process.platform}-${process.arch}`, 'signer.napi.node'));
  assert.equal(h.signer, require(pkg));
});

const FLAVOURS = {
  sync: (name, ...args) => {
    try {
      return { value: h.signer[name](...args) };
    } catch (error) {
      return { error };
    }
  },
  promises: async (name, ...args) => {
    try {
      return { value: await h.signer.promises[name](...args) };
    } catch (error) {
      return { error };
    }
  },
};

function failure({ error }) {
  assert.ok(error instanceof TypeError, String(error));
  return Object.fromEntries(['message', 'code', 'syscall', 'path'].map((name) => [name, error[name]]));
}

for (const [flavour, call] of Object.entries(FLAVOURS)) {
  test(flavour + ': sign, isWee, getIds, inspect, resign and unsign through a WEE life, and their errors', async () => {
    const dir = h.scratchDir();
    const content = h.pattern(300, 3);
    // Ids at both ends of the range catch byte order and sign mix-ups.
    const [idUser, idVideo] = [4294967295, 0x01020304];
    const file = h.writeFile(dir, 'clip.mp4', content);

    assert.deepEqual(await call('isWee', file), { value: false });
    assert.deepEqual(await call('sign', file, idUser, idVideo, ''), { value: file });
    assert.deepEqual(fs.readFileSync(file), h.signedByHand(content, idUser, idVideo));
    assert.deepEqual(await call('sign', file, 1, 2, ''), { value: undefined }, 'a second sign changes nothing');
    assert.deepEqual(await call('isWee', file), { value: true });
    assert.deepEqual(await call('getIds', file), { value: { id_user: idUser, id_video: idVideo } });

    assert.deepEqual(await call('inspect', file), { value: { state: 'open', id_user: idUser, id_video: idVideo } });
    assert.deepEqual(await call('resign', file), { value: undefined });
    assert.deepEqual(await call('inspect', file), { value: { state: 'locked', id_user: idUser, id_video: idVideo } });
    assert.deepEqual(fs.readFileSync(file), h.lockedByHand(content, idUser, idVideo));
    assert.deepEqual(await call('getIds', file), { value: { id_user: idUser, id_video: idVideo } });
    assert.deepEqual(await call('unsign', file), { value: file });
    assert.deepEqual(fs.readFileSync(file), h.signedByHand(content, idUser, idVideo));

    const missing = path.join(dir, 'missing.mp4');
    assert.deepEqual(failure(await call('unsign', missing)), {
      message: "KelvoSigner-->unsign >> Can't open file: " + missing + ' - ERROR: No such file or directory',
      code: 'ENOENT', syscall: 'open', path: missing,
    });
    const tiny = h.writeFile(dir, 'tiny', h.pattern(10));
    assert.deepEqual(failure(await call('getIds', tiny)), {
      message: "KelvoSigner-->getIds >> File: '" + tiny + "' is not a WEE.", code: 'ERR_NOT_WEE', syscall: undefined, path: undefined,
    });
    assert.equal(failure(await call('sign', file, -1, 2, '')).code, 'ERR_INVALID_ARG_VALUE');
  });
}
