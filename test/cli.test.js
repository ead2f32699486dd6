'use strict';
// The command line: output, errors on stderr, and exit status.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');

const CLI = path.join(__dirname, '..', 'bin', 'signer.js');

function cli(...args) {
  const run = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8' });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

test('sign, info, lock and unlock a file, then inspect it as JSON', () => {
  const dir = h.scratchDir();
  const content = h.pattern(500);
  const file = h.writeFile(dir, 'clip.mp4', content);
  const plain = h.writeFile(dir, 'plain.mp4', h.pattern(500, 1));

  assert.deepEqual(cli('sign', file, '7', '4294967295'), { status: 0, stdout: `${file}: signed\n`, stderr: '' });
  assert.deepEqual(cli('sign', file, '1', '2'), { status: 0, stdout: `${file}: already a WEE, unchanged\n`, stderr: '' });
  assert.deepEqual(cli('lock', file), { status: 0, stdout: `${file}: locked\n`, stderr: '' });
  assert.deepEqual(fs.readFileSync(file), h.lockedByHand(content, 7, 4294967295));
  assert.deepEqual(cli('info', file, plain), {
    status: 0,
    stdout: `${file}: WEE, id_user 7, id_video 4294967295\n${plain}: not a WEE\n`,
    stderr: '',
  });
  assert.deepEqual(cli('unlock', file), { status: 0, stdout: `${file}: unlocked\n`, stderr: '' });
  assert.deepEqual(fs.readFileSync(file), h.signedByHand(content, 7, 4294967295));

  const json = cli('info', '--json', file, plain);
  assert.equal(json.status, 0);
  assert.deepEqual(json.stdout.trim().split('\n').map(JSON.parse), [
    { file, wee: true, id_user: 7, id_video: 4294967295 },
    { file: plain, wee: false },
  ]);
});

test('a failing file gives status 1 with the addon message on stderr; the others are still done', () => {
  const dir = h.scratchDir();
  const wee = h.writeFile(dir, 'wee', h.signedByHand(h.pattern(300), 1, 2));
  const plain = h.writeFile(dir, 'plain', h.pattern(300));
  const missing = path.join(dir, 'missing');
  assert.deepEqual(cli('lock', plain, wee), {
    status: 1,
    stdout: `${wee}: locked\n`,
    stderr: `KelvoSigner-->resign >> File: '${plain}' is not a WEE.\n`,
  });
  const info = cli('info', missing, wee);
  assert.equal(info.status, 1);
  assert.equal(info.stdout, `${wee}: WEE, id_user 1, id_video 2\n`);
  assert.match(info.stderr, /^KelvoSigner-->isWee >> Can't open file: .*missing - ERROR: /);
});

test('usage errors give status 2 and change nothing', () => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'clip', h.pattern(300));
  const cases = [
    [],
    ['frobnicate', file],
    ['info'],
    ['lock'],
    ['sign', file, '1'],
    ['sign', file, '1', '4294967296'],
    ['sign', file, '1.5', '2'],
    ['sign', file, 'x', '2'],
    ['lock', '--json', file],
    ['info', '--bogus', file],
  ];
  for (const args of cases) {
    const run = cli(...args);
    assert.equal(run.status, 2, args.join(' '));
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /^signer: .*\n\nUsage:/);
  }
  assert.deepEqual(fs.readFileSync(file), h.pattern(300));
  const help = cli('--help');
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage:\n  signer info/);
});
