#!/usr/bin/env node
'use strict';
// The command line for operators: inspect, sign, lock and unlock files.
// Exit status: 0 when every file succeeded, 1 when any failed, 2 for a
// usage error.

const { parseArgs } = require('node:util');

const USAGE = `Usage:
  signer info [--json] FILE...             WEE or not, and its ids
  signer sign FILE ID_USER ID_VIDEO        append the trailer (ids: 0 to 4294967295)
  signer lock FILE...                      scramble the first 48 bytes (resign)
  signer unlock FILE...                    restore the first 48 bytes (unsign)
  signer --help

Exit status: 0 when all succeeded, 1 when any file failed, 2 for a usage error.
`;

class UsageError extends Error {}

function parseId(text, name) {
  if (!/^\d+$/.test(text) || Number(text) > 4294967295) {
    throw new UsageError(`${name} must be an integer from 0 to 4294967295, not '${text}'`);
  }
  return Number(text);
}

// Runs `action` for each file, reporting failures on stderr; returns the exit status.
function eachFile(files, action) {
  let status = 0;
  for (const file of files) {
    try {
      action(file);
    } catch (error) {
      process.stderr.write(`${error.message}\n`);
      status = 1;
    }
  }
  return status;
}

function info(signer, files, json) {
  return eachFile(files, (file) => {
    const wee = signer.isWee(file);
    const ids = wee ? signer.getIds(file) : null;
    if (json) {
      process.stdout.write(`${JSON.stringify({ file, wee, ...ids })}\n`);
    } else if (wee) {
      process.stdout.write(`${file}: WEE, id_user ${ids.id_user}, id_video ${ids.id_video}\n`);
    } else {
      process.stdout.write(`${file}: not a WEE\n`);
    }
  });
}

function main(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    options: { json: { type: 'boolean' }, help: { type: 'boolean', short: 'h' } },
    allowPositionals: true,
  });
  const [command, ...rest] = positionals;
  if (values.help) {
    process.stdout.write(USAGE);
    return 0;
  }
  if (values.json && command !== 'info') throw new UsageError('--json goes with info');
  const needFiles = () => {
    if (rest.length === 0) throw new UsageError(`${command} needs at least one FILE`);
  };

  // Loaded only once the command line is sound, so --help works without a build.
  const signer = () => require('..');
  switch (command) {
    case 'info':
      needFiles();
      return info(signer(), rest, values.json);
    case 'sign': {
      if (rest.length !== 3) throw new UsageError('sign needs FILE ID_USER ID_VIDEO');
      const [file, user, video] = rest;
      const ids = [parseId(user, 'ID_USER'), parseId(video, 'ID_VIDEO')];
      return eachFile([file], (name) => {
        const signed = signer().sign(name, ...ids, '');
        process.stdout.write(signed === undefined ? `${name}: already a WEE, unchanged\n` : `${name}: signed\n`);
      });
    }
    case 'lock':
      needFiles();
      return eachFile(rest, (file) => {
        signer().resign(file);
        process.stdout.write(`${file}: locked\n`);
      });
    case 'unlock':
      needFiles();
      return eachFile(rest, (file) => {
        signer().unsign(file);
        process.stdout.write(`${file}: unlocked\n`);
      });
    case undefined:
      throw new UsageError('a command is needed');
    default:
      throw new UsageError(`unknown command '${command}'`);
  }
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (error) {
  if (!(error instanceof UsageError) && !String(error.code).startsWith('ERR_PARSE_ARGS')) throw error;
  process.stderr.write(`signer: ${error.message}\n\n${USAGE}`);
  process.exitCode = 2;
}
