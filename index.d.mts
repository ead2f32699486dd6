// The typings of the ES module entry (index.mjs): the declarations of
// index.d.ts, and the module itself as the default export.
import signer from './index.js';

export * from './index.js';
export default signer;
