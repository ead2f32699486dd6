// Compiled with tsc --noEmit by the typings test: the typings must accept
// what the addon accepts and refuse what it refuses.
import signer = require('../..');

const path: string | undefined = signer.sign('clip.mp4', 7, 9, '');
const opened: string = signer.unsign('clip.mp4');
const marked: boolean = signer.isWee('clip.mp4');
const locked: undefined = signer.resign('clip.mp4');
const { id_user, id_video }: signer.WeeIds = signer.getIds('clip.mp4');
const found: signer.Inspection = signer.inspect('clip.mp4');
const state: signer.WeeState = found.state;
// A WEE's states carry the ids; the others do not.
const idsOf = (answer: signer.Inspection): number | undefined => ('id_user' in answer ? answer.id_user : undefined);
const lockedUser: number | undefined = found.state === 'locked' ? found.id_user : undefined;
// @ts-expect-error ids only once the state says a WEE
const plainIds: number = signer.inspect('clip.mp4').id_user;

const seen: signer.View = signer.view('clip.mp4');
const originalSize: number = seen.size;
const originalStart: Buffer = seen.start;
// @ts-expect-error ids only once the state says a WEE
const viewIds: number = seen.id_user;
const viewUser: number | undefined = seen.state === 'plain' ? undefined : seen.id_user;
const promisedView: Promise<signer.View> = signer.promises.view('clip.mp4');
const stream: import('node:stream').Readable = signer.createReadStream('clip.mp4', { start: 0, end: 47, highWaterMark: 1024 });
// @ts-expect-error start is a number
signer.createReadStream('clip.mp4', { start: '0' });
async function served(range: string | null) {
  const { status, headers, body } = await signer.respond('clip.mp4', { range, method: 'HEAD' });
  const partial: boolean = status === 206;
  const length: string = headers['Content-Length'];
  // @ts-expect-error only GET and HEAD
  await signer.respond('clip.mp4', { method: 'POST' });
  return [partial, length, body];
}
const repaired: signer.Repair = signer.repair('clip.mp4');
const replaced: Buffer = repaired.replaced;
const wasChanged: boolean = repaired.was === 'changed';
// @ts-expect-error repair leaves no file plain
const wasPlain: boolean = repaired.was === 'plain';
const promisedRepair: Promise<signer.Repair> = signer.promises.repair('clip.mp4');
void [originalSize, originalStart, viewIds, viewUser, promisedView, stream, served, replaced, wasChanged, wasPlain, promisedRepair];

try {
  signer.resign('clip.mp4');
} catch (caught) {
  const error = caught as signer.SignerError;
  const code: string = error.code;
  const syscall: string | undefined = error.syscall;
  void [code, syscall];
}

// @ts-expect-error the fourth argument is required
signer.sign('clip.mp4', 7, 9);
// @ts-expect-error ids are numbers
signer.sign('clip.mp4', '7', 9, '');
// @ts-expect-error the path is a string
signer.isWee(42);
// @ts-expect-error sign may answer undefined
const always: string = signer.sign('clip.mp4', 1, 2, '');

void [path, opened, marked, locked, id_user, id_video, always, state, idsOf, lockedUser, plainIds];

import promises = require('../../promises');

async function usePromises(): Promise<void> {
  const signed: string | undefined = await promises.sign('clip.mp4', 7, 9, '');
  const ids: signer.WeeIds = await signer.promises.getIds('clip.mp4');
  const marked: boolean = await promises.isWee('clip.mp4');
  const inspected: signer.Inspection = await promises.inspect('clip.mp4');
  // @ts-expect-error a promise, not the boolean itself
  const notAwaited: boolean = promises.isWee('clip.mp4');
  // @ts-expect-error the same arguments as the synchronous twin
  await signer.promises.sign('clip.mp4', 7, 9);
  // Each entry an answer or an error, to tell apart.
  const entries = await promises.inspectMany(['a.mp4', 'b.mp4']);
  const states = entries.map((entry) => (entry instanceof Error ? entry.code : entry.state));
  // @ts-expect-error an entry may be an error
  const firstState: signer.WeeState = entries[0].state;
  // @ts-expect-error an array of paths
  await promises.inspectMany('a.mp4');
  // @ts-expect-error no synchronous batch
  signer.inspectMany(['a.mp4']);
  void [signed, ids, marked, inspected, notAwaited, states, firstState];
}
void usePromises;
