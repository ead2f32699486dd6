'use strict';
// The command line's options, their checks, and the usage texts.

const fs = require('node:fs');
const { COMMANDS } = require('./commands');
const { show } = require('./escape');
const { UsageError } = require('./words');

const DEFAULT_JOBS = 64;

const OPTIONS = {
  '-r': { key: 'recursive' },
  '--recursive': { key: 'recursive' },
  '--ext': { key: 'ext', value: 'a comma-separated list such as mp4,mkv' },
  '--jobs': { key: 'jobs', value: 'a whole number of files to work on at once' },
  '--from': { key: 'from', value: 'a list file, or - for stdin' },
  '--from0': { key: 'from0', value: 'a list file, or - for stdin' },
  '--dry-run': { key: 'dryRun' },
  '--save': { key: 'save', value: 'a new file for the bytes repair replaces' },
  '--json': { key: 'json' },
  '--ndjson': { key: 'ndjson' },
  '--quiet': { key: 'quiet' },
  '-q': { key: 'quiet' },
  '--verbose': { key: 'verbose' },
  '-h': { key: 'help' },
  '--help': { key: 'help' },
  '-V': { key: 'version' },
  '--version': { key: 'version' },
};

const OPTION_HELP = `Options:
  -r, --recursive  walk folders (without it, a folder gives only its own files); entries
                   starting with a dot are skipped and symlinked folders are not followed
  --ext LIST       only files found in folders with these extensions, e.g. mp4,mkv
  --jobs N         files worked on at once, 1 to 1024 (default ${DEFAULT_JOBS})
  --dry-run        sign: check every entry and file (state, size, write access), write nothing
  --save FILE      repair: write the bytes replaced to FILE, a new file, before the repair
  --json           one JSON array on stdout, one object a file, failures included
  --ndjson         one JSON object a line on stdout, as each file finishes
  -q, --quiet      print only the failures: no successes, summary or progress
  --verbose        add the library's own message to each failure
  --               what follows is paths, even when it starts with -
  -V, --version    the version
  -h, --help       this text

Results go to stdout, failures to stderr, and a summary line to stderr at the end.
Exit status: 0 when all succeeded; 1 when any failed, or none was found, or stderr could
not be written; 2 for a usage error; 130 or 143 when stopped by SIGINT or SIGTERM (the
files in flight are finished and reported first); 141 when stdout was closed before the end.`;

const names = Object.keys(COMMANDS);
const COMMAND_LIST = `the commands are ${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;

function usage() {
  const commands = Object.values(COMMANDS).map(({ usage: lines, about }) =>
    [...lines.map((line) => `  ${line}`), ...about.map((line) => `      ${line}`)].join('\n'),
  );
  return `Usage:\n${commands.join('\n')}\n\n${OPTION_HELP}\n`;
}

function commandUsage(name) {
  const { usage: lines, about } = COMMANDS[name];
  return `Usage:\n${lines.map((line) => `  ${line}`).join('\n')}\n\n${about.join('\n')}\n\nSee signer --help for the options.\n`;
}

const unknownCommand = (name) => new UsageError(`unknown command '${show(name)}'`, COMMAND_LIST);

// Options anywhere; '--' ends them; '-' and negative numbers are arguments,
// so that `sign f -1 2` reaches the id check. An option's value is the next
// argument unless that is an option itself (`--ext --json`: no value).
function parse(argv) {
  const options = {};
  const positionals = [];
  const separate = new Set(); // options whose value was the next argument
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      positionals.push(...argv.slice(i + 1));
      break;
    }
    if (!arg.startsWith('-') || arg === '-' || /^-\d/.test(arg)) {
      positionals.push(arg);
      continue;
    }
    const equals = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const [name, inline] = equals === -1 ? [arg, undefined] : [arg.slice(0, equals), arg.slice(equals + 1)];
    const option = OPTIONS[name];
    if (!option) throw new UsageError(`unknown option '${show(name)}'`, 'the options are listed under Options');
    if (option.value) {
      const next = argv[i + 1];
      const value = inline ?? (next === undefined || next === '--' || OPTIONS[next.split('=')[0]] ? undefined : argv[++i]);
      if (value === undefined || value === '') throw new UsageError(`${name} needs a value`, `give ${option.value}`);
      if (inline === undefined) separate.add(option.key);
      options[option.key] = value;
    } else {
      if (inline !== undefined) throw new UsageError(`${name} takes no value`, `write ${name} alone`);
      options[option.key] = true;
    }
  }
  return { command: positionals[0], args: positionals.slice(1), options, separate };
}

const flagOf = (key) => Object.keys(OPTIONS).find((name) => OPTIONS[name].key === key && name.startsWith('--'));

// Checks the options against the command, and puts them in the form the
// run takes: `jobs` a number, `extensions` a list.
function checkOptions(command, options, separate) {
  for (const key of Object.keys(options)) {
    if (!COMMANDS[command].options.includes(key)) {
      const owners = Object.keys(COMMANDS).filter((name) => COMMANDS[name].options.includes(key));
      throw new UsageError(`${flagOf(key)} does not go with ${command}`, `it goes with ${owners.join(' and ')}`);
    }
  }
  for (const [a, b] of [['json', 'ndjson'], ['from', 'from0']]) {
    if (options[a] !== undefined && options[b] !== undefined) throw new UsageError(`${flagOf(a)} and ${flagOf(b)} exclude each other`, 'choose one');
  }
  if (options.jobs !== undefined && !(/^\d+$/.test(options.jobs) && Number(options.jobs) >= 1 && Number(options.jobs) <= 1024)) {
    throw new UsageError(`--jobs must be a whole number from 1 to 1024, not '${show(options.jobs)}'`, 'for example --jobs 8');
  }
  options.jobs = Number(options.jobs ?? DEFAULT_JOBS);
  if (options.ext !== undefined) {
    // `--ext videos` where videos is a folder: the list was left out.
    if (separate.has('ext') && fs.existsSync(options.ext)) {
      throw new UsageError(`--ext takes extensions, and '${show(options.ext)}' is a path here`, `give the list before it, e.g. --ext mp4,mkv ${show(options.ext)} (--ext=${show(options.ext)} for that extension)`);
    }
    const extensions = options.ext.split(',').map((ext) => ext.trim().replace(/^\./, ''));
    if (!extensions.every((ext) => /^[\p{L}\p{N}_-]+$/u.test(ext))) {
      throw new UsageError(`--ext takes extensions separated by commas, not '${show(options.ext)}'`, 'for example --ext mp4,mkv');
    }
    options.extensions = extensions.map((ext) => ext.toLowerCase());
  }
}

module.exports = { parse, checkOptions, usage, commandUsage, unknownCommand };
