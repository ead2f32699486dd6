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

// Whether the file ends with a trailer, from its first bytes at size - 96:
// a file without one (or too short for one) is an answer, not a failure;
// only the read can fail.
Outcome findTrailer(const OpenFile& file, bool& found) {
  std::uint8_t magic[kWeeMagicSize];
  const Outcome trailer = readTrailer(file, magic, sizeof magic, false);
  found = !trailer.failed();
  return trailer.failure == Failure::NotWee ? Outcome{} : trailer;
}

// An open for writing refused as such (a read-only file or mount), which a
// read-only look may get past; not a lock or anything after the open.
bool deniesWriting(const IoStatus& opened) {
  const int error = opened.error;
  return std::strcmp(opened.syscall, "open") == 0 && (error == EACCES || error == EPERM || error == EROFS);
}


// A start that resign wrote: scrambled, a locked header is the header
// again, magic first (a random start is one once in 16.7 million).
bool startsLocked(const std::uint8_t* start) {
  Block copy;
  std::copy(start, start + kWeeBlockSize, copy.begin());
  return hasWeeMagic(encryptDecrypt(copy.data()));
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

// How bytes 0..47 stand against those blocks.
struct StartMatch {
  bool open = true;      // byte for byte the saved start
  bool locked = true;    // byte for byte the locked header
  bool foreign = false;  // some byte is neither: somebody else's
};

StartMatch matchStart(const Block& start, const Starts& starts) {
  StartMatch match;
  for (std::size_t i = 0; i < kWeeBlockSize; ++i) {
    match.open = match.open && start[i] == starts.open[i];
    match.locked = match.locked && start[i] == starts.locked[i];
    match.foreign = match.foreign || (start[i] != starts.open[i] && start[i] != starts.locked[i]);
  }
  return match;
}

enum class Toward { Locked, Open };

// resign and unsign: bytes 0..47 of a lockable WEE become the scrambled
// header block (Locked) or the saved start (Open), after they were found
// to be the other one; see operations.h.
Outcome turnStart(OpenFile& file, Toward toward) {
  Trailer trailer;
  const Outcome found = readTrailer(file, trailer.data(), trailer.size(), true);
  if (found.failed()) return found;
  Block start;
  const IoStatus read = readAt(file, 0, start.data(), start.size());
  if (read.failed()) return failedWith(Failure::Read, read);

  const Starts starts = startsOf(trailer);
  const std::uint8_t* wanted = toward == Toward::Locked ? starts.locked : starts.open;
  const StartMatch match = matchStart(start, starts);
  if (toward == Toward::Locked ? match.locked : match.open) return closeAfterReading(file);
  // A write of the start that stopped part-way leaves some bytes of each
  // block: still this library's own, and safe to write over.
  if (match.foreign) return failedWith(Failure::Changed);

  if (toward == Toward::Locked) {
    const IoStatus flushed = flushToDisk(file);
    if (flushed.failed()) return failedWith(Failure::Write, flushed);
  }
  const IoStatus written = writeAt(file, 0, wanted, kWeeBlockSize);
  if (written.failed()) return failedWith(Failure::Write, written);
  return closeAfterWriting(file);
}

Outcome inspectFile(OpenFile& file, Inspection& found) {
  found = {};
  Trailer trailer;
  const Outcome read = readTrailer(file, trailer.data(), trailer.size(), false);
  if (read.failed() && read.failure != Failure::NotWee) return read;
  const bool wee = !read.failed();
  // Under 48 bytes there is no start to look at; a WEE always has one.
  if (file.size < static_cast<std::int64_t>(kWeeBlockSize)) return closeAfterReading(file);
  Block start;
  const IoStatus readStart = readAt(file, 0, start.data(), start.size());
  if (readStart.failed()) return failedWith(Failure::Read, readStart);

  if (!wee) {
    if (startsLocked(start.data())) found.state = WeeState::PlainLockedStart;
    return closeAfterReading(file);
  }
  found.ids = parseHeader(trailer.data() + kHeaderBlockOffset);
  const StartMatch match = matchStart(start, startsOf(trailer));
  found.state = match.open      ? WeeState::Open
                : match.foreign ? WeeState::Changed
                                : WeeState::Locked;  // the locked header, or torn between it and the saved start
  return closeAfterReading(file);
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

  // One write, made durable before we report success: once the file is
  // locked, the saved-start block is the only copy of its first 48 bytes.
  IoStatus written = writeAt(file, oldSize, trailer.data(), trailer.size());
  if (!written.failed()) written = flushToDisk(file);
  if (written.failed()) {
    // Leave the file as we found it; the write's own error is the one to report.
    Outcome failed = failedWith(Failure::Write, written);
    failed.cutBack = truncateTo(file, oldSize);
    failed.oldSize = oldSize;
    return failed;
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
      onFile(path, OpenMode::ReadWrite, writer, [&](OpenFile& file) { return appendTrailer(file, ids, appended); });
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
