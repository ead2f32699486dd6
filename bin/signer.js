#!/usr/bin/env node
'use strict';
// The command line: inspect, sign, lock and unlock files and whole folders
// of them, through the promise API with many files in flight (lib/cli/).

const fs = require('node:fs');
const { version } = require('../package.json');
const { parse, checkOptions, usage, commandUsage, unknownCommand } = require('../lib/cli/options');
const { COMMANDS, loadSigner } = require('../lib/cli/commands');
const { run, stop, stopRun } = require('../lib/cli/run');
const { output } = require('../lib/cli/output');
const { show } = require('../lib/cli/escape');
const { WORDS, UsageError } = require('../lib/cli/words');

async function main(argv) {
  const { command, args, options, separate } = parse(argv);
  if (options.version) {
    output.write(1, `${version}\n`);
    return 0;
  }
  if (options.help || command === 'help') {
    const topic = command === 'help' ? args[0] : command;
    if (topic !== undefined && !COMMANDS[topic]) throw unknownCommand(topic);
    output.write(1, topic && topic !== 'help' ? commandUsage(topic) : usage());
    return 0;
  }
  if (command === undefined) throw new UsageError('a command is needed', 'for example signer info clip.mp4');
  if (!COMMANDS[command]) throw unknownCommand(command);
  checkOptions(command, options, separate);
  const row = COMMANDS[command];
  const source = row.source(args, options);
  const signer = loadSigner();
  return run({ outcomes: row.outcomes, source, options, call: (target) => row.call(signer, target, options) });
}

// Whatever happens, one line at most, never a stack trace. A stdout that
// could not be written ends the run as SIGPIPE would: nothing more is
// written, and the status is 141 for a closed pipe; any other write error
// is told on stderr. A stderr that could not be written makes the status 1.
function exit(status, message) {
  output.flush();
  if (output.error) {
    const { code } = output.error;
    if (code !== 'EPIPE') {
      try {
        fs.writeSync(2, `signer: cannot write the output: ${WORDS[code] ?? show(output.error.message)} (${code})\n`);
      } catch {}
    }
    process.exitCode = code === 'EPIPE' ? 141 : 1;
    return;
  }
  if (message) {
    output.write(2, `${message}\n`);
    output.flush();
  }
  const signalled = stop.by === 'SIGINT' ? 130 : stop.by === 'SIGTERM' ? 143 : status;
  process.exitCode = stop.defect ? 1 : signalled || (output.stderrError ? 1 : 0);
}

const unexpected = (error) => `signer: unexpected error, please report it: ${show(String(error?.message ?? error))}`;

// A defect met outside the run's promises: said in one line, and the run
// stops as for a signal, its files in flight finished.
function defect(error) {
  try {
    fs.writeSync(2, `${unexpected(error)}\n`);
  } catch {}
  stop.defect = true;
  stopRun('defect');
}
process.on('uncaughtException', defect);
process.on('unhandledRejection', defect);

main(process.argv.slice(2)).then(
  (status) => exit(status),
  (error) => {
    if (error instanceof UsageError) exit(2, `signer: ${error.message}; see signer --help`);
    else if (error.words) exit(1, `signer: ${error.words}`);
    else exit(1, unexpected(error));
  },
);
