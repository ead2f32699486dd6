'use strict';
// What state a file is in, in the command line's terms: the addon's
// inspect, with a plain file whose start is a locked header told as plain
// with lockedStart (a locked WEE that something appended to; sign refuses it).

// { state: 'plain' | 'open' | 'locked' | 'changed', id_user?, id_video?, lockedStart? }
async function stateOf(signer, file) {
  const { state, ...ids } = await signer.promises.inspect(file);
  return state === 'plain-locked-start' ? { state: 'plain', lockedStart: true } : { state, ...ids };
}

module.exports = { stateOf };
