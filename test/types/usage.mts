// The ES module side of the typings (index.d.mts, promises.d.mts), reached by
// the package's own name through its exports, as a user's import is.
import signer, { sign, isWee, inspect, promises, type Inspection, type SignerError } from 'kelvo-signer';
import signerPromises, * as promiseApi from 'kelvo-signer/promises';

const path: string | undefined = sign('clip.mp4', 7, 9, '');
const marked: boolean = signer.isWee('clip.mp4') && isWee('clip.mp4');
const found: Inspection = inspect('clip.mp4');
const sameApi: typeof promises = signerPromises;
const error = new TypeError() as SignerError;
const code: string = error.code;
// @ts-expect-error the fourth argument is required
sign('clip.mp4', 7, 9);
// @ts-expect-error no such export
signer.lock('clip.mp4');

async function usePromises(): Promise<void> {
  const ids = await promiseApi.getIds('clip.mp4');
  const user: number = ids.id_user;
  const inspected: Inspection = await signerPromises.inspect('clip.mp4');
  // @ts-expect-error a promise, not the boolean itself
  const notAwaited: boolean = promiseApi.isWee('clip.mp4');
  void [user, inspected, notAwaited];
}

void [path, marked, found, sameApi, code, usePromises];
