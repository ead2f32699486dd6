'use strict';
// stdout and stderr, and the progress line at the bottom of a terminal.
//
// Both are written with writeSync: a failed write is known at once. Lines
// are gathered and written once a turn of the event loop (or every
// 64 KiB); the status line (progress), when there is one, is drawn again
// below them, so it stays at the bottom while they scroll. A stdout that
// cannot be written ends the run (`onError`); a stderr that cannot be
// written is given up (`stderrError`) and the run goes on, its results
// still on stdout.

const fs = require('node:fs');

// node:tty loads node:net, a few milliseconds a run: loaded only when asked.
const isatty = (fd) => require('node:tty').isatty(fd);

const SLEEP = new Int32Array(new SharedArrayBuffer(4)); // for Atomics.wait, a sleep without the loop
const ERASE = '\r\x1b[K';

class Output {
  constructor() {
    this.pending = [];
    this.size = 0;
    this.scheduled = false;
    this.error = null; // stdout's
    this.stderrError = null;
    this.onError = () => {};
    this.status = null;
    this.statusDrawn = false;
  }

  // Whether stdout and stderr are terminals, asked when first needed.
  get terminal() {
    const terminal = [false, isatty(1), isatty(2)];
    Object.defineProperty(this, 'terminal', { value: terminal, writable: true });
    return terminal;
  }

  write(fd, text) {
    if (this.error || (fd === 2 && this.stderrError)) return;
    const last = this.pending[this.pending.length - 1];
    if (last?.fd === fd) last.text += text;
    else this.pending.push({ fd, text });
    this.size += text.length;
    if (this.size >= 65536) this.flush();
    else if (!this.scheduled) {
      this.scheduled = true;
      setImmediate(() => this.flush());
    }
  }

  flush() {
    this.scheduled = false;
    const pending = this.pending;
    this.pending = [];
    this.size = 0;
    for (const { fd, text } of pending) {
      if (this.error) return;
      if (this.statusDrawn && this.terminal[fd]) this.guard(2, () => this.eraseStatus());
      this.guard(fd, () => this.writeAll(fd, text));
    }
    if (this.status && (pending.length || !this.statusDrawn)) this.guard(2, () => this.drawStatus());
  }

  // Runs a write to `fd`, taking its failure as that descriptor's.
  guard(fd, write) {
    if (this.error || (fd === 2 && this.stderrError)) return;
    try {
      write();
    } catch (error) {
      this.failed(fd, error);
    }
  }

  failed(fd, error) {
    if (fd === 2) {
      this.stderrError ??= error;
      this.statusDrawn = false;
      return;
    }
    if (this.error) return;
    this.error = error;
    this.onError(error);
  }

  // Over the old status line, or after the results just written (the
  // cursor is then at the start of a line); cut to the terminal's width
  // less one column, as a full line would wrap and leave itself behind.
  drawStatus() {
    const columns = process.stderr.columns;
    const text = this.status();
    this.writeAll(2, `${this.statusDrawn ? ERASE : ''}${columns > 1 ? text.slice(0, columns - 1) : text}`);
    this.statusDrawn = true;
  }

  eraseStatus() {
    this.writeAll(2, ERASE);
    this.statusDrawn = false;
  }

  // Each write as one system call where it can; a descriptor left
  // non-blocking by another program is waited on.
  writeAll(fd, text) {
    if (process.platform === 'win32' && this.terminal[fd]) {
      // The console takes UTF-16, which the stream writes; POSIX streams are
      // left alone, as opening one may make the descriptor non-blocking.
      const stream = fd === 1 ? process.stdout : process.stderr;
      if (!stream.listenerCount('error')) stream.on('error', (error) => this.failed(fd, error));
      stream.write(text);
      return;
    }
    const bytes = typeof text === 'string' ? Buffer.from(text) : text;
    for (let offset = 0; offset < bytes.length; ) {
      try {
        offset += fs.writeSync(fd, bytes, offset);
      } catch (error) {
        if (error.code !== 'EAGAIN') throw error;
        Atomics.wait(SLEEP, 0, 0, 5);
      }
    }
  }

  // Bytes, not lines: whatever lines are pending go first, then `bytes` at
  // once. A failure is the descriptor's, as for lines.
  writeBytes(fd, bytes) {
    this.flush();
    this.guard(fd, () => this.writeAll(fd, bytes));
  }

  // The status line, `text()`, redrawn every `interval` ms until stopStatus().
  startStatus(text, interval) {
    this.status = text;
    this.flush();
    this.timer = setInterval(() => this.guard(2, () => this.drawStatus()), interval);
    this.timer.unref();
  }

  stopStatus() {
    clearInterval(this.timer);
    this.flush();
    this.status = null;
    if (this.statusDrawn) this.guard(2, () => this.eraseStatus());
  }
}

const output = new Output();

// A live line on stderr, only when stderr is a terminal and the results
// are for people: once more than 100 files are found, or after a second.
class Progress {
  constructor(enabled) {
    this.enabled = enabled;
    this.found = 0;
    this.done = 0;
    this.complete = false; // all found
    this.share = null; // the part of the work read so far, when known before it is all found
    this.start = Date.now();
    if (enabled) this.timer = setTimeout(() => this.show(), 1000).unref();
  }

  foundOne() {
    if (++this.found === 101 && this.enabled) this.show();
  }

  show() {
    if (this.shown) return;
    this.shown = true;
    clearTimeout(this.timer);
    output.startStatus(() => this.text(), 100);
  }

  text() {
    const seconds = (Date.now() - this.start) / 1000;
    const rate = seconds > 0 ? this.done / seconds : 0;
    const share = this.complete ? (this.found ? this.done / this.found : 1) : this.share?.();
    const left = share > 0 ? Math.ceil((seconds * (1 - share)) / share) : '?';
    return `${this.done}/${this.found}${this.complete ? '' : '+'} files, ${Math.round(rate)} files/s, ${left}s left`;
  }

  stop() {
    clearTimeout(this.timer);
    if (this.shown) output.stopStatus();
  }
}

module.exports = { output, Progress, isatty };
