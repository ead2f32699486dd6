// The ES module entry: the same functions as require('kelvo-signer').
import signer from './index.js';

export const { sign, unsign, isWee, resign, getIds, inspect, promises } = signer;
export default signer;
