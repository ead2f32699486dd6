'use strict';
// The entries of `signer sign --from LIST`: one a line (with --from0, one
// a NUL-separated record), either NDJSON {"file":…,"id_user":…,"id_video":…}
// or CSV file,id_user,id_video. A CSV name is taken exactly as written;
// double-quoted (with "" for a quote) it may hold commas and quotes, and a
// CSV id may be quoted too, as spreadsheets write them. NDJSON ids are JSON
// numbers. A first entry "file,id_user,id_video" (its fields quoted or not)
// is a header; blank ones are skipped. The list is read as it comes, an
// entry at a time: memory does not grow with its length.

const { isUtf8 } = require('node:buffer');

const MAX_ID = 4294967295;
// A longer line is a bad line, whose bytes are dropped as they come.
const MAX_LINE = 64 * 1024;
// Values echoed in a message are cut to this many characters.
const ECHO = 40;

class EntryError extends Error {}

const echo = (value) => {
  const text = String(value);
  return text.length > ECHO ? `${text.slice(0, ECHO)}…` : text;
};

// An id as the command line takes it: a decimal integer from 0 to MAX_ID.
function parseId(value, name) {
  const text = value === undefined || value === null ? '' : String(value).trim();
  if (text === '') throw new EntryError(`${name} is missing`);
  if (!/^\d+$/.test(text) || Number(text) > MAX_ID) {
    throw new EntryError(`${name} must be an integer from 0 to ${MAX_ID}, not '${echo(value)}'`);
  }
  return Number(text);
}

// A JSON id: a number, whole and in range; a string or an array of one is
// no id, whatever it holds. -0 has a sign, as -1 has: a CSV or command-line
// id with one is refused, and so is it, by the library too.
function parseJsonId(value, name) {
  if (value === undefined) throw new EntryError(`${name} is missing`);
  if (typeof value !== 'number' || !Number.isInteger(value) || value < 0 || value > MAX_ID || Object.is(value, -0)) {
    const shown = Object.is(value, -0) ? '-0' : JSON.stringify(value);
    throw new EntryError(`${name} must be a whole JSON number from 0 to ${MAX_ID}, not ${echo(shown)}`);
  }
  return value;
}

// A CSV id, its double quotes taken off.
const unquoted = (field) => (/^".*"$/s.test(field.trim()) ? field.trim().slice(1, -1) : field);

const FIELDS = ['file', 'id_user', 'id_video'];
const missing = (count) => new EntryError(`${FIELDS.slice(3 - count).join(' and ')} ${count > 1 ? 'are' : 'is'} missing`);

function parseCsv(line) {
  let file;
  let ids;
  if (line.startsWith('"')) {
    const quoted = /^"((?:[^"]|"")*)"/.exec(line);
    if (!quoted) throw new EntryError('the quoted file name has no closing quote');
    file = quoted[1].replace(/""/g, '"');
    const rest = line.slice(quoted[0].length);
    if (rest !== '' && !rest.startsWith(',')) throw new EntryError('a comma must follow the quoted file name');
    ids = rest === '' ? [] : rest.slice(1).split(',');
    if (ids.length > 2) throw new EntryError('expected file,id_user,id_video: there are more fields');
  } else {
    const fields = line.split(',');
    // Unquoted, the last two fields are the ids and commas before them stay in the name.
    ids = fields.length >= 3 ? fields.splice(-2) : fields.splice(1);
    file = fields.join(',');
  }
  if (file === '') throw new EntryError('file is empty');
  if (ids.length < 2) throw missing(2 - ids.length);
  return { file, id_user: parseId(unquoted(ids[0]), 'id_user'), id_video: parseId(unquoted(ids[1]), 'id_video') };
}

function parseJson(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    throw new EntryError('not valid JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new EntryError('not a JSON object');
  if (value.file === undefined) throw new EntryError('file is missing');
  if (typeof value.file !== 'string' || value.file === '') throw new EntryError('file must be a non-empty string');
  return { file: value.file, id_user: parseJsonId(value.id_user, 'id_user'), id_video: parseJsonId(value.id_video, 'id_video') };
}

const HEADER = /^\s*("?)file\1\s*,\s*("?)id_user\2\s*,\s*("?)id_video\3\s*$/i;

// The entry of one line's text, or throws an EntryError; null for a line
// that holds none (blank, or the header).
function parseLine(text, number) {
  if (text.trim() === '' || (number === 1 && HEADER.test(text))) return null;
  return /^\s*\{/.test(text) ? parseJson(text) : parseCsv(text);
}

// The lines of a stream of bytes, numbered from 1, as
// { number, text, badUtf8 } without the line's end (\n or \r\n); a line
// longer than MAX_LINE comes as { number, tooLong: true } as soon as it is
// known to be, and the rest of it is dropped unread. With `nul`, the
// records between NUL bytes, taken exactly (a \r is theirs).
async function* linesOf(stream, { nul = false } = {}) {
  const end = nul ? 0x00 : 0x0a;
  let number = 0;
  let pieces = [];
  let length = 0;
  let dropping = false;
  const line = () => {
    let bytes = pieces.length === 1 ? pieces[0] : Buffer.concat(pieces, length);
    if (!nul && bytes.length && bytes[bytes.length - 1] === 0x0d) bytes = bytes.subarray(0, bytes.length - 1);
    if (number === 1 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) bytes = bytes.subarray(3); // a byte order mark
    return { number, text: bytes.toString(), badUtf8: !isUtf8(bytes) };
  };
  for await (const chunk of stream) {
    let start = 0;
    while (start < chunk.length) {
      const at = chunk.indexOf(end, start);
      const stop = at === -1 ? chunk.length : at;
      if (!dropping) {
        if (length === 0 && pieces.length === 0) number++;
        if (length + (stop - start) > MAX_LINE) {
          dropping = true;
          pieces = [];
          length = 0;
          yield { number, tooLong: true };
        } else {
          pieces.push(chunk.subarray(start, stop));
          length += stop - start;
        }
      }
      if (at === -1) break;
      if (!dropping) yield line();
      dropping = false;
      pieces = [];
      length = 0;
      start = at + 1;
    }
  }
  if (!dropping && (length > 0 || pieces.length > 0)) yield line();
}

// The first line of each file named in a list, kept as a 64-bit
// fingerprint of its name and a line number in typed arrays: 16 to 32
// bytes a file, where a Map of the names takes ten times as much. Two
// names share a fingerprint as rarely as two random 64-bit numbers do: for a
// list of a million files, about one chance in 30 million that one is
// taken for another.
class FirstLines {
  constructor() {
    this.slots = new Uint32Array(3 * 1024);
    this.count = 0;
  }

  // The line `name` was first on, or undefined after recording `number` for it.
  seen(name, number) {
    let h1 = 0xdeadbeef;
    let h2 = 0x41c6ce57;
    for (let i = 0; i < name.length; i++) {
      const unit = name.charCodeAt(i);
      h1 = Math.imul(h1 ^ unit, 2654435761);
      h2 = Math.imul(h2 ^ unit, 1597334677);
    }
    h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507);
    h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909);
    h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507);
    h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909);
    const hi = h1 >>> 0;
    const lo = h2 >>> 0 || 1; // 0 marks an empty slot
    const { slots } = this;
    const size = slots.length / 3;
    for (let at = 3 * (hi % size); ; at = (at + 3) % slots.length) {
      if (slots[at + 1] === 0) {
        slots[at] = hi;
        slots[at + 1] = lo;
        slots[at + 2] = number;
        if (++this.count * 4 > size * 3) this.grow();
        return undefined;
      }
      if (slots[at] === hi && slots[at + 1] === lo) return slots[at + 2];
    }
  }

  grow() {
    const old = this.slots;
    const slots = new Uint32Array(2 * old.length);
    const size = slots.length / 3;
    for (let from = 0; from < old.length; from += 3) {
      if (old[from + 1] === 0) continue;
      let at = 3 * (old[from] % size);
      while (slots[at + 1] !== 0) at = (at + 3) % slots.length;
      slots.set(old.subarray(from, from + 3), at);
    }
    this.slots = slots;
  }
}

module.exports = { FirstLines, linesOf, parseLine, parseId, EntryError, MAX_ID, MAX_LINE };
