// The typings of promises.mjs: the declarations of promises.d.ts, and the
// promise API itself as the default export.
import promises from './promises.js';

export * from './promises.js';
export default promises;
