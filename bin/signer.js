#!/usr/bin/env node
'use strict';
// The command line: inspect, sign, lock and unlock files and whole folders
// of them, through the promise API with many files in flight (lib/cli/).

const { parse, checkOptions, usage, commandUsage, unknownCommand } = require('../lib/cli/options');
const { COMMANDS, loadSigner } = require('../lib/cli/commands');
const { run, exit, defect, unexpected } = require('../lib/cli/run');
const { output } = require('../lib/cli/output');
const { UsageError } = require('../lib/cli/words');

async function main(argv) {
  const { command, args, options, separate } = parse(argv);
  if (options.version) {
    output.write(1, `${require('../package.json').version}\n`); // read only when asked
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
  if (row.quiet) options.quiet = true;
  const source = row.source(args, options);
  const signer = loadSigner();
  const callMany = row.callMany && ((targets) => row.callMany(signer, targets, options));
  return run({ outcomes: row.outcomes, source, options, call: (target) => row.call(signer, target, options), callMany });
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
