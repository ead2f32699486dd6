// The promise API as an ES module: import { isWee } from 'kelvo-signer/promises'.
import signer from './index.js';

export const { sign, unsign, isWee, resign, getIds, inspect, view, repair, inspectMany } = signer.promises;
export default signer.promises;
