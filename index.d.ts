/**
 * Marks video files with a user id and a video id in a 96-byte trailer (a
 * file that carries it is a WEE), locks and opens marked files in place, and
 * inspects them. Every function is synchronous and reads at most the file's
 * first 48 bytes and its last 96, whatever its size.
 *
 * Every failure is thrown as a `TypeError` whose `message` begins with
 * `"KelvoSigner-->"` and that carries a `code` (see {@link SignerError}).
 */

/** The identifiers stored in a WEE's header block. */
export interface WeeIds {
  /** The user's id, 0 to 4294967295. */
  id_user: number;
  /** The video's id, 0 to 4294967295. */
  id_video: number;
}

/**
 * What every function throws: a `TypeError` with a `code`.
 *
 * - `"ERR_MISSING_ARGS"`: too few arguments.
 * - `"ERR_INVALID_ARG_TYPE"`: an argument of the wrong type.
 * - `"ERR_INVALID_ARG_VALUE"`: an id that is not an integer from 0 to
 *   4294967295, or a path holding a NUL character.
 * - `"ERR_NOT_WEE"`: the file carries no trailer (or is shorter than one).
 * - `"ERR_WEE_TOO_SHORT"`: too short to sign (under 48 bytes), or a WEE under
 *   144 bytes that cannot be locked or opened.
 * - `"ERR_WEE_LOCKED"`: `sign` found no trailer but a locked header at the
 *   start (a locked WEE that was appended to); nothing was written.
 * - `"ERR_WEE_CHANGED"`: `resign` or `unsign` found the first 48 bytes to be
 *   neither the saved start nor the locked header (another program rewrote
 *   them, or a crash tore the trailer); nothing was written.
 * - `"EAGAIN"` with `syscall` `"flock"`: another process held the file's lock
 *   for about two seconds (`sign`, `resign` and `unsign` take turns on a
 *   file; those of one process never fail so with each other).
 * - an errno name (`"ENOENT"`, `"EACCES"`, `"EISDIR"`, `"EFBIG"`, ...): the
 *   file could not be opened, read or written; `errno`, `syscall` and `path`
 *   are then set as on Node's own `fs` errors.
 */
export interface SignerError extends TypeError {
  code: string;
  errno?: number;
  syscall?: string;
  path?: string;
}

/**
 * Appends the trailer to a file that has none, making it an open WEE. The
 * trailer is flushed to stable storage before the call returns; if the write
 * fails the file is cut back to its old length (the message says so when
 * even that fails). A missing file is refused (`ENOENT`), never created. A
 * WEE needs no write access: on a read-only file or mount it answers
 * `undefined` all the same.
 *
 * @param path the file.
 * @param idUser an integer from 0 to 4294967295.
 * @param idVideo an integer from 0 to 4294967295.
 * @param text required to be a string; it is not stored.
 * @returns the path, or `undefined` when the file already was a WEE, open or
 *   locked, and was left unchanged.
 * @throws {SignerError} `ERR_WEE_TOO_SHORT` for a file under 48 bytes,
 *   `ERR_WEE_LOCKED` for a plain file with a locked start, an errno code when
 *   the file cannot be opened, locked or written.
 */
export function sign(path: string, idUser: number, idVideo: number, text: string): string | undefined;

/**
 * Opens a WEE: writes the first 48 bytes saved in its trailer back over the
 * start of the file. Opening an open WEE changes nothing. The trailer stays.
 *
 * @returns the path.
 * @throws {SignerError} `ERR_NOT_WEE`, `ERR_WEE_TOO_SHORT`, `ERR_WEE_CHANGED`,
 *   or an errno code.
 */
export function unsign(path: string): string;

/**
 * Tells whether the file ends with a trailer, open or locked alike.
 *
 * @returns `false` as well for a file shorter than a trailer.
 * @throws {SignerError} an errno code when the file cannot be opened or read.
 */
export function isWee(path: string): boolean;

/**
 * Locks a WEE: writes its scrambled header block over the first 48 bytes,
 * once the file is on stable storage. Locking a locked WEE changes nothing.
 *
 * @throws {SignerError} `ERR_NOT_WEE`, `ERR_WEE_TOO_SHORT`, `ERR_WEE_CHANGED`,
 *   or an errno code.
 */
export function resign(path: string): undefined;

/**
 * Reads the ids from the header block 96 bytes before the end of the file.
 * The magic is not checked: ask {@link isWee} first.
 *
 * @returns a new object each call.
 * @throws {SignerError} `ERR_NOT_WEE` for a file shorter than a trailer, or
 *   an errno code.
 */
export function getIds(path: string): WeeIds;

/**
 * A file's state, as {@link inspect} tells it:
 *
 * - `"plain"`: no trailer.
 * - `"plain-locked-start"`: no trailer, but the first 48 bytes are a locked
 *   header: a locked WEE that something appended to, which `sign` refuses
 *   (`ERR_WEE_LOCKED`).
 * - `"open"`: a WEE whose first 48 bytes are the start saved in its trailer.
 * - `"locked"`: a WEE whose first 48 bytes are its scrambled header block, or
 *   partly that and partly the saved start (a lock or an open whose write
 *   stopped part-way); `unsign` puts the saved start back.
 * - `"changed"`: a WEE whose first 48 bytes are neither (another program
 *   rewrote them, a crash tore the trailer, or the magic is there by chance);
 *   `resign` and `unsign` refuse it (`ERR_WEE_CHANGED`).
 *
 * A WEE under 144 bytes is told the same way; `resign` and `unsign` refuse it
 * all the same (`ERR_WEE_TOO_SHORT`).
 */
export type WeeState = 'plain' | 'plain-locked-start' | 'open' | 'locked' | 'changed';

/** What {@link inspect} answers for a file without a trailer. */
export interface PlainInspection {
  state: 'plain' | 'plain-locked-start';
}

/** What {@link inspect} answers for a WEE: the state and the ids. */
export interface WeeInspection extends WeeIds {
  state: 'open' | 'locked' | 'changed';
}

/** What {@link inspect} answers; `state` tells which. */
export type Inspection = PlainInspection | WeeInspection;

/**
 * Tells a file's state and, for a WEE, its ids, in one open: the trailer and
 * the first 48 bytes are read. Not among the module's enumerable keys.
 *
 * @returns a new object each call, its keys in the order `state`, `id_user`,
 *   `id_video`.
 * @throws {SignerError} an errno code when the file cannot be opened or read.
 */
export function inspect(path: string): Inspection;

/**
 * The same functions, each returning a Promise and running off the
 * JavaScript thread; also `require('kelvo-signer/promises')`. See `promises.d.ts`.
 */
export const promises: typeof import('./promises');
