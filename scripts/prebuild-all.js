'use strict';
// `npm run prebuild:all [-- --out DIR]`: every prebuild that this Linux x64
// machine can make, into DIR/prebuilds/ (the package by default):
//   linux-x64               node-gyp, as on any machine (prebuild.js)
//   linux-arm64             node-gyp with Debian's aarch64 cross compiler
//   win32-x64, win32-ia32   MinGW, with a delay-load hook that binds to any host executable
// The macOS ones come from the hosted macOS runners (the release workflow).

const path = require('node:path');
const { buildInStaging } = require('./toolchain');
const { log } = require('./hosts/common');

const CROSS_FAMILIES = ['arm64', 'windows'];

// `only(family)` tells which to make: 'linux-x64' or a family under scripts/hosts/.
async function makePrebuilds({ out, only = () => true }) {
  const made = [];
  if (only('linux-x64')) {
    log('building linux-x64');
    made.push(buildInStaging({ out }));
  }
  for (const family of CROSS_FAMILIES.filter(only)) {
    const { prebuild } = require(`./hosts/${family}`);
    log(`building for ${family}`);
    made.push(...(await prebuild({ out })));
  }
  return made;
}

module.exports = { makePrebuilds };

if (require.main === module) {
  const { parseArgs } = require('node:util');
  const { values } = parseArgs({ options: { out: { type: 'string' } } });
  makePrebuilds({ out: path.resolve(values.out ?? path.join(__dirname, '..')) }).then(
    (files) => files.forEach((file) => console.log(`made ${path.relative(process.cwd(), file) || file}`)),
    (error) => {
      console.error(error);
      process.exit(1);
    },
  );
}
