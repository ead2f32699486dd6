'use strict';
// The entries of `signer sign --from LIST`: one a line, either NDJSON
// {"file":…,"id_user":…,"id_video":…} or CSV file,id_user,id_video (the file
// may be double-quoted, with "" for a quote; a first line
// "file,id_user,id_video" is a header). Blank lines are skipped.

const MAX_ID = 4294967295;

class EntryError extends Error {}

// An id as the command line takes it: a decimal integer from 0 to MAX_ID.
function parseId(value, name) {
  const text = String(value).trim();
  if (!/^\d+$/.test(text) || Number(text) > MAX_ID) {
    throw new EntryError(`${name} must be an integer from 0 to ${MAX_ID}, not '${value}'`);
  }
  return Number(text);
}

function parseCsv(line) {
  let file;
  let rest;
  if (line.startsWith('"')) {
    const close = /^"((?:[^"]|"")*)"(.*)$/.exec(line);
    if (!close) throw new EntryError('unterminated quoted file name');
    file = close[1].replace(/""/g, '"');
    rest = close[2];
    if (!rest.startsWith(',')) throw new EntryError('expected file,id_user,id_video');
    rest = rest.slice(1).split(',');
  } else {
    const fields = line.split(',');
    if (fields.length < 3) throw new EntryError('expected file,id_user,id_video');
    rest = fields.splice(-2);
    file = fields.join(','); // commas in the name stay in the name
  }
  if (rest.length !== 2) throw new EntryError('expected file,id_user,id_video');
  return { file, id_user: parseId(rest[0], 'id_user'), id_video: parseId(rest[1], 'id_video') };
}

function parseJson(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    throw new EntryError('not valid JSON');
  }
  if (typeof value?.file !== 'string' || value.file === '') throw new EntryError('"file" must be a non-empty string');
  return { file: value.file, id_user: parseId(value.id_user, 'id_user'), id_video: parseId(value.id_video, 'id_video') };
}

// [{ line, entry } | { line, error }] for the text of a list.
function parseEntries(text) {
  const results = [];
  text.split(/\r?\n/).forEach((raw, index) => {
    const line = raw.trim();
    if (line === '' || (index === 0 && /^file,id_user,id_video$/i.test(line))) return;
    try {
      results.push({ line: index + 1, entry: line.startsWith('{') ? parseJson(line) : parseCsv(line) });
    } catch (error) {
      if (!(error instanceof EntryError)) throw error;
      results.push({ line: index + 1, error: error.message });
    }
  });
  return results;
}

module.exports = { parseEntries, parseId, EntryError, MAX_ID };
