// The ES module entry: the same functions as require('kelvo-signer').
import signer from './index.js';

export const { sign, unsign, isWee, resign, getIds, inspect, view, repair, createReadStream, respond, promises } = signer;
export default signer;
