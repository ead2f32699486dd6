'use strict';
// createReadStream and respond: the original video's bytes, ranges of it
// by RFC 9110, and what a stream does when the file changes under it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { once } = require('node:events');
const { execFileSync, spawnSync } = require('node:child_process');
const h = require('./helpers');

const { signer } = h;

const ORIGINAL = h.pattern(200 * 1024 + 13, 3);
const SIZE = ORIGINAL.length;

function files(dir) {
  return {
    locked: h.writeFile(dir, 'locked.mp4', h.lockedByHand(ORIGINAL, 7, 9)),
    open: h.writeFile(dir, 'open.webm', h.signedByHand(ORIGINAL, 7, 9)),
    plain: h.writeFile(dir, 'plain.ts', ORIGINAL),
  };
}

async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// What the stream gave before it ended or failed.
function drain(stream) {
  return new Promise((resolve) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve({ bytes: Buffer.concat(chunks) }));
    stream.on('error', (error) => resolve({ bytes: Buffer.concat(chunks), error }));
  });
}

// [options, the original's bytes they mean, as fs.createReadStream reads them]
const RANGES = [
  [undefined, [0, SIZE]],
  [{ start: 0, end: 0 }, [0, 1]],
  [{ start: 47, end: 48 }, [47, 49]],
  [{ start: 48 }, [48, SIZE]],
  [{ start: 10, end: 100, highWaterMark: 7 }, [10, 101]],
  [{ end: 99, highWaterMark: 1 }, [0, 100]],
  [{ start: 5, highWaterMark: 1024 * 1024 }, [5, SIZE]],
  [{ start: SIZE - 1 }, [SIZE - 1, SIZE]],
  [{ start: SIZE }, [SIZE, SIZE]],
  [{ start: SIZE + 50, end: SIZE + 60 }, [SIZE, SIZE]],
  [{ start: 1000, end: SIZE * 2 }, [1000, SIZE]],
];

test('createReadStream gives the original bytes fs.createReadStream gives of the original, in every state', async () => {
  const dir = h.scratchDir();
  const original = h.writeFile(dir, 'original', ORIGINAL);
  for (const [kind, file] of Object.entries(files(dir))) {
    for (const [options, [from, to]] of RANGES) {
      const label = `${kind} ${JSON.stringify(options)}`;
      const expected = ORIGINAL.subarray(from, to);
      assert.deepEqual(await collect(fs.createReadStream(original, options)), expected, `fs: ${label}`);
      assert.deepEqual(await collect(signer.createReadStream(file, options)), expected, label);
    }
    // More than one read takes (fs.read refuses 2 GiB and over): the stream reads in parts.
    for (const highWaterMark of [2 ** 31, 2 ** 32]) {
      assert.deepEqual(await collect(signer.createReadStream(file, { highWaterMark })), ORIGINAL, `${kind} highWaterMark ${highWaterMark}`);
    }
  }
});

test('small and short files: everything comes from the view', async () => {
  const dir = h.scratchDir();
  const head = h.pattern(47, 9);
  const shortWee = Buffer.concat([head, h.headerBlock(3, 4), h.scramble(Buffer.concat([head, Buffer.from('Z')]))]);
  for (const [bytes, expected] of [
    [Buffer.alloc(0), Buffer.alloc(0)],
    [h.pattern(20), h.pattern(20)],
    [h.lockedByHand(h.pattern(48), 1, 2), h.pattern(48)],
    [shortWee, head],
  ]) {
    const file = h.writeFile(dir, `small-${bytes.length}`, bytes);
    assert.deepEqual(await collect(signer.createReadStream(file)), expected, `${bytes.length} bytes`);
  }
});

test('the file changing under a stream: locks, opens, appends and a rename over it leave it giving the original; a cut fails it with EIO', async () => {
  const dir = h.scratchDir();
  const { locked, plain } = files(dir);
  for (const [file, change] of [
    [locked, () => {
      signer.unsign(locked);
      signer.resign(locked);
      fs.appendFileSync(locked, h.pattern(1000, 77)); // now plain, its start a locked header
    }],
    [plain, () => {
      signer.sign(plain, 1, 2, '');
      signer.resign(plain);
    }],
    // another file renamed over it: the stream reads on from the file it
    // opened (Windows refuses to rename over a file that is open)
    ...(h.isWindows ? [] : [[h.writeFile(dir, 'replaced.mp4', h.lockedByHand(ORIGINAL, 7, 9)), () => {
      fs.renameSync(h.writeFile(dir, 'download', h.lockedByHand(h.pattern(SIZE, 5), 1, 2)), path.join(dir, 'replaced.mp4'));
    }]]),
  ]) {
    const stream = signer.createReadStream(file, { highWaterMark: 4096 });
    const [first] = await once(stream, 'data');
    stream.pause();
    change();
    const rest = await drain(stream.resume());
    assert.equal(rest.error, undefined);
    assert.deepEqual(Buffer.concat([first, rest.bytes]), ORIGINAL, path.basename(file));
  }

  const cut = h.writeFile(dir, 'cut.mp4', h.lockedByHand(ORIGINAL, 7, 9));
  const stream = signer.createReadStream(cut, { highWaterMark: 4096 });
  const [first] = await once(stream, 'data');
  stream.pause();
  fs.truncateSync(cut, 100 * 1024);
  const rest = await drain(stream.resume());
  assert.equal(rest.error.code, 'EIO');
  assert.equal(rest.error.syscall, 'read');
  assert.ok(rest.error instanceof TypeError);
  assert.match(rest.error.message, /^KelvoSigner-->createReadStream >> Can't read file: .*cut\.mp4 - ERROR: /);
  const given = Buffer.concat([first, rest.bytes]);
  assert.deepEqual(given, ORIGINAL.subarray(0, given.length), 'what came before the error is the original');
  assert.ok(given.length <= 100 * 1024);
});

test('createReadStream fails as view fails, with its codes, as an error event; wrong options throw at once', async () => {
  const dir = h.scratchDir();
  const changed = h.signedByHand(ORIGINAL, 7, 9);
  changed[3] ^= 1;
  const missing = path.join(dir, 'missing.mp4');
  for (const [file, code] of [
    [missing, 'ENOENT'],
    [h.writeFile(dir, 'changed.mp4', changed), 'ERR_WEE_CHANGED'],
    [h.writeFile(dir, 'appended.mp4', Buffer.concat([h.lockedByHand(ORIGINAL, 1, 2), h.pattern(10)])), 'ERR_WEE_LOCKED'],
  ]) {
    const { bytes, error } = await drain(signer.createReadStream(file));
    assert.equal(bytes.length, 0);
    assert.ok(error instanceof TypeError);
    assert.equal(error.code, code, file);
    assert.match(error.message, /^KelvoSigner-->view >> /);
  }
  const wrongPath = 'KelvoSigner-->createReadStream >> Wrong arguments: first argument must be a string which define path of file.';
  const wrongRange = 'KelvoSigner-->createReadStream >> Wrong arguments: start and end must be integers from 0, and end no less than start.';
  const wrongMark = 'KelvoSigner-->createReadStream >> Wrong arguments: highWaterMark must be a positive integer.';
  for (const [args, message, code] of [
    [[], 'KelvoSigner-->createReadStream >> Wrong number of arguments', 'ERR_MISSING_ARGS'],
    [[undefined], wrongPath, 'ERR_INVALID_ARG_TYPE'],
    [[Buffer.from('x')], wrongPath, 'ERR_INVALID_ARG_TYPE'],
    [[missing, 'utf8'], 'KelvoSigner-->createReadStream >> Wrong arguments: options must be an object.', 'ERR_INVALID_ARG_TYPE'],
    [[missing, { start: -1 }], wrongRange, 'ERR_INVALID_ARG_VALUE'],
    [[missing, { start: 1.5 }], wrongRange, 'ERR_INVALID_ARG_VALUE'],
    [[missing, { start: 10, end: 9 }], wrongRange, 'ERR_INVALID_ARG_VALUE'],
    [[missing, { end: '9' }], wrongRange, 'ERR_INVALID_ARG_VALUE'],
    [[missing, { highWaterMark: 0 }], wrongMark, 'ERR_INVALID_ARG_VALUE'],
  ]) {
    h.assertRaises(() => signer.createReadStream(...args), message, code);
  }
});

// Another file put in the file's place (renamed over it) between the
// stream's open and its view: the view would be the other file's. A view
// that does the rename itself puts it there.
test("a file renamed over the stream's between its open and its view: all taken again, never mixed", { skip: h.isWindows && 'Windows refuses to rename over a file that is open' }, async () => {
  const { playback } = require('../lib/playback');
  const dir = h.scratchDir();
  const other = h.pattern(150 * 1024 + 7, 11);
  const replacing = (times) => {
    let renames = 0;
    return {
      promises: {
        view(file) {
          if (renames < times) {
            renames += 1;
            fs.renameSync(h.writeFile(dir, 'download', h.lockedByHand(renames % 2 ? other : ORIGINAL, 1, 2)), file);
          }
          return signer.promises.view(file);
        },
      },
    };
  };
  for (const [what, make] of [
    ['createReadStream', (helpers, file) => helpers.createReadStream(file)],
    ['respond', async (helpers, file) => (await helpers.respond(file)).body],
  ]) {
    for (const [times, expected] of [[1, other], [2, ORIGINAL], [4, ORIGINAL]]) {
      const file = h.writeFile(dir, 'video.mp4', h.lockedByHand(ORIGINAL, 7, 9));
      const { bytes, error } = await drain(await make(playback(replacing(times)), file));
      assert.equal(error, undefined, `${what}, ${times} renames`);
      assert.ok(bytes.equals(expected), `${what}, ${times} renames: the bytes of the file last put there`);
    }
    // A file replaced at every try, five times over: given up.
    const file = h.writeFile(dir, 'video.mp4', h.lockedByHand(ORIGINAL, 7, 9));
    const stream = await Promise.resolve(make(playback(replacing(5)), file)).catch((error) => ({ error }));
    const { error } = stream.error ? stream : await drain(stream);
    assert.ok(error instanceof TypeError);
    assert.equal(error.code, 'EAGAIN');
    assert.match(error.message, new RegExp(`^KelvoSigner-->${what} >> Can't open file: `));
  }
});

test('createReadStream of a FIFO fails as view fails, without waiting for a writer', { skip: h.isWindows && 'no FIFOs' }, () => {
  const fifo = path.join(h.scratchDir(), 'fifo');
  execFileSync('mkfifo', [fifo]);
  // In a child: an open that waits for a writer would hold it for good.
  const script = `
    const stream = require(${JSON.stringify(h.ADDON)}).createReadStream(${JSON.stringify(fifo)});
    stream.on('error', ({ message, code }) => process.stdout.write(JSON.stringify({ message, code })));
    stream.on('end', () => process.stdout.write('"end"'));
    stream.resume();`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(child.signal, null, 'the child hung');
  assert.deepEqual(JSON.parse(child.stdout), {
    message: `KelvoSigner-->view >> Can't open file: ${fifo} - ERROR: Invalid argument`,
    code: 'EINVAL',
  });
});

test('a stream holds one descriptor, let go at its end and when destroyed', { skip: !h.DESCRIPTORS_DIR && 'no list of open descriptors' }, async () => {
  const { locked } = files(h.scratchDir());
  const before = h.openDescriptors();
  await collect(signer.createReadStream(locked));
  assert.equal(h.openDescriptors(), before);
  const stream = signer.createReadStream(locked, { highWaterMark: 1024 });
  await once(stream, 'data');
  assert.equal(h.openDescriptors(), before + 1);
  stream.destroy();
  await once(stream, 'close');
  assert.equal(h.openDescriptors(), before);
});

// [range header, status, [first, last] served or null for all, Content-Range]
const ORIGINAL_1000 = h.pattern(1000, 1);
const RESPONSES = [
  [undefined, 200, null, undefined],
  [null, 200, null, undefined],
  ['bytes=0-99', 206, [0, 99], 'bytes 0-99/1000'],
  ['bytes=990-', 206, [990, 999], 'bytes 990-999/1000'],
  ['bytes=-10', 206, [990, 999], 'bytes 990-999/1000'],
  ['bytes=-5000', 206, [0, 999], 'bytes 0-999/1000'],
  ['bytes=900-5000', 206, [900, 999], 'bytes 900-999/1000'],
  ['bytes=47-48', 206, [47, 48], 'bytes 47-48/1000'],
  ['BYTES=0-0', 206, [0, 0], 'bytes 0-0/1000'],
  ['bytes=999-999', 206, [999, 999], 'bytes 999-999/1000'],
  ['bytes=1000-', 416, undefined, 'bytes */1000'],
  ['bytes=1000-2000', 416, undefined, 'bytes */1000'],
  ['bytes=-0', 416, undefined, 'bytes */1000'],
  ['bytes=0-1,5-6', 200, null, undefined],
  ['bytes=0-1, 5-6', 200, null, undefined],
  ['bytes=5-1', 200, null, undefined],
  ['bytes=-', 200, null, undefined],
  ['bytes=abc', 200, null, undefined],
  ['items=0-1', 200, null, undefined],
  ['0-1', 200, null, undefined],
];

test('respond answers by the Range rules: 200, 206 or 416, with the headers and a body of the original', async () => {
  const file = h.writeFile(h.scratchDir(), 'clip.webm', h.lockedByHand(ORIGINAL_1000, 7, 9));
  for (const [range, status, served, contentRange] of RESPONSES) {
    for (const method of ['GET', 'HEAD']) {
      const label = `${method} ${range}`;
      const answer = await signer.respond(file, { range, method });
      // HEAD is answered as a GET without the Range: only GET has ranges.
      const [wantedStatus, wantedServed, wantedRange] = method === 'HEAD' ? [200, null, undefined] : [status, served, contentRange];
      assert.equal(answer.status, wantedStatus, label);
      const [first, last] = wantedServed === null ? [0, 999] : wantedServed ?? [0, -1];
      const expected = {
        'Accept-Ranges': 'bytes',
        'Content-Type': 'video/webm',
        'Content-Length': String(last - first + 1),
        ...(wantedRange && { 'Content-Range': wantedRange }),
      };
      assert.deepEqual(answer.headers, expected, label);
      if (method === 'HEAD' || status === 416) {
        assert.equal(answer.body, null, label);
      } else {
        assert.deepEqual(await collect(answer.body), ORIGINAL_1000.subarray(first, last + 1), label);
      }
    }
  }
});

test('respond: an empty file, the types by extension, and what it refuses', async () => {
  const dir = h.scratchDir();
  const empty = h.writeFile(dir, 'empty.MP4', Buffer.alloc(0));
  const whole = await signer.respond(empty);
  assert.deepEqual([whole.status, whole.headers['Content-Length'], whole.headers['Content-Type']], [200, '0', 'video/mp4']);
  assert.equal((await collect(whole.body)).length, 0);
  const none = await signer.respond(empty, { range: 'bytes=0-' });
  assert.deepEqual([none.status, none.headers['Content-Range'], none.body], [416, 'bytes */0', null]);
  // A suffix of an empty file is satisfiable, yet no 206 can say so: the whole (empty) body.
  const suffix = await signer.respond(empty, { range: 'bytes=-5' });
  assert.deepEqual([suffix.status, suffix.headers['Content-Length'], suffix.headers['Content-Range']], [200, '0', undefined]);
  assert.equal((await collect(suffix.body)).length, 0);

  const types = {
    'a.mp4': 'video/mp4', 'a.m4v': 'video/x-m4v', 'a.m4a': 'audio/mp4', 'a.mov': 'video/quicktime',
    'a.mkv': 'video/x-matroska', 'a.webm': 'video/webm', 'a.avi': 'video/x-msvideo', 'a.ts': 'video/mp2t',
    'a.flv': 'video/x-flv', 'a.mp3': 'audio/mpeg', 'a.Mkv': 'video/x-matroska', 'a.bin': 'application/octet-stream',
    'mp4': 'application/octet-stream', 'a.mp4.part': 'application/octet-stream',
  };
  for (const [name, type] of Object.entries(types)) {
    const file = h.writeFile(dir, name, ORIGINAL_1000);
    assert.equal((await signer.respond(file, { method: 'HEAD' })).headers['Content-Type'], type, name);
  }

  const file = path.join(dir, 'a.mp4');
  await assert.rejects(signer.respond(path.join(dir, 'missing.mp4')), { code: 'ENOENT', syscall: 'open' });
  // Wrong arguments throw at once, as createReadStream's do.
  assert.throws(() => signer.respond(42), { code: 'ERR_INVALID_ARG_TYPE' });
  h.assertRaises(() => signer.respond(file, { method: 'POST' }), "KelvoSigner-->respond >> Wrong arguments: method must be 'GET' or 'HEAD'.", 'ERR_INVALID_ARG_VALUE');
  h.assertRaises(() => signer.respond(file, { range: 5 }), 'KelvoSigner-->respond >> Wrong arguments: range must be a string, null or undefined.', 'ERR_INVALID_ARG_TYPE');
});

// A request over node:http (fetch's own connect fails under Wine): its status, headers and body.
function get(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end();
  });
}

// The node:http server of docs/playback.md, run as the docs show it.
function docsServer(dir) {
  const docs = fs.readFileSync(path.join(__dirname, '..', 'docs', 'playback.md'), 'utf8');
  const block = /```js\n(\/\/ A local server[\s\S]*?)```/.exec(docs);
  assert.ok(block, 'docs/playback.md has the node:http example');
  const source = block[1].replace("require('kelvo-signer')", `require(${JSON.stringify(h.ADDON)})`);
  return h.writeFile(dir, 'server.js', source);
}

test('the node:http example of docs/playback.md serves ranges of a locked file on 127.0.0.1', async () => {
  const dir = h.scratchDir();
  const server = require(docsServer(dir));
  const file = h.writeFile(dir, 'clip.mp4', h.lockedByHand(ORIGINAL, 7, 9));
  const listening = server.serve([file]);
  await once(listening, 'listening');
  try {
    const { address, port } = listening.address();
    assert.equal(address, '127.0.0.1');
    const base = `http://127.0.0.1:${port}`;
    const url = `${base}/${encodeURIComponent(file)}`;
    const whole = await get(url);
    assert.equal(whole.status, 200);
    assert.equal(whole.headers['content-type'], 'video/mp4');
    assert.ok(whole.body.equals(ORIGINAL));
    const part = await get(url, { headers: { Range: 'bytes=40-1000' } });
    assert.equal(part.status, 206);
    assert.equal(part.headers['content-range'], `bytes 40-1000/${SIZE}`);
    assert.ok(part.body.equals(ORIGINAL.subarray(40, 1001)));
    const head = await get(url, { method: 'HEAD', headers: { Range: 'bytes=-10' } });
    assert.deepEqual([head.status, head.headers['content-length'], head.headers['content-range'], head.body.length], [200, String(SIZE), undefined, 0]);
    const past = await get(url, { headers: { Range: `bytes=${SIZE}-` } });
    assert.deepEqual([past.status, past.headers['content-range']], [416, `bytes */${SIZE}`]);
    const other = path.join(dir, 'server.js');
    assert.equal((await get(`${base}/${encodeURIComponent(other)}`)).status, 404, 'only its own files');
    assert.equal((await get(url, { method: 'POST' })).status, 405);
  } finally {
    // Its sockets and the client's closed before the next test counts descriptors.
    http.globalAgent.destroy();
    listening.closeAllConnections();
    await new Promise((resolve) => listening.close(resolve));
  }
  assert.equal(signer.inspect(file).state, 'locked');
});

// Fails after `ms` rather than wait for good.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// The moments a stream is destroyed at, each reached through the calls the
// stream makes itself: fs.open, fs.read and the addon's view, wrapped.
// [how it is made, moment, what to do then]
const DESTROY_POINTS = [
  ['createReadStream', 'before its open', (at) => at.now()],
  ['createReadStream', 'during its open', (at) => at.open()],
  ['createReadStream', 'during its view', (at) => at.view()],
  ['createReadStream', 'between its first read and its view', (at) => at.viewAfterFirstRead()],
  ['createReadStream', 'during a read', (at) => at.read(2)],
  ['createReadStream', 'after its end', (at) => at.end()],
  ['respond', 'before its first read', (at) => at.now()],
  ['respond', 'during a read', (at) => at.read(1)],
  ['respond', 'after its end', (at) => at.end()],
];

test('a stream destroyed at any moment, with and without another program holding the lock: no uncaught error, it closes, its descriptors are let go', async (t) => {
  const { playback } = require('../lib/playback');
  const file = h.writeFile(h.scratchDir(), 'video.mp4', h.lockedByHand(ORIGINAL, 7, 9));
  const uncaught = [];
  const onUncaught = (error) => uncaught.push(error);
  process.on('uncaughtException', onUncaught);
  process.on('unhandledRejection', onUncaught);
  const { open, read } = fs;
  const holders = [];
  t.after(() => {
    Object.assign(fs, { open, read });
    process.off('uncaughtException', onUncaught);
    process.off('unhandledRejection', onUncaught);
    for (const holder of holders) holder.kill();
  });

  for (const held of [false, true]) {
    if (held && h.FLOCK_SKIP) {
      t.diagnostic(`with the lock held: skipped, ${h.FLOCK_SKIP}`);
      continue;
    }
    for (const [make, moment, when] of DESTROY_POINTS) {
      const label = `${make}, ${moment}${held ? ', the lock held' : ''}`;
      // Where the system lists no descriptors (Windows), the rest is checked all the same.
      const before = h.DESCRIPTORS_DIR && h.openDescriptors();
      const holder = held ? await h.holdLock(file, '-x', 0.6) : null;
      const holderGone = holder && once(holder, 'close');
      if (holder) holders.push(holder);
      let stream = null;
      const hooks = {};
      const views = [];
      const addon = {
        promises: {
          view(name) {
            const answer = (hooks.view ?? ((viewing) => viewing))(signer.promises.view(name));
            views.push(answer.catch(() => {}));
            return answer;
          },
        },
      };
      fs.open = (...args) => {
        open(...args);
        hooks.open?.();
      };
      let reads = 0;
      let readLanded;
      const firstReadLanded = new Promise((resolve) => (readLanded = resolve));
      fs.read = (...args) => {
        const done = args.pop();
        read(...args, (...answer) => {
          readLanded();
          done(...answer);
        });
        reads += 1;
        hooks.read?.(reads);
      };
      const destroy = () => stream.destroy();
      const at = {
        now: destroy,
        // Once the open is on its way: nothing of the caller's runs inside fs.open.
        open: () => (hooks.open = () => queueMicrotask(destroy)),
        view: () => (hooks.view = (viewing) => (destroy(), viewing)),
        // The view lands after the destroy, which comes once the first read is in.
        viewAfterFirstRead: () => (hooks.view = (viewing) => firstReadLanded.then(nextTurn).then(() => (destroy(), viewing))),
        read: (nth) => (hooks.read = (count) => count === nth && destroy()),
        end: () => stream.once('end', () => setImmediate(destroy)),
      };
      const helpers = playback(addon);
      if (make === 'respond') {
        stream = (await helpers.respond(file, { range: `bytes=0-${SIZE - 1}` })).body;
      } else {
        stream = helpers.createReadStream(file, { highWaterMark: 4096 });
      }
      const errors = [];
      stream.on('error', (error) => errors.push(error));
      const closed = new Promise((resolve) => stream.once('close', resolve));
      when(at);
      stream.resume();
      await within(closed, 10_000, `${label}: the stream closes`);
      await within(Promise.all(views), 10_000, `${label}: its views settle`);
      if (holder) await within(holderGone, 10_000, `${label}: the holder ends`);
      Object.assign(fs, { open, read });
      await nextTurn();
      await nextTurn();
      assert.deepEqual(uncaught, [], `${label}: no uncaught error`);
      assert.deepEqual(errors, [], `${label}: a destroy is no failure`);
      if (h.DESCRIPTORS_DIR) assert.equal(h.openDescriptors(), before, `${label}: descriptors let go`);
    }
  }
});

test('no descriptor is kept by respond for HEAD, for 416 or for a file it refuses, nor by a stream whose view fails after its open', { skip: !h.DESCRIPTORS_DIR && 'no list of open descriptors' }, async () => {
  const dir = h.scratchDir();
  const { locked } = files(dir);
  const changedBytes = h.signedByHand(ORIGINAL, 7, 9);
  changedBytes[3] ^= 1;
  const changed = h.writeFile(dir, 'changed.mp4', changedBytes);
  for (const [label, run] of [
    ['respond, HEAD', async () => assert.equal((await signer.respond(locked, { method: 'HEAD' })).body, null)],
    ['respond, 416', async () => assert.equal((await signer.respond(locked, { range: `bytes=${SIZE}-` })).status, 416)],
    ['respond, a changed file', () => assert.rejects(signer.respond(changed), { code: 'ERR_WEE_CHANGED' })],
    ['createReadStream, a changed file', async () => {
      const stream = signer.createReadStream(changed);
      const closed = new Promise((resolve) => stream.once('close', resolve));
      assert.equal((await drain(stream)).error.code, 'ERR_WEE_CHANGED');
      await closed;
    }],
  ]) {
    const before = h.openDescriptors();
    await run();
    assert.equal(h.openDescriptors(), before, label);
  }
});

// An addon whose first `times` views fail with EMFILE, each after `lateMs`,
// as the real one fails when the process is out of descriptors.
function viewsShortOfDescriptors(times, lateMs) {
  let refused = 0;
  return {
    lockWaitMs: signer.lockWaitMs,
    promises: {
      async view(name) {
        if (refused++ >= times) return signer.promises.view(name);
        if (lateMs) await new Promise((resolve) => setTimeout(resolve, lateMs));
        throw Object.assign(new TypeError(`KelvoSigner-->view >> Can't open file: ${name} - ERROR: Too many open files`), { code: 'EMFILE', syscall: 'open' });
      },
    },
  };
}

test("a view that finds no descriptor: the stream waits and goes on, or fails with EMFILE once it waited about two seconds", async () => {
  const { playback } = require('../lib/playback');
  const file = h.writeFile(h.scratchDir(), 'video.mp4', h.lockedByHand(ORIGINAL, 7, 9));
  // The view's own open refused `times` times, as the addon refuses it when the process is out of descriptors.
  const short = (times) => viewsShortOfDescriptors(times, 0);
  for (const [what, make] of [
    ['createReadStream', (helpers) => helpers.createReadStream(file)],
    ['respond', async (helpers) => (await helpers.respond(file)).body],
  ]) {
    const before = h.DESCRIPTORS_DIR && h.openDescriptors();
    const { bytes, error } = await drain(await make(playback(short(3))));
    assert.equal(error, undefined, what);
    assert.ok(bytes.equals(ORIGINAL), `${what}: the original, once a descriptor is there`);

    const started = performance.now();
    const failed = await Promise.resolve(make(playback(short(Infinity)))).then(drain, (error) => ({ error }));
    assert.equal(failed.error.code, 'EMFILE', what);
    assert.match(failed.error.message, /^KelvoSigner-->view >> Can't open file: /);
    const waited = performance.now() - started;
    assert.ok(waited >= 1900, `${what}: failed after ${waited} ms, without waiting`);
    await nextTurn();
    if (h.DESCRIPTORS_DIR) assert.equal(h.openDescriptors(), before, `${what}: descriptors let go`);
  }
});

// fs.open answers EMFILE for each file of `counts` its first counts[file]
// times, as when the process is out of descriptors; restored after the test.
function refuseOpens(t, counts) {
  const open = fs.open;
  const refused = new Map();
  fs.open = function (file, ...rest) {
    const seen = refused.get(file) ?? 0;
    if (seen < (counts[file] ?? 0)) {
      refused.set(file, seen + 1);
      const error = Object.assign(new Error('EMFILE: too many open files'), { code: 'EMFILE', errno: -24, syscall: 'open' });
      return process.nextTick(rest[rest.length - 1], error);
    }
    return open.call(this, file, ...rest);
  };
  t.after(() => (fs.open = open));
}

// When each stream ended or failed, in ms from `started`, and how.
function outcome(stream, started) {
  return drain(stream).then((result) => ({ ...result, at: performance.now() - started }));
}

test('the line for descriptors: a file waits from its own turn, and no file waiting for a lock holds up the others', async (t) => {
  await t.test('a file another program locks leaves the head while its view waits, and still fails with EAGAIN', { skip: h.FLOCK_SKIP, timeout: 30_000 }, async (t) => {
    const dir = h.scratchDir();
    const held = h.writeFile(dir, 'held.mp4', h.lockedByHand(ORIGINAL, 7, 9));
    const free = h.writeFile(dir, 'free.mp4', h.lockedByHand(ORIGINAL, 7, 9));
    const holder = await h.holdLock(held, '-x', 4);
    t.after(() => holder.kill());
    refuseOpens(t, { [held]: 1, [free]: 1 });
    const started = performance.now();
    const [first, second] = await Promise.all([held, free].map((file) => outcome(signer.createReadStream(file), started)));
    assert.equal(first.error?.code, 'EAGAIN', 'the held file: its lock wait ran out');
    assert.equal(second.error, undefined);
    assert.ok(second.bytes.equals(ORIGINAL));
    assert.ok(second.at < first.at - signer.lockWaitMs / 2, `the free file's bytes after ${second.at} ms, the held file's EAGAIN after ${first.at} ms`);
  });

  await t.test('a file refused again at its turn, behind one that waited its whole two seconds at the head, still gets its wait', { timeout: 30_000 }, async (t) => {
    const dir = h.scratchDir();
    const never = h.writeFile(dir, 'never.mp4', h.lockedByHand(ORIGINAL, 7, 9));
    const later = h.writeFile(dir, 'later.mp4', h.lockedByHand(ORIGINAL, 7, 9));
    refuseOpens(t, { [never]: Infinity, [later]: 2 });
    const started = performance.now();
    const [first, second] = await Promise.all([
      outcome(signer.createReadStream(never), started),
      // respond too waits in the line.
      signer.respond(later).then((answer) => outcome(answer.body, started), (error) => ({ error })),
    ]);
    assert.equal(first.error?.code, 'EMFILE', 'the file never opened: it waited, then failed');
    assert.ok(first.at >= signer.lockWaitMs * 0.95, `it failed after ${first.at} ms`);
    assert.equal(second.error, undefined, 'the file behind it, refused once more at its turn');
    assert.ok(second.bytes.equals(ORIGINAL));
  });

  await t.test('a view that finds no descriptor after the line moved on: the file joins it again, and fails with EMFILE if that goes on', { timeout: 30_000 }, async () => {
    const { playback } = require('../lib/playback');
    const file = h.writeFile(h.scratchDir(), 'video.mp4', h.lockedByHand(ORIGINAL, 7, 9));
    // Each of the first `times` views answers EMFILE late, as a view whose
    // lock wait opens the file again and finds no descriptor.
    const lateShort = (times) => viewsShortOfDescriptors(times, 60);
    const once = await drain(playback(lateShort(2)).createReadStream(file));
    assert.equal(once.error, undefined);
    assert.ok(once.bytes.equals(ORIGINAL), 'taken again, the original');
    const always = await drain(playback(lateShort(Infinity)).createReadStream(file));
    assert.equal(always.error?.code, 'EMFILE', 'given up, not tried for ever');
  });
});

test('10,000 streams destroyed at random moments while the file is locked and replaced under them: the process lives on, its descriptors flat', { skip: h.FLOCK_SKIP || (!h.DESCRIPTORS_DIR && 'no list of open descriptors') }, async (t) => {
  const dir = h.scratchDir();
  const file = h.writeFile(dir, 'video.mp4', h.lockedByHand(ORIGINAL, 7, 9));
  const script = `
    const fs = require('node:fs');
    const { spawn } = require('node:child_process');
    const { createReadStream, respond } = signer;
    const file = ${JSON.stringify(file)};
    const size = ${SIZE};
    // Sockets are not counted: playback opens files only, and Deno's runtime
    // makes a socket pair of its own some moment after its first child (the
    // flock holder), which it keeps for the life of the process.
    const fds = ${JSON.stringify(h.DESCRIPTORS_DIR)};
    const notSocket = (fd) => { try { return !fs.readlinkSync(fds + '/' + fd).startsWith('socket:'); } catch { return true; } };
    const count = () => fs.readdirSync(fds).filter(notSocket).length;
    const random = (n) => Math.floor(Math.random() * n);
    const moments = [
      (stream, go) => go(),
      (stream, go) => process.nextTick(go),
      (stream, go) => queueMicrotask(go),
      (stream, go) => { let turns = 1 + random(40); const next = () => (--turns ? setImmediate(next) : go()); next(); },
      (stream, go) => setTimeout(go, random(3)),
      (stream, go) => stream.once('data', go),
      (stream, go) => stream.once('data', () => stream.once('data', go)),
      (stream, go) => stream.once('end', go),
    ];
    // Another program takes the file's lock for 10 ms at a time, so that views
    // wait while reads go on; between its holds, the same bytes are renamed
    // over the path, so that views find another file there and are taken again.
    const copy = file + '.copy';
    const bytes = fs.readFileSync(file);
    let holding = true;
    let holder = null;
    (function hold() {
      if (!holding) return;
      fs.writeFileSync(copy, bytes);
      fs.renameSync(copy, file);
      holder = spawn('flock', ['--no-fork', '-x', file, 'sleep', '0.01'], { stdio: 'ignore' });
      holder.on('error', () => {});
      holder.on('close', () => setTimeout(hold, 10));
    })();
    const errors = {};
    async function one() {
      const options = { start: random(size), highWaterMark: 1 + random(64 * 1024) };
      options.end = options.start + random(size);
      const failed = (error) => (errors[error.code] = (errors[error.code] ?? 0) + 1);
      const stream = random(2)
        ? createReadStream(file, options)
        : (await respond(file, { range: 'bytes=' + options.start + '-' + options.end }).catch(failed))?.body;
      if (!stream) return;
      stream.on('error', failed);
      const closed = new Promise((resolve) => stream.once('close', resolve));
      moments[random(moments.length)](stream, () => stream.destroy());
      stream.resume();
      await closed;
    }
    (async () => {
      // Once warm: the first stream makes the handles the process keeps.
      await new Promise((resolve) => createReadStream(file).on('close', resolve).resume());
      const before = count();
      let started = 0;
      await Promise.all(Array.from({ length: 16 }, async () => { while (started++ < 10000) await one(); }));
      holding = false;
      if (holder.exitCode === null) await new Promise((resolve) => holder.on('close', resolve));
      // Views still on their way hold the view's own descriptor a moment longer.
      for (let waited = 0; count() !== before && waited < 5000; waited += 10) await new Promise((r) => setTimeout(r, 10));
      const after = count(); // before process.stdout is first made, which may open one
      process.stdout.write(JSON.stringify({ before, after, errors }));
    })();`;
  const run = h.runScript(script, { timeout: 120_000 });
  t.after(() => run.child.kill('SIGKILL'));
  const { status, signal, stdout, stderr } = await run;
  assert.deepEqual([status, signal], [0, null], `the child died: ${stderr}`);
  const { before, after, errors } = JSON.parse(stdout);
  assert.equal(after, before, 'descriptors flat');
  // A file replaced at five tries running is given up (EAGAIN); nothing else fails.
  assert.deepEqual(Object.keys(errors).filter((code) => code !== 'EAGAIN'), [], JSON.stringify(errors));
});

test('under a low descriptor limit, streams at once each give all their bytes or fail with EMFILE, at least as many as fs.createReadStream, and none hangs', { skip: h.PRLIMIT_SKIP }, async (t) => {
  const dir = h.scratchDir();
  const original = h.pattern(20 * 1024 + 5, 4);
  const plain = h.writeFile(dir, 'plain.mp4', original);
  const locked = h.writeFile(dir, 'locked.mp4', h.lockedByHand(original, 7, 9));
  const script = `
    const fs = require('node:fs');
    const { createReadStream, respond } = signer;
    const original = fs.readFileSync(${JSON.stringify(plain)});
    const count = () => fs.readdirSync('/proc/self/fd').length;
    // How many of n streams at once gave the original whole, and the codes of those that failed.
    async function many(n, make) {
      const outcomes = await Promise.all(Array.from({ length: n }, async () => {
        let stream;
        try { stream = await make(); } catch (error) { return error.code; }
        return new Promise((resolve) => {
          let at = 0;
          stream.on('data', (chunk) => {
            if (!chunk.equals(original.subarray(at, at + chunk.length))) resolve('other bytes');
            at += chunk.length;
          });
          stream.on('end', () => resolve(at === original.length ? 'whole' : 'short'));
          stream.on('error', (error) => resolve(error.code));
        });
      }));
      const tally = {};
      for (const outcome of outcomes) tally[outcome] = (tally[outcome] ?? 0) + 1;
      return tally;
    }
    (async () => {
      const before = count();
      const answer = {
        fs: await many(1000, () => fs.createReadStream(${JSON.stringify(plain)})),
        createReadStream: await many(1000, () => createReadStream(${JSON.stringify(locked)})),
        respond: await many(1000, async () => (await respond(${JSON.stringify(locked)})).body),
      };
      answer.descriptorsFlat = count() === before;
      process.stdout.write(JSON.stringify(answer));
    })();`;
  const run = h.runScript(script, { prlimit: ['--nofile=256'], timeout: 60_000 });
  t.after(() => run.child.kill('SIGKILL'));
  const { status, signal, stdout, stderr } = await run;
  assert.deepEqual([status, signal], [0, null], `the child died or hung: ${stderr}`);
  const answer = JSON.parse(stdout);
  assert.ok(answer.fs.EMFILE > 0, `the limit is felt: ${stdout}`);
  for (const made of ['createReadStream', 'respond']) {
    const { whole = 0, EMFILE, ...other } = answer[made];
    assert.deepEqual(other, {}, `${made}: every stream gives its bytes whole or fails with EMFILE: ${stdout}`);
    assert.ok(whole >= answer.fs.whole, `${made}: ${whole} whole, against ${answer.fs.whole} of fs.createReadStream`);
  }
  assert.equal(answer.descriptorsFlat, true);
});
