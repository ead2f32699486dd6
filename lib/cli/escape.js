'use strict';
// Text for a terminal, where nothing in a name may act as a command or
// pass for something else; and the bytes of names that are not UTF-8.

const fs = require('node:fs');
const { Buffer, isUtf8 } = require('node:buffer');

// Shown escaped: control characters (C0, DEL and C1), which could move the
// cursor, recolour or retitle the terminal; the line and paragraph
// separators; format characters (Unicode Cf: the bidi controls, which
// reorder what follows, zero-width ones, which hide); and the backslash,
// so that an escape and a name written that way do not print alike. On
// Windows the backslash is the separator and no name can hold one.
const ESCAPED = process.platform === 'win32' ? /[\x00-\x1f\x7f-\x9f\u2028\u2029\p{Cf}]/u : /[\\\x00-\x1f\x7f-\x9f\u2028\u2029\p{Cf}]/u;
const ALL_ESCAPED = new RegExp(ESCAPED.source, 'gu');
const NAMED = { '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t', '\x1b': '\\e' };
const hex = (code, digits) => code.toString(16).padStart(digits, '0');

function escapeOne(c) {
  const code = c.codePointAt(0);
  return NAMED[c] ?? (code < 0x80 ? `\\x${hex(code, 2)}` : code > 0xffff ? `\\u{${hex(code, 5)}}` : `\\u${hex(code, 4)}`);
}

function show(text) {
  return ESCAPED.test(text) ? text.replace(ALL_ESCAPED, escapeOne) : text;
}

// JSON as JSON.stringify writes it, with DEL, C1, the separators and the
// format characters escaped too: the same strings once parsed, and safe
// on a terminal.
// escapeJson takes JSON text, of one value or of many joined: what it
// escapes can only stand inside strings, so either way comes out alike.
const JSON_ESCAPED = /[\x7f-\x9f\u2028\u2029\p{Cf}]/gu;
function escapeJson(json) {
  // All of them are past ASCII but DEL: text that is ASCII (its UTF-8 as
  // long as itself) and holds no DEL is told at once, where the pattern
  // takes several times as long over a chunk's text.
  if (Buffer.byteLength(json) === json.length && !json.includes('\x7f')) return json;
  JSON_ESCAPED.lastIndex = 0;
  if (!JSON_ESCAPED.test(json)) return json;
  return json.replace(JSON_ESCAPED, (c) => [...Array(c.length).keys()].map((i) => `\\u${hex(c.charCodeAt(i), 4)}`).join(''));
}

// A name's bytes as a terminal may show them: its valid UTF-8 as text,
// each byte of the rest as \xNN.
function showBytes(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; ) {
    const lead = bytes[i];
    const length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    const sequence = bytes.subarray(i, i + length);
    if (length && sequence.length === length && isUtf8(sequence)) {
      text += show(sequence.toString());
      i += length;
    } else {
      text += `\\x${hex(lead, 2)}`;
      i++;
    }
  }
  return text;
}

// A name given on the command line that is not valid UTF-8 reaches Node
// with U+FFFD in place of its bytes. On Linux the bytes are still in
// /proc/self/cmdline (the arguments are its last entries); elsewhere such
// a name is told by its U+FFFD and its not being found. Answers the bytes,
// undefined for a name that is valid UTF-8, null when unknown.
let argvBytes;
function bytesOfArgument(arg) {
  if (argvBytes === undefined) {
    argvBytes = new Map();
    try {
      const raw = fs.readFileSync('/proc/self/cmdline');
      const words = [];
      for (let start = 0, end; (end = raw.indexOf(0, start)) !== -1; start = end + 1) words.push(raw.subarray(start, end));
      const args = process.argv.slice(2);
      words.slice(-args.length).forEach((bytes, i) => argvBytes.set(args[i], bytes));
    } catch {
      argvBytes = null;
    }
  }
  const bytes = argvBytes?.get(arg);
  if (bytes === undefined || bytes.toString() !== arg) return null;
  return isUtf8(bytes) ? undefined : bytes;
}

// A name from the command line as a terminal may show it.
function showArgument(arg) {
  const bytes = arg.includes('\uFFFD') && bytesOfArgument(arg);
  return bytes ? showBytes(bytes) : show(arg);
}

module.exports = { show, showBytes, showArgument, escapeJson, bytesOfArgument };
