'use strict';
// A command's run: its items worked on many at once, each result reported
// in order, a summary at the end; stopped by SIGINT, SIGTERM, a defect or
// a stdout that cannot be written, the files in flight finished first;
// and the exit status.

const fs = require('node:fs');
const { output, Progress } = require('./output');
const { show, escapeJson } = require('./escape');
const { WORDS, FOLDER_WORDS, tally, describeError } = require('./words');

// How far results may run ahead of the oldest one not yet reported (a file
// waiting for a lock, say): it bounds memory.
const LOOKAHEAD = 1024;
// With fewer failures, the summary repeats them.
const REPEATED_FAILURES = 20;
// For a command that takes many files in one call: the most in one chunk,
// and the chunks in flight (one settles while the others keep the pool busy).
const CHUNK = 1024;
const CHUNKS_IN_FLIGHT = 4;

// Each result, reported in order (--ndjson: as each comes), and counted;
// the summary at the end.
class Report {
  constructor(outcomes, options) {
    this.mode = options.json ? 'json' : options.ndjson ? 'ndjson' : 'human';
    this.verbose = options.verbose === true;
    this.quiet = options.quiet === true;
    this.outcomes = outcomes;
    this.counts = Object.fromEntries(outcomes.map((outcome) => [outcome, 0]));
    this.failedBy = new Map(); // code: count, in the order first met
    this.failed = 0;
    this.waiting = new Map();
    this.next = 0; // results reported
    this.written = 0; // JSON objects written
    this.failures = [];
    this.progress = new Progress(this.mode === 'human' && !this.quiet && output.terminal[2]);
  }

  // A success: { outcome, object, line }.
  ok(index, result) {
    this.settle(index, [this.succeeded(result)]);
  }

  succeeded(result) {
    result.object.ok = true; // the call's own object
    return result;
  }

  // `label` names what failed in a human line, shown as a terminal may;
  // `object` is its JSON.
  fail(index, described, error) {
    this.settle(index, [this.failure(described, error)]);
  }

  failure({ label, object }, error) {
    const described = describeError(error, this.verbose, object.folder !== undefined ? FOLDER_WORDS : WORDS);
    return {
      code: described.code,
      object: { ...object, ...error.fields, ok: false, error: described },
      failure: `${label}: ${show(described.message)} (${show(described.code)})${described.detail ? `: ${show(described.detail)}` : ''}`,
    };
  }

  // The results of items `index` on, in order, reported together
  // (--ndjson: as they come).
  settle(index, results) {
    this.progress.done += results.length;
    if (this.mode === 'ndjson') {
      this.reportMany(results);
      return;
    }
    this.waiting.set(index, results);
    for (let next; (next = this.waiting.get(this.next)); ) {
      this.waiting.delete(this.next);
      this.reportMany(next);
    }
  }

  // Counts a result; answers whether it is shown.
  count({ outcome, code, failure }) {
    this.next++;
    if (failure) {
      this.failed++;
      this.failedBy.set(code, (this.failedBy.get(code) ?? 0) + 1);
    } else this.counts[outcome]++;
    return !this.quiet || Boolean(failure);
  }

  // A chunk's JSON made as one text, escaped in one pass and written at once.
  reportMany(results) {
    if (this.mode === 'human') {
      for (const result of results) this.report(result);
      return;
    }
    const shown = [];
    for (const result of results) if (this.count(result)) shown.push(result.object);
    if (shown.length === 0) return;
    let json;
    if (this.mode === 'ndjson') {
      json = '';
      for (const object of shown) json += `${JSON.stringify(object)}\n`;
    } else {
      // The array's own text less its brackets: the objects, comma-separated.
      json = `${this.written === 0 ? '[' : ','}${JSON.stringify(shown).slice(1, -1)}`;
      this.written += shown.length;
    }
    output.write(1, escapeJson(json));
  }

  // A result for people.
  report(result) {
    const { line, failure } = result;
    if (!this.count(result)) return;
    if (failure) {
      const text = `${failure}\n`;
      if (this.failures.length < REPEATED_FAILURES) this.failures.push(text);
      output.write(2, text);
    } else output.write(1, `${show(line)}\n`);
  }

  // Closes the JSON array, then the summary: counts by outcome, the
  // failures by code, and the failures again when there were few (they
  // may have scrolled away). `noneFound` is the words for a run without
  // a file. Answers the exit status.
  finish(stoppedBy, noneFound) {
    this.progress.stop();
    if (this.mode === 'json') output.write(1, `${this.written === 0 ? '[' : ''}]\n`);
    const total = this.next;
    const { failed } = this;
    const stopped = stoppedBy ? `stopped by ${stoppedBy} after ${total === 1 ? '1 file' : `${total} files`}` : '';
    if (total === 0 && !stoppedBy) {
      output.write(2, `signer: ${noneFound}\n`);
    } else if (this.quiet) {
      if (stopped) output.write(2, `signer: ${stopped}\n`);
    } else if (total > 1 || stoppedBy) {
      const counts = this.outcomes.filter((outcome) => this.counts[outcome]).map((outcome) => `${this.counts[outcome]} ${outcome}`);
      if (failed) {
        // The most common first; ties in the order met.
        const codes = [...this.failedBy].sort((a, b) => b[1] - a[1]).map(([code, count]) => tally(code, count));
        counts.push(`${failed} failed (${codes.join(', ')})`);
      }
      output.write(2, `signer: ${[stopped, counts.join(', ')].filter(Boolean).join(': ')}\n`);
      if (this.mode === 'human' && failed > 0 && failed < total) {
        if (failed < REPEATED_FAILURES) output.write(2, this.failures.join(''));
        else output.write(2, `signer: the ${failed} failures are too many to repeat here: --json gives every result\n`);
      }
    }
    output.flush();
    return failed || total === 0 ? 1 : 0;
  }
}

// Works on the items a producer finds (files, list entries), `jobs` at a
// time, giving each item its index in order; the producer waits when it is
// `ahead` items ahead. With `workMany`, the items go in chunks: a whole
// chunk once one is found, what there is once the producer has ended or
// waits. stop() starts nothing more: the files in flight finish and are
// reported, and `finished` resolves.
class Runner {
  constructor({ jobs, ahead, report, work, workMany, describe }) {
    Object.assign(this, { jobs, ahead, report, work, workMany, describe });
    this.queue = [];
    this.head = 0;
    this.inFlight = 0;
    this.chunksInFlight = 0;
    this.partialLater = false;
    this.started = 0;
    this.ended = false;
    this.stopped = false;
    this.onStop = () => {};
    this.finished = new Promise((resolve) => (this.resolve = resolve));
  }

  // The producer's call for each item: true to go on, false to stop, or a
  // promise of either when it should wait.
  found(item) {
    if (this.stopped) return false;
    this.queue.push(item);
    this.report.progress.foundOne();
    this.pump();
    if (this.queue.length - this.head < this.ahead) return !this.stopped;
    return new Promise((resolve) => (this.room = resolve));
  }

  end(error) {
    this.ended = true;
    this.report.progress.complete = true;
    if (error && !this.stopped) this.error = error;
    this.pump();
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.queue = [];
    this.head = 0;
    this.onStop();
    this.pump();
  }

  // `partial`: a chunk may be cut short, the producer waiting.
  pump(partial = false) {
    if (this.workMany) this.pumpChunks(partial);
    else while (!this.stopped && this.inFlight < this.jobs && this.head < this.queue.length && this.started - this.report.next < LOOKAHEAD) {
      const item = this.queue[this.head++];
      this.run(item, this.started++);
    }
    if (this.head > 4096 && this.head * 2 > this.queue.length) {
      this.queue = this.queue.slice(this.head);
      this.head = 0;
    }
    if (this.room && (this.stopped || this.queue.length - this.head < this.ahead)) {
      const room = this.room;
      this.room = null;
      room(!this.stopped);
    }
    if (this.inFlight === 0 && (this.stopped || (this.ended && this.head === this.queue.length))) this.resolve();
  }

  pumpChunks(partial) {
    while (!this.stopped && this.chunksInFlight < CHUNKS_IN_FLIGHT && this.head < this.queue.length) {
      if (this.queue.length - this.head < CHUNK && !this.ended && !partial) break;
      const items = this.queue.slice(this.head, this.head + CHUNK);
      this.head += items.length;
      this.runMany(items, this.started);
      this.started += items.length;
    }
    // What is found short of a chunk goes once the producer waits (on a
    // folder's read, say): after the turn of the loop it gave up.
    if (!this.stopped && !this.partialLater && this.chunksInFlight < CHUNKS_IN_FLIGHT && this.head < this.queue.length) {
      this.partialLater = true;
      setImmediate(() => {
        this.partialLater = false;
        this.pump(true);
      });
    }
  }

  // Every item of a chunk gets one result, whatever the chunk's work does.
  runMany(items, index) {
    this.chunksInFlight++;
    this.inFlight += items.length;
    new Promise((resolve) => resolve(this.workMany(items)))
      .then(
        (settled) => settled.map((one, k) => ('error' in one ? this.report.failure(this.describe(items[k]), one.error) : this.report.succeeded(one))),
        (error) => items.map((item) => this.report.failure(this.describe(item), error)),
      )
      .then((results) => this.report.settle(index, results))
      .finally(() => {
        this.chunksInFlight--;
        this.inFlight -= items.length;
        this.pump();
      });
  }

  // Every item gets one result, whatever its work does.
  run(item, index) {
    let result;
    try {
      result = this.work(item);
    } catch (error) {
      this.report.fail(index, this.describe(item), error);
      return;
    }
    this.inFlight++;
    Promise.resolve(result)
      .then(
        (value) => this.report.ok(index, value),
        (error) => this.report.fail(index, this.describe(item), error),
      )
      .finally(() => {
        this.inFlight--;
        this.pump();
      });
  }
}

// The run's end: stopped by a signal, a defect, or output that cannot be written.
const stop = { by: null, runner: null, defect: false };
function stopRun(cause) {
  stop.by ??= cause;
  stop.runner?.stop();
}
output.onError = () => stopRun('output');
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => stopRun(signal));

// Runs `call(target)` on each item of `source`, or `callMany(targets)` on
// chunks of them; answers the exit status.
async function run({ outcomes, source, call, callMany, options }) {
  const report = new Report([...outcomes], options);
  const withLine = (item, result) => (source.line ? { ...result, object: { ...result.object, line: source.line(item) } } : result);
  const work = (item) => {
    return call(source.target(item)).then(
      (result) => withLine(item, result),
      (error) => Promise.reject(source.failure(item, error)),
    );
  };
  // Each item's result ({ outcome, object, line }), or { error }: its
  // target's own failure, or its entry of the call's answer.
  const workMany = async (items) => {
    const settled = new Array(items.length);
    const targets = [];
    const at = [];
    items.forEach((item, k) => {
      try {
        targets.push(source.target(item));
        at.push(k);
      } catch (error) {
        settled[k] = { error };
      }
    });
    const answers = targets.length ? await callMany(targets) : [];
    answers.forEach((answer, j) => {
      const k = at[j];
      settled[k] = answer instanceof Error ? { error: source.failure(items[k], answer) } : withLine(items[k], answer);
    });
    return settled;
  };
  const runner = new Runner({
    jobs: options.jobs,
    ahead: source.ahead,
    report,
    work,
    workMany: callMany && workMany,
    describe: (item) => source.describe(item),
  });
  if (source.stop) runner.onStop = source.stop;
  if (source.share) report.progress.share = source.share;
  stop.runner = runner;
  if (stop.by) runner.stop();
  source.produce((item) => runner.found(item)).then(
    () => runner.end(),
    (error) => runner.end(error),
  );
  await runner.finished;
  if (report.next !== runner.started) throw new Error(`${runner.started - report.next} files were left without a result`);
  // A list that could not be read to its end: what was done is still reported.
  if (runner.error?.words) output.write(2, `signer: ${runner.error.words}\n`);
  else if (runner.error) throw runner.error;
  const status = report.finish(['SIGINT', 'SIGTERM'].includes(stop.by) ? stop.by : null, source.noneFound());
  return runner.error ? 1 : status;
}

// Whatever happens, one line at most, never a stack trace. A stdout that
// could not be written ends the run as SIGPIPE would: nothing more, 141 for
// a closed pipe, any other error told on stderr. A stderr that could not
// be written makes the status 1.
function exit(status, message) {
  output.flush();
  if (output.error) {
    const { code } = output.error;
    if (code !== 'EPIPE') {
      try {
        fs.writeSync(2, `signer: cannot write the output: ${WORDS[code] ?? show(output.error.message)} (${code})\n`);
      } catch {}
    }
    process.exitCode = code === 'EPIPE' ? 141 : 1;
    return;
  }
  if (message) {
    output.write(2, `${message}\n`);
    output.flush();
  }
  const signalled = stop.by === 'SIGINT' ? 130 : stop.by === 'SIGTERM' ? 143 : status;
  process.exitCode = stop.defect ? 1 : signalled || (output.stderrError ? 1 : 0);
}

const unexpected = (error) => `signer: unexpected error, please report it: ${show(String(error?.message ?? error))}`;

// A defect met outside the run's promises: one line, and the run stops as
// for a signal, its files in flight finished.
function defect(error) {
  try {
    fs.writeSync(2, `${unexpected(error)}\n`);
  } catch {}
  stop.defect = true;
  stopRun('defect');
}

module.exports = { run, exit, defect, unexpected };
