/**
 * The functions of `kelvo-signer` as promises: `require('kelvo-signer/promises')`,
 * `require('kelvo-signer').promises` or `import { isWee } from 'kelvo-signer/promises'`.
 *
 * Each takes the same arguments as its synchronous twin and does the whole
 * call (open, lock, read, write, flush, close) as one task on libuv's thread
 * pool, off the JavaScript thread. It resolves to exactly what the twin
 * returns and rejects with exactly the error it throws (argument errors
 * too: nothing is thrown synchronously); a rejection's `stack` names the
 * functions awaiting the call. A call holds a descriptor only while its task
 * runs. Writers on one file take turns, in the order they reach it, with
 * every writer of the process; one that has to wait holds no pool thread
 * and uses no timer of the host's. Calls on different files run at once, as
 * many as the pool has threads (`UV_THREADPOOL_SIZE`, 4 by default).
 */
import type { Inspection, Repair, SignerError, View, WeeIds } from './index';

/** @see {@link import('./index').sign} */
export function sign(path: string, idUser: number, idVideo: number, text: string): Promise<string | undefined>;

/** @see {@link import('./index').unsign} */
export function unsign(path: string): Promise<string>;

/** @see {@link import('./index').isWee} */
export function isWee(path: string): Promise<boolean>;

/** @see {@link import('./index').resign} */
export function resign(path: string): Promise<undefined>;

/** @see {@link import('./index').getIds} */
export function getIds(path: string): Promise<WeeIds>;

/** @see {@link import('./index').inspect} */
export function inspect(path: string): Promise<Inspection>;

/** @see {@link import('./index').view} */
export function view(path: string): Promise<View>;

/** @see {@link import('./index').repair} */
export function repair(path: string): Promise<Repair>;

/**
 * {@link inspect} for every path of `paths`, in one call: the paths are spread
 * over the pool's threads in chunks, and no promise is made per path. Promise
 * only: there is no synchronous `inspectMany`. Not among the enumerable keys.
 *
 * Each path is checked as `inspect` checks one, and a bad one (not a string,
 * or holding a NUL) is that entry's failure only.
 *
 * @returns an array in the order of `paths`: for each, what `inspect`
 *   resolves to, or the error it rejects with (the same `TypeError`,
 *   `message`, `code`, `errno`, `syscall` and `path`), as a value.
 * @throws {SignerError} (rejects with) `ERR_INVALID_ARG_TYPE` when `paths` is
 *   not an array, `ERR_MISSING_ARGS` when it is not given; a `RangeError`
 *   with `ERR_WEE_TOO_MANY_PATHS` or `ERR_WEE_PATHS_TOO_LONG` for more
 *   entries or bytes of paths than the bounds in force (fitted to the heap,
 *   at most 1,048,576 and 256 MiB; see docs/promises.md), or
 *   `ERR_WEE_SPARSE_PATHS` for an array with a hole; or what reading the
 *   array threw (a getter's or a Proxy trap's exception).
 */
export function inspectMany(paths: readonly string[]): Promise<Array<Inspection | SignerError>>;
