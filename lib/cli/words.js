'use strict';
// The command line's words for failures, by code: the library's codes, the
// system's and its own; and the two kinds of error it raises itself.

// A failure's words in a result line, by its code.
const WORDS = {
  ERR_MISSING_ARGS: 'the library was called with too few arguments',
  ERR_INVALID_ARG_TYPE: 'the library was called with an argument of the wrong type',
  ERR_INVALID_ARG_VALUE: 'the library was called with a wrong value (an id out of range, or a NUL in the name)',
  ERR_WEE_TOO_MANY_PATHS: 'the library was called with more paths at once than it takes',
  ERR_WEE_PATHS_TOO_LONG: 'the library was called with more bytes of paths at once than it takes',
  ERR_WEE_SPARSE_PATHS: 'the library was called with an array of paths with a hole in it',
  ERR_NOT_WEE: 'not signed',
  ERR_WEE_TOO_SHORT: 'too short for a WEE',
  ERR_WEE_LOCKED: 'starts with a locked header (a locked file that was appended to); not signed',
  ERR_WEE_CHANGED:
    'its start has been changed since it was signed (by another program, or a crash); left as it is: signer repair FILE puts back the start it was signed with',
  ERR_WEE_GREW: "another program made it longer meanwhile; its bytes are kept, and the trailer sign appended among them marks nothing",
  ERR_WEE_SHRANK:
    "another program made it shorter meanwhile; not done: lock, unlock and repair wrote nothing, and what sign wrote past that program's end is cut back where it could be (--verbose says what is left)",
  ERR_NAME_ENCODING: 'name is not valid UTF-8',
  ENOENT: 'no such file',
  ENOTDIR: 'no such file',
  EACCES: 'permission denied',
  EPERM: 'permission denied',
  EISDIR: 'is a folder',
  EINVAL: 'not a regular file',
  EAGAIN: 'busy: another program is working on it (its lock was held too long)',
  ENOSPC: 'the disk is full',
  EFBIG: 'too large for this file system or limit',
  EROFS: 'on a read-only file system',
  EIO: 'input/output error',
  ENAMETOOLONG: 'name too long',
  ELOOP: 'too many symbolic links',
  EMFILE: 'too many open files',
  ERR_SAVE_EXISTS: 'the --save file exists already; give a new one, so that no saved bytes are written over',
};
// For a folder that could not be read, where they differ.
const FOLDER_WORDS = { ENOENT: 'no such folder (gone before it was read)', ENOTDIR: 'not a folder any more' };

// A code as the summary counts it, `[one, many]` where the count changes
// it; a code not here is counted by the code itself ("5 EACCES").
const TALLIES = {
  ERR_NOT_WEE: 'not signed',
  ERR_WEE_TOO_SHORT: 'too short',
  ERR_WEE_LOCKED: 'with a locked start',
  ERR_WEE_CHANGED: 'changed',
  ERR_WEE_GREW: 'grown meanwhile',
  ERR_WEE_SHRANK: 'cut meanwhile',
  ERR_WEE_OTHER_IDS: 'signed with other ids',
  ERR_NAME_ENCODING: ['name not UTF-8', 'names not UTF-8'],
  ERR_BAD_ENTRY: ['bad entry', 'bad entries'],
  ERR_LISTED_TWICE: 'listed twice',
};

function tally(code, count) {
  const words = TALLIES[code] ?? code;
  return `${count} ${Array.isArray(words) ? words[count === 1 ? 0 : 1] : words}`;
}

// A failure the command line finds itself, in its own words.
const failure = (code, words, fields) => Object.assign(new Error(words), { code, words }, fields);

// A wrong command line: the problem, then how to put it right.
class UsageError extends Error {
  constructor(problem, fix) {
    super(`${problem}: ${fix}`);
  }
}

// { code, message } in the command line's words; with `verbose`, `detail`
// is the library's (or the system's) own message.
function describeError(error, verbose, words = WORDS) {
  const code = error.code ?? 'UNKNOWN';
  const message = error.words ?? words[code] ?? WORDS[code] ?? (error.code ? 'failed' : `failed: ${error.message}`);
  return verbose && !error.words ? { code, message, detail: error.message } : { code, message };
}

module.exports = { WORDS, FOLDER_WORDS, tally, failure, UsageError, describeError };
