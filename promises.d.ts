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
import type { Inspection, View, WeeIds } from './index';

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
