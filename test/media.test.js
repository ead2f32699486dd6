'use strict';
// Real clients play locked files through respond on 127.0.0.1: ffmpeg and
// ffprobe decode them as they decode the originals, and Chromium's <video>
// plays them to the end, seeks, and draws the same frames. The files stay
// locked and byte for byte as they were. Media are made here by ffmpeg.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const { spawn, spawnSync } = require('node:child_process');
const h = require('./helpers');

const { signer } = h;
const CHROMIUM = '/usr/bin/chromium';

// The clients are Linux x64 programs of the machine's own: other hosts of
// the suite (Bun, Deno, Wine, qemu) have none of them to drive.
const HOST_SKIP = (() => {
  if (process.versions.bun || process.versions.deno) return 'the media clients are driven from Node.js only';
  if (h.isWindows) return 'ffmpeg and Chromium are not installed for Windows';
  if (process.env.SIGNER_TEST_HOST === 'qemu') return 'ffmpeg and Chromium are not driven from under qemu';
  return false;
})();
const FFMPEG_SKIP =
  HOST_SKIP ||
  (['ffmpeg', 'ffprobe'].some((tool) => spawnSync(tool, ['-version']).status !== 0) && 'needs ffmpeg and ffprobe (Debian ffmpeg)');
const CHROMIUM_SKIP = (() => {
  if (FFMPEG_SKIP) return FFMPEG_SKIP;
  if (!fs.existsSync(CHROMIUM)) return `needs ${CHROMIUM} (Debian chromium)`;
  try {
    require.resolve('playwright-core');
  } catch {
    return 'needs playwright-core (a devDependency: npm install)';
  }
  return false;
})();

// Two seconds of test pattern and tone, a keyframe each second.
const SOURCES = ['-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x120:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2'];
const H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac'];
const MEDIA = {
  'moov-first.mp4': [...H264, '-movflags', '+faststart'],
  'moov-last.mp4': H264,
  'clip.webm': ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-g', '25', '-c:a', 'libopus'],
  'clip.ts': [...H264, '-f', 'mpegts'],
  'clip.flv': ['-c:v', 'flv1', '-c:a', 'libmp3lame'],
  'clip.mp3': ['-vn', '-c:a', 'libmp3lame'],
  'clip.avi': ['-c:v', 'mpeg4', '-c:a', 'pcm_s16le'],
};

// Run without blocking: the server they read from is this process's.
function tool(name, args) {
  return new Promise((resolve, reject) => {
    const quiet = name === 'ffmpeg' ? ['-nostdin', '-v', 'error'] : ['-v', 'error'];
    const child = spawn(name, [...quiet, ...args]);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('error', reject);
    child.once('close', (status) => resolve({ ok: status === 0, stdout, stderr }));
  });
}

async function mustTool(name, args) {
  const run = await tool(name, args);
  assert.ok(run.ok, `${name} ${args.join(' ')}: ${run.stderr}`);
  return run.stdout;
}

// The decoded frames and samples, hashed: every stream, from `seek` seconds on.
async function decodedHash(input, seek) {
  return (await mustTool('ffmpeg', [...(seek ? ['-ss', String(seek)] : []), '-i', input, '-map', '0', '-f', 'md5', '-'])).trim();
}

async function probe(input) {
  const { streams, format } = JSON.parse(await mustTool('ffprobe', ['-show_streams', '-show_format', '-of', 'json', input]));
  return { streams, duration: format.duration };
}

// Made once for the file: each medium, its locked copy and the docs' server of both.
let made;
async function media() {
  if (made) return made;
  const dir = h.scratchDir();
  const files = {};
  for (const [name, options] of Object.entries(MEDIA)) {
    const original = path.join(dir, `original-${name}`);
    await mustTool('ffmpeg', [...SOURCES, ...options, '-shortest', original]);
    const locked = path.join(dir, name);
    fs.copyFileSync(original, locked);
    signer.sign(locked, 7, 9, '');
    signer.resign(locked);
    files[name] = { original, locked, bytes: fs.readFileSync(locked) };
  }
  const docs = fs.readFileSync(path.join(__dirname, '..', 'docs', 'playback.md'), 'utf8');
  const source = /```js\n(\/\/ A local server[\s\S]*?)```/.exec(docs)[1].replace("require('kelvo-signer')", `require(${JSON.stringify(h.ADDON)})`);
  const { serve } = require(h.writeFile(dir, 'server.js', source));
  const server = serve(Object.values(files).flatMap(({ original, locked }) => [original, locked]));
  await once(server, 'listening');
  server.unref();
  const base = `http://127.0.0.1:${server.address().port}/`;
  made = { files, url: (file) => base + encodeURIComponent(file), base };
  return made;
}

function assertStillLocked({ locked, bytes }) {
  assert.equal(signer.inspect(locked).state, 'locked', `${locked} still locked`);
  assert.ok(fs.readFileSync(locked).equals(bytes), `${locked} unchanged on disk`);
}

test('ffmpeg and ffprobe, reading a locked file through respond, decode what they decode of the original', { skip: FFMPEG_SKIP }, async () => {
  const { files, url } = await media();
  for (const [name, file] of Object.entries(files)) {
    const served = url(file.locked);
    const [whole, originalWhole, seeked, originalSeeked, probed, originalProbed] = await Promise.all([
      decodedHash(served),
      decodedHash(file.original),
      decodedHash(served, 1),
      decodedHash(file.original, 1),
      probe(served),
      probe(file.original),
    ]);
    assert.match(whole, /^MD5=[0-9a-f]{32}$/);
    assert.equal(whole, originalWhole, `${name}: the whole file`);
    assert.equal(seeked, originalSeeked, `${name}: after -ss 1`);
    assert.notEqual(seeked, whole);
    assert.deepEqual(probed, originalProbed, `${name}: streams and duration`);
    assertStillLocked(file);
  }
});

test('locking stops ffmpeg on MP4, WebM and FLV, not on MPEG-TS, MP3 and (its video) AVI', { skip: FFMPEG_SKIP }, async () => {
  const { files } = await media();
  // Stopped: refused, or taken for something else. A locked file is mostly
  // the original's bytes, and ffprobe's probing may find another format in
  // them (which bytes an encoder made varies from run to run).
  for (const name of ['moov-first.mp4', 'moov-last.mp4', 'clip.webm', 'clip.flv']) {
    const run = await tool('ffprobe', ['-show_streams', '-show_format', '-of', 'json', files[name].locked]);
    const { format } = JSON.parse(await mustTool('ffprobe', ['-show_format', '-of', 'json', files[name].original]));
    const found = run.ok ? JSON.parse(run.stdout).format?.format_name : 'refused';
    assert.notEqual(found, format.format_name, `${name}: not read as its container when locked`);
  }
  const ts = files['clip.ts'];
  assert.equal(await decodedHash(ts.locked), await decodedHash(ts.original), 'the locked MPEG-TS on disk decodes bit-identically');
  assert.match(await decodedHash(files['clip.mp3'].locked), /^MD5=/, 'the locked MP3 decodes');
  const avi = await probe(files['clip.avi'].locked);
  assert.deepEqual(avi.streams.map((stream) => stream.codec_type), ['video'], "the locked AVI's video alone is found");
  assert.match(await decodedHash(files['clip.avi'].locked), /^MD5=/, "and it decodes");
});

// What the page does with one <video>: plays it to the end (fast), seeks to
// the middle, and draws the frame at 1 s to a canvas.
async function playInPage(src) {
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  video.src = src;
  document.body.append(video);
  const event = (name) =>
    new Promise((resolve, reject) => {
      video.addEventListener(name, resolve, { once: true });
      video.addEventListener('error', () => reject(new Error(`media error ${video.error?.code}: ${video.error?.message}`)), { once: true });
    });
  await event('loadedmetadata');
  const { duration } = video;
  video.playbackRate = 4;
  const ended = event('ended');
  await video.play();
  await ended;
  const middle = duration / 2;
  let seeked = event('seeked');
  video.currentTime = middle;
  await seeked;
  const landed = video.currentTime;
  seeked = event('seeked');
  video.currentTime = 1;
  await seeked;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(video, 0, 0);
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  let hash = 0;
  for (let i = 0; i < pixels.length; i++) hash = (Math.imul(hash, 31) + pixels[i]) | 0;
  video.remove();
  return { duration, middle, landed, hash, width: canvas.width, nonBlank: pixels.some((v, i) => i % 4 !== 3 && v > 16) };
}

test("Chromium's <video> plays locked WebM and MP4 to the end, seeks to the middle, and draws the original's frames", { skip: CHROMIUM_SKIP, timeout: 120000 }, async (t) => {
  const { files, url, base } = await media();
  const { chromium } = require('playwright-core');
  const args = ['--autoplay-policy=no-user-gesture-required', '--mute-audio'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, args });
  try {
    const page = await browser.newPage();
    // A page of the server's own origin, so that the canvas may be read.
    await page.route(`${base}page`, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><body></body>' }));
    await page.goto(`${base}page`);
    for (const [name, type] of [['clip.webm', 'video/webm; codecs="vp8, opus"'], ['moov-first.mp4', 'video/mp4; codecs="avc1.42E01E, mp4a.40.2"'], ['moov-last.mp4', 'video/mp4; codecs="avc1.42E01E, mp4a.40.2"']]) {
      await t.test(name, async (t) => {
        if (!(await page.evaluate((type) => document.createElement('video').canPlayType(type), type))) {
          t.skip(`this Chromium cannot play ${type}`);
          return;
        }
        const file = files[name];
        const locked = await page.evaluate(playInPage, url(file.locked));
        const original = await page.evaluate(playInPage, url(file.original));
        assert.ok(Math.abs(locked.duration - 2) < 0.1, `${name}: duration ${locked.duration}`);
        assert.ok(Math.abs(locked.landed - locked.middle) < 0.05, `${name}: landed at ${locked.landed} for ${locked.middle}`);
        assert.ok(locked.nonBlank && locked.width === 160, `${name}: a frame was drawn`);
        assert.equal(locked.hash, original.hash, `${name}: the frame at 1 s is the original's`);
        assert.equal(locked.duration, original.duration);
        assertStillLocked(file);
      });
    }
  } finally {
    await browser.close();
  }
});
