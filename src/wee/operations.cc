#include "operations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wee {

namespace {

constexpr std::int64_t kTrailerSize = static_cast<std::int64_t>(kWeeTrailerSize);

Outcome failedWith(Failure failure, IoStatus io = {}) {
  Outcome outcome;
  outcome.failure = failure;
  outcome.io = io;
  return outcome;
}

// The way in for every operation: `body` runs on the open file and closes
// it; an open that fails is the call's failure.
template <typename Body>
Outcome onFile(const char* path, OpenMode mode, Writer* writer, Body body) {
  Outcome outcome;
  {
    OpenFile file;
    const IoStatus opened = openFile(path, mode, file, writer);
    outcome = opened.failed() ? failedWith(Failure::Open, opened) : body(file);
  }
  // A writer that is not to try again leaves its line at once, whatever
  // came of it (an open that failed after its turn came, say): its caller
  // may hand the outcome on long after.
  if (writer && outcome.io.later == Later::No) {
    writer->turn.leave();
    writer->backoff = {};
  }
  return outcome;
}

// A reader's close can only fail in odd ways (a network file system); it
// is reported all the same, as a read failure. Not EINTR: the descriptor is
// gone all the same, and nothing was written.
Outcome closeAfterReading(OpenFile& file) {
  const IoStatus closed = closeFile(file);
  return closed.failed() && closed.error != EINTR ? failedWith(Failure::Read, closed) : Outcome{};
}

// A writer's close may be the first to report a failed write.
Outcome closeAfterWriting(OpenFile& file) {
  const IoStatus closed = closeFile(file);
  return closed.failed() ? failedWith(Failure::Write, closed) : Outcome{};
}

// Reads the trailer's first `length` bytes into `buffer` and tells whether
// they begin with the magic. Fails with NotWee for a file too short to
// carry a trailer and, with `lockable`, TooShort for a WEE whose trailer
// reaches into bytes 0..47.
Outcome readTrailer(const OpenFile& file, std::uint8_t* buffer, std::size_t length, bool lockable) {
  if (file.size < kTrailerSize) return failedWith(Failure::NotWee);
  const IoStatus read = readAt(file, file.size - kTrailerSize, buffer, length);
  if (read.failed()) return failedWith(Failure::Read, read);
  if (!hasWeeMagic(buffer)) return failedWith(Failure::NotWee);
  if (lockable && file.size < kMinLockableSize) return failedWith(Failure::TooShort);
  return {};
}

// Whether the file ends with a trailer (`found`), from the trailer's first
// `length` bytes read into `buffer`: a file without one (or too short for
// one) is an answer, not a failure; only the read can fail.
Outcome findTrailer(const OpenFile& file, std::uint8_t* buffer, std::size_t length, bool& found) {
  const Outcome trailer = readTrailer(file, buffer, length, false);
  found = !trailer.failed();
  return trailer.failure == Failure::NotWee ? Outcome{} : trailer;
}

// The same from the magic alone.
Outcome findTrailer(const OpenFile& file, bool& found) {
  std::uint8_t magic[kWeeMagicSize];
  return findTrailer(file, magic, sizeof magic, found);
}

// An open for writing refused as such (a read-only file or mount), which a
// read-only look may get past; not a lock or anything after the open.
bool deniesWriting(const IoStatus& opened) {
  const int error = opened.error;
  return std::strcmp(opened.syscall, "open") == 0 && (error == EACCES || error == EPERM || error == EROFS);
}


// A start that resign wrote: scrambled, a locked header is the header
// again, magic first (a random start is one once in 16.7 million). Enough
// to refuse to sign; to write over a start, lockedByShape asks for more.
bool startsLocked(const std::uint8_t* start) {
  Block copy;
  std::copy(start, start + kWeeBlockSize, copy.begin());
  return hasWeeMagic(encryptDecrypt(copy.data()));
}

// How many of `start`'s first bytes are `block`'s.
std::size_t commonPrefix(const Block& start, const std::uint8_t* block) {
  std::size_t prefix = 0;
  while (prefix < kWeeBlockSize && start[prefix] == block[prefix]) ++prefix;
  return prefix;
}

// Whether `start`'s bytes `from`..47, unscrambled, are those of a header
// block of whatever ids: the magic, the ids, then zeros.
bool headerShapedFrom(const Block& start, std::size_t from) {
  Block header = start;
  encryptDecrypt(header.data());
  for (std::size_t i = from; i < kWeeBlockSize; ++i) {
    const bool fits = i < kWeeMagicSize ? header[i] == static_cast<std::uint8_t>(weeMagic[i])
                                        : i < kHeaderZerosOffset || header[i] == 0;
    if (!fits) return false;
  }
  return true;
}

// A header block scrambled, of whatever ids. No video starts that way.
bool lockedByShape(const Block& start) { return headerShapedFrom(start, 0); }

// Whether `start` is `front`'s bytes 0..k-1 then `back`'s k..47, for some k:
// a write of `front` over `back` cut short, since a write tears at most
// into a prefix of the new bytes over the old.
bool tornBetween(const Block& start, const std::uint8_t* front, const std::uint8_t* back) {
  std::size_t suffix = 0;
  while (suffix < kWeeBlockSize && start[kWeeBlockSize - 1 - suffix] == back[kWeeBlockSize - 1 - suffix]) ++suffix;
  return commonPrefix(start, front) + suffix >= kWeeBlockSize;
}

// Whether `start` is `open`'s bytes 0..k-1, for some k, then those of a
// header block scrambled, of whatever ids: an open cut short over a start
// locked by shape (the trailer's ids edited since the lock).
bool tornOverShape(const Block& start, const std::uint8_t* open) {
  return headerShapedFrom(start, commonPrefix(start, open));
}

// A WEE's two blocks as they would stand at the start, made in place from
// its trailer: the header block scrambled, the saved start unscrambled.
struct Starts {
  const std::uint8_t* locked;
  const std::uint8_t* open;
};

Starts startsOf(Trailer& trailer) {
  return {encryptDecrypt(trailer.data() + kHeaderBlockOffset), encryptDecrypt(trailer.data() + kSavedStartOffset)};
}

// How bytes 0..47 stand against those blocks (see operations.h).
struct StartMatch {
  bool open = false;         // byte for byte the saved start
  bool locked = false;       // byte for byte the locked header
  bool lockedStart = false;  // a locked start: the locked header, or one only this library writes
};

StartMatch matchStart(const Block& start, const Starts& starts) {
  StartMatch match;
  match.open = std::equal(start.begin(), start.end(), starts.open);
  match.locked = std::equal(start.begin(), start.end(), starts.locked);
  match.lockedStart = match.locked || lockedByShape(start) || tornBetween(start, starts.locked, starts.open) ||
                      tornBetween(start, starts.open, starts.locked) || tornOverShape(start, starts.open);
  return match;
}

// A WEE's state by how its bytes 0..47 stand, for inspect and view alike.
WeeState weeStateOf(const StartMatch& match) {
  return match.open ? WeeState::Open : match.lockedStart ? WeeState::Locked : WeeState::Changed;
}

// Refuses a file whose length is no longer `size`, measured right before a
// write, once the writer holds the lock: grown by another program, it may
// no longer end with the trailer; shrunk, the trailer may be gone.
Outcome unchangedLength(const OpenFile& file, std::int64_t size) {
  std::int64_t now = 0;
  const IoStatus measured = measureSize(file, now);
  if (measured.failed()) return failedWith(Failure::Write, measured);
  return failedWith(now == size ? Failure::None : now > size ? Failure::GrewUnwritten : Failure::ShrankUnwritten);
}

// What resign, unsign and repair make of bytes 0..47: the scrambled header
// block (Locked), or the saved start, once they were found to be a start
// of the library's own (Open) or whatever they are (Repaired).
enum class Toward { Locked, Open, Repaired };

// resign, unsign and repair on a file open for writing; see operations.h.
// `repaired` (Repaired only) gets what the start was and what was replaced.
Outcome turnStart(OpenFile& file, Toward toward, Repair* repaired = nullptr) {
  Trailer trailer;
  const Outcome found = readTrailer(file, trailer.data(), trailer.size(), true);
  if (found.failed()) return found;
  Block start;
  const IoStatus read = readAt(file, 0, start.data(), start.size());
  if (read.failed()) return failedWith(Failure::Read, read);

  const Starts starts = startsOf(trailer);
  const bool locking = toward == Toward::Locked;
  const bool repairing = toward == Toward::Repaired;
  const std::uint8_t* wanted = locking ? starts.locked : starts.open;
  const StartMatch match = matchStart(start, starts);
  if (repairing) {
    *repaired = {};
    repaired->state = weeStateOf(match);
  } else if (!match.open && !match.lockedStart) {
    return failedWith(Failure::Changed);
  }
  // Locking flushes first: a locked start on the disk without its trailer
  // would be lost for good. Found locked already, it flushes all the same:
  // that lock's writer may have been killed before its own flush, and a
  // lock reported is a lock kept.
  if (locking) {
    const IoStatus flushed = flushToDisk(file);
    if (flushed.failed()) return failedWith(Failure::Write, flushed);
  }
  const bool already = locking ? match.locked : match.open;
  if (already && !repairing) return closeAfterReading(file);

  if (!already) {
    const Outcome same = unchangedLength(file, file.size);
    if (same.failed()) return same;
    const IoStatus written = writeAt(file, 0, wanted, kWeeBlockSize);
    if (written.failed()) return failedWith(Failure::Write, written);
    if (repairing) {
      repaired->replaced = start;
      repaired->replacedLength = kWeeBlockSize;
    }
  }
  // A repair reports an open WEE on the disk, one it found open too.
  if (locking || repairing) {
    const IoStatus flushed = flushToDisk(file);
    if (flushed.failed()) return failedWith(Failure::Write, flushed);
  }
  return closeAfterWriting(file);
}

// sign, when a step after the append began failed: cuts the file back to
// `oldSize`, if it holds nothing past it but the `appended` bytes of ours.
// Grown by another program too, it is left as it is, theirs kept (Grew).
Outcome undoAppend(const OpenFile& file, std::int64_t oldSize, std::size_t appended, const IoStatus& why) {
  Outcome failed = failedWith(Failure::Write, why);
  if (appended == 0) return failed;
  failed.oldSize = oldSize;
  std::int64_t size = 0;
  failed.cutBack = measureSize(file, size);
  if (failed.cutBack.failed()) return failed;
  if (size > oldSize + static_cast<std::int64_t>(appended)) return failedWith(Failure::Grew);
  failed.cutBack = truncateTo(file, oldSize);
  return failed;
}

// What inspect and view read alike, and the state it makes: the trailer
// (when the file ends with one) and bytes 0..47, fewer for a file that
// short (a WEE always has 48).
struct Look {
  Trailer trailer;  // once looked at, its saved start unscrambled in place
  bool wee = false;
  WeeHeader ids;  // a WEE's
  Block start{};
  std::size_t startLength = 0;  // bytes of `start` read
  WeeState state = WeeState::Plain;
};

// `shortStart`: read a start under 48 bytes too (view gives it; inspect
// has nothing to judge there).
Outcome lookAt(OpenFile& file, Look& look, bool shortStart) {
  const Outcome read = findTrailer(file, look.trailer.data(), look.trailer.size(), look.wee);
  if (read.failed()) return read;
  look.startLength = static_cast<std::size_t>(std::min<std::int64_t>(file.size, kWeeBlockSize));
  if (look.startLength < kWeeBlockSize && !shortStart) {
    look.startLength = 0;
    return {};
  }
  const IoStatus readStart = readAt(file, 0, look.start.data(), look.startLength);
  if (readStart.failed()) return failedWith(Failure::Read, readStart);
  if (!look.wee) {
    if (look.startLength == kWeeBlockSize && startsLocked(look.start.data())) look.state = WeeState::PlainLockedStart;
    return {};
  }
  look.ids = parseHeader(look.trailer.data() + kHeaderBlockOffset);
  look.state = weeStateOf(matchStart(look.start, startsOf(look.trailer)));
  return {};
}

Outcome inspectFile(OpenFile& file, Inspection& found) {
  found = {};
  Look look;
  const Outcome looked = lookAt(file, look, false);
  if (looked.failed()) return looked;
  found.state = look.state;
  found.ids = look.ids;
  return closeAfterReading(file);
}

// view on a file open for reading under the shared lock; see operations.h.
Outcome viewFile(OpenFile& file, View& found) {
  found = {};
  Look look;
  const Outcome looked = lookAt(file, look, true);
  if (looked.failed()) return looked;
  if (look.state == WeeState::PlainLockedStart) return failedWith(Failure::Locked);
  if (look.state == WeeState::Changed) return failedWith(Failure::Changed);
  found.state = look.state;
  found.ids = look.ids;
  found.size = look.wee ? file.size - kTrailerSize : file.size;
  found.startLength = static_cast<std::size_t>(std::min<std::int64_t>(found.size, kWeeBlockSize));
  // Locked, or torn between the two blocks: the saved start is the true one either way.
  const std::uint8_t* start = look.wee ? look.trailer.data() + kSavedStartOffset : look.start.data();
  std::copy(start, start + found.startLength, found.start.begin());
  return closeAfterReading(file);
}

// A power loss keeps or loses each 512-byte sector of a write whole.
constexpr std::int64_t kSectorSize = 512;

// Whether a trailer appended to a file `size` bytes long lies within one sector.
bool withinOneSector(std::int64_t size) { return size % kSectorSize + kTrailerSize <= kSectorSize; }

Outcome failedAt(Failure failure, std::int64_t at) {
  Outcome outcome = failedWith(failure);
  outcome.at = at;
  return outcome;
}

// Cuts a file that another program cut meanwhile back to `length`, its end
// before sign's write lengthened it, and flushes that: a lost cut would
// bring back bytes of sign's past that program's end.
Outcome cutBackTo(const OpenFile& file, std::int64_t length, Failure done) {
  IoStatus cut = truncateTo(file, length);
  if (!cut.failed()) cut = flushToDisk(file);
  if (!cut.failed()) return failedAt(done, length);
  Outcome failed = failedWith(Failure::Write, cut);
  failed.cutBack = cut;
  failed.oldSize = length;
  return failed;
}

// sign, its append flushed, the file found `size` bytes long rather than
// its old length plus `trailer` (as appended): another program grew it or
// cut it meanwhile. See operations.h for what each case leaves.
Outcome afterEndMoved(OpenFile& file, const Trailer& trailer, std::int64_t oldSize, std::int64_t size, bool oneStep,
                      bool& appended) {
  const bool grew = size > oldSize + kTrailerSize;
  const Failure moved = grew ? Failure::Grew : Failure::Shrank;
  Trailer last;
  if (size < kTrailerSize) return failedWith(moved);
  const IoStatus read = readAt(file, size - kTrailerSize, last.data(), last.size());
  if (read.failed()) return failedWith(Failure::Read, read);
  if (last != trailer) return failedWith(moved);
  if (!grew) return cutBackTo(file, size - kTrailerSize, Failure::ShrankCutBack);
  if (!oneStep) return failedWith(Failure::Grew);
  // The other program's bytes, then our trailer, magic and all, flushed: a
  // WEE. (Landing past their bytes, the trailer may have crossed a sector:
  // a power loss during that flush could have torn it, which two steps
  // would not; no length measured before the append can tell.)
  appended = true;
  closeFile(file);
  return {};
}

// sign's second step: the magic, into the trailer at `oldSize` that the
// file was just found to end with.
Outcome writeMagic(const OpenFile& file, std::int64_t oldSize, const Block& header) {
  const std::int64_t signedSize = oldSize + kTrailerSize;
  const std::int64_t magicAt = oldSize + static_cast<std::int64_t>(kHeaderBlockOffset);
  IoStatus written = writeAt(file, magicAt, header.data(), kWeeMagicSize);
  if (!written.failed()) written = flushToDisk(file);
  std::int64_t size = 0;
  if (!written.failed()) written = measureSize(file, size);
  if (written.failed()) return undoAppend(file, oldSize, kWeeTrailerSize, written);
  if (size == signedSize) return {};
  // Grown in the moment between that check and the magic, the trailer no
  // longer ends the file and marks nothing: a failure, not a WEE. The magic
  // is left where it is; the bytes after it may be another program's.
  if (size > signedSize) return failedWith(Failure::Grew);
  // Cut in that moment, to below the magic's end: the cut took the magic.
  const std::int64_t magicEnd = magicAt + static_cast<std::int64_t>(kWeeMagicSize);
  if (size < magicEnd) return failedWith(Failure::Shrank);
  // The magic followed by bytes that may be the other program's, which a
  // cut would lose.
  if (size > magicEnd) return failedAt(Failure::ShrankUnderMagic, magicAt);
  // The magic ends the file: cut to below it first, the write lengthened it
  // again, with zeros from that program's end on. Where the file system
  // left them unwritten, they go too; else only the magic does.
  std::int64_t gap = magicAt;
  const IoStatus found = unwrittenBefore(file, magicAt, gap);
  if (found.failed()) gap = magicAt;
  return cutBackTo(file, gap, Failure::ShrankGap);
}

// sign on a file open for writing; see operations.h.
Outcome appendTrailer(OpenFile& file, const WeeHeader& ids, bool& appended) {
  // A trailer on a file this short would be overwritten by the next lock.
  if (file.size < kMinSignableSize) return failedWith(Failure::TooShort);

  const std::int64_t oldSize = file.size;
  bool wee = false;
  const Outcome found = findTrailer(file, wee);
  if (found.failed()) return found;
  if (wee) {
    appended = false;
    return closeAfterReading(file);
  }

  Trailer trailer;
  const Block header = renderHeader(ids);
  std::copy(header.begin(), header.end(), trailer.begin() + kHeaderBlockOffset);
  std::uint8_t* savedStart = trailer.data() + kSavedStartOffset;
  const IoStatus read = readAt(file, 0, savedStart, kWeeBlockSize);
  if (read.failed()) return failedWith(Failure::Read, read);
  if (startsLocked(savedStart)) return failedWith(Failure::Locked);
  encryptDecrypt(savedStart);

  // See operations.h: within one sector, the whole trailer in one append;
  // across a boundary, its magic as zeros first, the magic once the file is
  // found to end with it.
  const bool oneStep = withinOneSector(oldSize);
  if (!oneStep) std::fill(trailer.begin() + kHeaderBlockOffset, trailer.begin() + kHeaderBlockOffset + kWeeMagicSize, 0);
  std::size_t appendedBytes = 0;
  IoStatus written = appendAtEnd(file, trailer.data(), trailer.size(), appendedBytes);
  if (!written.failed()) written = flushToDisk(file);
  std::int64_t size = 0;
  if (!written.failed()) written = measureSize(file, size);
  if (written.failed()) return undoAppend(file, oldSize, appendedBytes, written);
  if (size != oldSize + kTrailerSize) return afterEndMoved(file, trailer, oldSize, size, oneStep, appended);
  if (!oneStep) {
    const Outcome magic = writeMagic(file, oldSize, header);
    if (magic.failed()) return magic;
  }
  appended = true;
  // The trailer is on stable storage: a failing close cannot undo that.
  closeFile(file);
  return {};
}

}  // namespace

Outcome isWee(const char* path, bool& answer) {
  return onFile(path, OpenMode::Read, nullptr, [&](OpenFile& file) {
    const Outcome found = findTrailer(file, answer);
    return found.failed() ? found : closeAfterReading(file);
  });
}

Outcome getIds(const char* path, WeeHeader& ids) {
  return onFile(path, OpenMode::Read, nullptr, [&](OpenFile& file) {
    if (file.size < kTrailerSize) return failedWith(Failure::NotWee);
    Block header;
    const IoStatus read = readAt(file, file.size - kTrailerSize, header.data(), header.size());
    if (read.failed()) return failedWith(Failure::Read, read);
    ids = parseHeader(header.data());
    return closeAfterReading(file);
  });
}

Outcome inspect(const char* path, Inspection& found) {
  return onFile(path, OpenMode::Read, nullptr, [&](OpenFile& file) { return inspectFile(file, found); });
}

Outcome sign(const char* path, const WeeHeader& ids, bool& appended, Writer* writer) {
  const Outcome outcome =
      onFile(path, OpenMode::Append, writer, [&](OpenFile& file) { return appendTrailer(file, ids, appended); });
  // Looked at read-only: a WEE is answered; anything else, the open's own failure.
  if (outcome.failure != Failure::Open || !deniesWriting(outcome.io)) return outcome;
  bool wee = false;
  if (isWee(path, wee).failed() || !wee) return outcome;
  appended = false;
  return {};
}

Outcome resign(const char* path, Writer* writer) {
  return onFile(path, OpenMode::ReadWrite, writer, [](OpenFile& file) { return turnStart(file, Toward::Locked); });
}

Outcome unsign(const char* path, Writer* writer) {
  return onFile(path, OpenMode::ReadWrite, writer, [](OpenFile& file) { return turnStart(file, Toward::Open); });
}

Outcome repair(const char* path, Repair& found, Writer* writer) {
  return onFile(path, OpenMode::ReadWrite, writer, [&](OpenFile& file) { return turnStart(file, Toward::Repaired, &found); });
}

Outcome view(const char* path, View& found, Writer* waiter) {
  return onFile(path, OpenMode::ReadShared, waiter, [&](OpenFile& file) { return viewFile(file, found); });
}

const char* stateName(WeeState state) {
  switch (state) {
    case WeeState::Plain: return "plain";
    case WeeState::PlainLockedStart: return "plain-locked-start";
    case WeeState::Open: return "open";
    case WeeState::Locked: return "locked";
    case WeeState::Changed: return "changed";
  }
  return "plain";
}

const Operation* operationNamed(const char* name) {
  for (const Operation& op : kOperations) {
    if (std::strcmp(op.name, name) == 0) return &op;
  }
  return nullptr;
}

}  // namespace wee
