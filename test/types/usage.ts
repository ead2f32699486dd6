// Compiled with tsc --noEmit by the typings test: the typings must accept
// what the addon accepts and refuse what it refuses.
import signer = require('../..');

const path: string | undefined = signer.sign('clip.mp4', 7, 9, '');
const opened: string = signer.unsign('clip.mp4');
const marked: boolean = signer.isWee('clip.mp4');
const locked: undefined = signer.resign('clip.mp4');
const { id_user, id_video }: signer.WeeIds = signer.getIds('clip.mp4');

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

void [path, opened, marked, locked, id_user, id_video, always];
