/// <reference types="node" />
/**
 * Marks video files with a user id and a video id in a 96-byte trailer (a
 * file that carries it is a WEE), locks and opens marked files in place, and
 * inspects them. The functions here are synchronous; {@link promises} holds
 * the same functions as promises. Each reads at most the file's first 48
 * bytes and its last 96, whatever its size.
 *
 * Every failure is thrown (by {@link promises}, rejected) as a `TypeError`
 * (a `RangeError` for the three codes of `promises.inspectMany`'s bounds)
 * whose `message` begins with `"KelvoSigner-->"` and that carries a `code`
 * (see {@link SignerError}).
 */

/** The identifiers stored in a WEE's header block. */
export interface WeeIds {
  /** The user's id, 0 to 4294967295. */
  id_user: number;
  /** The video's id, 0 to 4294967295. */
  id_video: number;
}

/**
 * What every function throws: a `TypeError` with a `code`, or, for the three
 * codes of `promises.inspectMany`'s bounds, a `RangeError`.
 *
 * - `"ERR_MISSING_ARGS"`: too few arguments.
 * - `"ERR_INVALID_ARG_TYPE"`: an argument of the wrong type.
 * - `"ERR_INVALID_ARG_VALUE"`: an id that is not an integer from 0 to
 *   4294967295, or a path holding a NUL character.
 * - `"ERR_NOT_WEE"`: the file carries no trailer (or is shorter than one).
 * - `"ERR_WEE_TOO_SHORT"`: too short to sign (under 48 bytes), or a WEE under
 *   144 bytes that cannot be locked or opened.
 * - `"ERR_WEE_LOCKED"`: `sign` (or `view`) found no trailer but a locked
 *   header at the start (a locked WEE that was appended to); nothing was written.
 * - `"ERR_WEE_CHANGED"`: `resign`, `unsign` or `view` found the first 48 bytes to be
 *   neither the saved start nor a locked start (another program rewrote
 *   them, or two writes in a row were cut short); nothing was written.
 *   {@link repair} puts the saved start back, when that is what is wanted.
 * - `"ERR_WEE_GREW"`: another program made the file longer while `sign`,
 *   `resign`, `unsign` or `repair` held it; the call wrote nothing more, and the other
 *   program's bytes are as it wrote them (a trailer `sign` appended may lie
 *   among them, marking nothing).
 * - `"ERR_WEE_SHRANK"`: another program made the file shorter while `sign`
 *   held it; not signed. The message says what is left: nothing of `sign`'s
 *   past that program's end, what its write added there cut back, or where
 *   its magic lies when bytes came after it. From `resign`, `unsign` or
 *   `repair`: found so right before the write, and nothing was written.
 * - `"ERR_WEE_TOO_MANY_PATHS"`, `"ERR_WEE_PATHS_TOO_LONG"`,
 *   `"ERR_WEE_SPARSE_PATHS"`: `promises.inspectMany` was given more entries
 *   or more bytes of paths than it takes (bounds fitted to the heap, at most
 *   1,048,576 entries and 256 MiB; the message gives the one in force), or
 *   an array with a hole;
 *   these three reject as a `RangeError`, not a `TypeError`.
 * - `"EAGAIN"` with `syscall` `"flock"`: another process held the file's lock
 *   for about two seconds (`sign`, `resign`, `unsign` and `repair` take turns on a
 *   file; those of one process never fail so with each other).
 * - an errno name (`"ENOENT"`, `"EACCES"`, `"EISDIR"`, `"EFBIG"`, ...): the
 *   file could not be opened, read or written; `errno`, `syscall` and `path`
 *   are then set as on Node's own `fs` errors.
 */
/** The codes of the library's own failures, each described above. */
export type SignerFailureCode =
  | "ERR_MISSING_ARGS"
  | "ERR_INVALID_ARG_TYPE"
  | "ERR_INVALID_ARG_VALUE"
  | "ERR_NOT_WEE"
  | "ERR_WEE_TOO_SHORT"
  | "ERR_WEE_LOCKED"
  | "ERR_WEE_CHANGED"
  | "ERR_WEE_GREW"
  | "ERR_WEE_TOO_MANY_PATHS"
  | "ERR_WEE_PATHS_TOO_LONG"
  | "ERR_WEE_SPARSE_PATHS"
  | "ERR_WEE_SHRANK";

/** A `TypeError`, or a `RangeError` for `promises.inspectMany`'s bounds (see above). */
export interface SignerError extends Error {
  /** One of the library's own codes, or the errno name of an OS failure (`"ENOENT"`, ...). */
  code: SignerFailureCode | (string & {});
  errno?: number;
  syscall?: string;
  path?: string;
}

/**
 * Appends the trailer to a file that has none, making it an open WEE. The
 * trailer is flushed to stable storage before the call returns, its magic
 * last; if a write or a flush fails the file is cut back to its old length
 * (the message says so when even that fails). A missing file is refused (`ENOENT`), never created. A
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
 *   `ERR_WEE_LOCKED` for a plain file with a locked start, `ERR_WEE_GREW`
 *   when another program appended meanwhile, an errno code when the file
 *   cannot be opened, locked or written.
 */
export function sign(path: string, idUser: number, idVideo: number, text: string): string | undefined;

/**
 * Opens a WEE: writes the first 48 bytes saved in its trailer back over the
 * start of the file. Opening an open WEE changes nothing. The trailer stays.
 *
 * @returns the path.
 * @throws {SignerError} `ERR_NOT_WEE`, `ERR_WEE_TOO_SHORT`, `ERR_WEE_CHANGED`,
 *   `ERR_WEE_GREW`, or an errno code.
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
 *   `ERR_WEE_GREW`, or an errno code.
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
 * - `"locked"`: a WEE whose first 48 bytes are a scrambled header block (its
 *   own, or one of other ids when the trailer's ids were edited since), or
 *   the front of one block and the back of the other (a lock or an open
 *   whose write stopped part-way); `unsign` puts the saved start back.
 * - `"changed"`: a WEE whose first 48 bytes are none of these (another
 *   program rewrote them, two writes were cut short in a row, or the magic
 *   is there by chance); `resign` and `unsign` refuse it (`ERR_WEE_CHANGED`),
 *   and {@link repair} writes the saved start back over it.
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

/** What {@link view} answers for a plain file. */
export interface PlainView {
  state: 'plain';
  /** The file's length. */
  size: number;
  /** The file's first `min(48, size)` bytes. */
  start: Buffer;
}

/** What {@link view} answers for a WEE, open or locked. */
export interface WeeView extends WeeIds {
  state: 'open' | 'locked';
  /** The original video's length: the file's less its 96-byte trailer. */
  size: number;
  /** The original video's first `min(48, size)` bytes, as they were when it was signed. */
  start: Buffer;
}

/** What {@link view} answers; `state` tells which. */
export type View = PlainView | WeeView;

/**
 * What a reader of the original video needs, from one open that writes
 * nothing: its length and its true first bytes, so that the video can be
 * played from a locked file as it lies on disk (bytes 48 and on are the
 * file's own). Holds the file's lock shared while it reads, so it never sees
 * a start that `resign` or `unsign` is halfway through. Not among the
 * module's enumerable keys.
 *
 * @returns a new object each call, its keys in the order `state`, `size`,
 *   `start`, `id_user`, `id_video`.
 * @throws {SignerError} `ERR_WEE_CHANGED` for a WEE whose first 48 bytes are
 *   neither block (state `"changed"`), `ERR_WEE_LOCKED` for a plain file
 *   whose start is a locked header (`"plain-locked-start"`): the original
 *   start of either is lost. `EAGAIN` (syscall `"flock"`) when a writer held
 *   the lock for about two seconds, or an errno code.
 */
export function view(path: string): View;

/** What {@link repair} answers: what it found at the start, and what it wrote over. */
export interface Repair {
  /**
   * The state the first 48 bytes were in: `"changed"` (they matched
   * nothing), `"locked"` (opened as `unsign` opens) or `"open"` (left as they
   * were).
   */
  was: 'open' | 'locked' | 'changed';
  /** The bytes that the saved start replaced: all 48, or none for `"open"`. */
  replaced: Buffer;
}

/**
 * Writes a WEE's saved start back over its first 48 bytes, whatever they are:
 * the way back for a `"changed"` WEE, which `resign` and `unsign` refuse (two
 * writes in a row cut short by a crash leave such a start; so does another
 * program that rewrote it). Calling it is the ask: the bytes it writes over
 * are reported, not kept. A locked WEE is opened; an open one is left as it
 * is. Once it returns, the file is an open WEE on the disk (flushed). It
 * takes turns with `sign`, `resign` and `unsign` as they do with each other.
 * Not among the module's enumerable keys.
 *
 * A write or flush that fails throws without the replaced bytes: to keep
 * them whatever happens, read the first 48 bytes first (the command line's
 * `signer repair --save FILE` does).
 *
 * @returns a new object each call, its keys in the order `was`, `replaced`.
 * @throws {SignerError} `ERR_NOT_WEE` for a file without a trailer,
 *   `ERR_WEE_TOO_SHORT` for a WEE under 144 bytes, `ERR_WEE_GREW` (or
 *   `ERR_WEE_SHRANK`) when another program made the file longer (or shorter)
 *   before the write, nothing written; `EAGAIN` (syscall `"flock"`) when
 *   another process held the lock for about two seconds, or an errno code.
 */
export function repair(path: string): Repair;

/** The options of {@link createReadStream}, as `fs.createReadStream` means them. */
export interface ViewStreamOptions {
  /** The first byte of the original video to give; 0 by default. */
  start?: number;
  /** The last byte to give, included; clipped to the original's end. */
  end?: number;
  /** Bytes read at a time; 64 KiB by default. */
  highWaterMark?: number;
}

/**
 * A Readable of the original video's bytes, `start` to `end`, from a file in
 * any state {@link view} accepts: locked files play without being opened.
 * It takes `view` once, when it opens, and reads bytes 48 and on from one
 * descriptor. Locks, opens and appends under it leave it giving the
 * original; a file cut shorter fails it with `EIO`. Failures arrive as
 * `'error'` events with the library's codes.
 *
 * @throws {SignerError} at once, for a path that is not a string or wrong options.
 */
export function createReadStream(path: string, options?: ViewStreamOptions): import('node:stream').Readable;

/** What {@link respond} resolves to, for an HTTP answer. */
export interface PlaybackResponse {
  /** 200 (the whole body), 206 (one range) or 416 (a range past the end). */
  status: 200 | 206 | 416;
  /** `Accept-Ranges`, `Content-Length`, `Content-Type` and, for 206 and 416, `Content-Range`. */
  headers: Record<string, string>;
  /** The bytes the status names, or null for `HEAD` and 416. */
  body: import('node:stream').Readable | null;
}

/**
 * An HTTP answer for a request of the original video, with RFC 9110's
 * Range rules for one range (`bytes=a-b`, `bytes=a-`, `bytes=-n`); several
 * ranges or a header that does not parse serve the whole body. Takes a
 * path, not a URL: a server must check that it is one of its own files,
 * and bind to 127.0.0.1. See docs/playback.md.
 *
 * @param options.range the request's Range header, if any.
 * @param options.method `'GET'` (the default) or `'HEAD'`.
 * @throws {SignerError} at once, for wrong arguments; the promise rejects
 *   as {@link view} fails.
 */
export function respond(
  path: string,
  options?: { range?: string | null; method?: 'GET' | 'HEAD' },
): Promise<PlaybackResponse>;

/**
 * The same functions, each returning a Promise and running off the
 * JavaScript thread; also `require('kelvo-signer/promises')`. See `promises.d.ts`.
 * Not among the module's enumerable keys.
 */
export const promises: typeof import('./promises');
