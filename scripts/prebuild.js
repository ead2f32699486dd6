'use strict';
// `npm run prebuild [-- --out DIR]`: DIR/prebuilds/<platform>-<arch>/signer.abi<N>.node
// for the Node.js that runs this script (DIR is the package by default).
// The addon uses Nan, so a binary serves one ABI only and is tagged with it;
// node-gyp-build then never loads it into another line. The build happens
// in a staging copy, so build/ (and whatever it caches) is left alone.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');
const { root, nodeGypScript, headersBeside } = require('./toolchain');

const { values } = parseArgs({ options: { out: { type: 'string' } } });
const out = path.resolve(values.out ?? root);

const staging = fs.mkdtempSync(path.join(os.tmpdir(), 'signer-prebuild-'));
try {
  for (const entry of ['binding.gyp', 'package.json', 'src']) {
    fs.cpSync(path.join(root, entry), path.join(staging, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(staging, 'node_modules'), 'junction');

  const env = { ...process.env, PREBUILD_NODE_GYP: nodeGypScript() };
  // Build against this Node's own headers when they are installed beside it.
  const headers = headersBeside(process.execPath);
  if (headers) env.npm_config_nodedir = headers;
  // node-gyp runs under the first node on PATH: make it this one.
  env.PATH = `${path.dirname(process.execPath)}${path.delimiter}${env.PATH}`;
  const prebuildify = require.resolve('prebuildify/bin.js', { paths: [root] });
  const run = spawnSync(
    process.execPath,
    [prebuildify, '--napi=false', '--strip', `--target=${process.version}`, `--out=${out}`, staging],
    { env, stdio: 'inherit' },
  );
  if (run.status !== 0) process.exit(run.status ?? 1);
  const name = `signer.abi${process.versions.modules}.node`;
  const made = path.join(out, 'prebuilds', `${process.platform}-${process.arch}`, name);
  if (!fs.existsSync(made)) throw new Error(`prebuildify did not make ${made}`);
  console.log(`made ${path.relative(process.cwd(), made) || made}`);
} finally {
  fs.rmSync(staging, { recursive: true, force: true });
}
