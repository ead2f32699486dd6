'use strict';
// What is easy to forget when an operation or a failure is added: each
// operation the built module has must be exported by the ES module entries,
// declared by the typings and listed in the README; each code of the core's
// failure table must be in the typings, the errors page and the command
// line's words. A miss fails here with the place named.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const signer = require('..');

const root = path.join(__dirname, '..');
const read = (name) => fs.readFileSync(path.join(root, name), 'utf8');
const exists = (name) => fs.existsSync(path.join(root, name));

// The functions as the module has them, enumerable or not.
const functionsOf = (object) => Object.getOwnPropertyNames(object).filter((name) => typeof object[name] === 'function');
const syncNames = functionsOf(signer);
const promiseNames = functionsOf(signer.promises);

// Every code of the core's failure table (src/wee/failures.h).
const failureCodes = [...new Set([...read('src/wee/failures.h').matchAll(/\{Failure::\w+, "([A-Z_]+)"/g)].map((m) => m[1]))];

// The typings of an entry: the .d.ts and, where there is one, the .d.mts.
const typingsOf = (base) => [`${base}.d.ts`, `${base}.d.mts`].filter(exists);

// `export const { a, b } = ...`, `export function a(` / `export declare function a(`, and what
// `export * from './x.js'` takes from the typings beside it.
const exportedByModule = (source) => {
  const names = new Set();
  for (const [, base] of source.matchAll(/export \* from '\.\/(\w+)\.js'/g)) {
    for (const name of exportedByModule(read(`${base}.d.ts`))) names.add(name);
  }
  for (const [, list] of source.matchAll(/export const \{([^}]*)\}/g)) {
    for (const name of list.split(',')) names.add(name.trim());
  }
  for (const [, name] of source.matchAll(/export (?:declare )?(?:function|const) (\w+)/g)) names.add(name);
  return names;
};

test('the core has operations and failures to check, as the module shows them', () => {
  assert.ok(syncNames.includes('sign') && promiseNames.includes('sign'), syncNames.join());
  assert.ok(failureCodes.includes('ERR_NOT_WEE'), failureCodes.join());
  // A promise-only operation has no twin; every synchronous one of the
  // core's has. The playback helpers (lib/playback.js), a stream and a
  // promise already, have none.
  const { playback } = require('../lib/playback');
  const helpers = Object.keys(playback(signer));
  for (const name of syncNames.filter((name) => !helpers.includes(name))) {
    assert.ok(promiseNames.includes(name), `promises.${name} is missing`);
  }
});

test('every operation is in the ES module entries, the typings and the README', () => {
  const places = [
    { names: syncNames, files: ['index.mjs', ...typingsOf('index')] },
    { names: promiseNames, files: ['promises.mjs', ...typingsOf('promises')] },
  ];
  const missing = [];
  for (const { names, files } of places) {
    for (const file of files) {
      const exported = exportedByModule(read(file));
      for (const name of names) if (!exported.has(name)) missing.push(`${name} in ${file}`);
    }
  }
  const readme = read('README.md');
  for (const name of new Set([...syncNames, ...promiseNames])) {
    if (!readme.includes(`\`${name}(`) && !readme.includes(`.${name}(`)) missing.push(`${name} in README.md`);
  }
  assert.deepEqual(missing, []);
});

test('every failure code is in the typings, the errors page and the command line words', () => {
  const { WORDS } = require('../lib/cli/words');
  const errorsPage = read('docs/errors.md');
  // The .d.mts takes its declarations from the .d.ts.
  const typings = [{ file: 'index.d.ts', text: read('index.d.ts') }];
  const missing = [];
  for (const code of failureCodes) {
    for (const { file, text } of typings) if (!text.includes(`"${code}"`)) missing.push(`${code} in ${file}`);
    if (!errorsPage.includes(`\`${code}\``)) missing.push(`${code} in docs/errors.md`);
    // The argument failures never reach the command line, which checks its own arguments.
    if (!code.startsWith('ERR_INVALID_ARG') && code !== 'ERR_MISSING_ARGS' && !(code in WORDS)) {
      missing.push(`${code} in lib/cli/words.js`);
    }
  }
  assert.deepEqual(missing, []);
});

// The playback helpers are JavaScript and check their own arguments: the
// texts they share with the core must be the core's, word for word.
test("the playback helpers' argument texts are the core's", () => {
  const failures = read('src/wee/failures.h');
  const textOf = (failure) => new RegExp(`\\{Failure::${failure}, "[A-Z_]+", Form::\\w+, "([^"]+)"\\}`).exec(failures)[1];
  const shared = [
    /kPrefix\[\] = "([^"]+)"/.exec(read('src/errors.cc'))[1],
    /kWrongArgumentsPath\[\] =\s*"([^"]+)"/.exec(read('src/wee/operations.h'))[1],
    textOf('MissingArguments'),
    textOf('NullBytes'),
  ];
  const playback = read('lib/playback.js');
  assert.deepEqual(shared.filter((text) => !playback.includes(`'${text}'`)), []);
});
