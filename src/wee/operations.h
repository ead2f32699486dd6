// The operations at file level. Each opens the file once, reads and
// writes only the blocks the format names (never anything in proportion to
// the file's size), closes it, and returns what happened; the caller turns
// that into a result or a message.
#pragma once

#include "file.h"
#include "trailer.h"

namespace wee {

enum class Failure {
  None,
  Open,      // the open or the measuring failed; io says why
  Read,      // a read (or a reader's close) failed; io says why
  Write,     // a write, flush, truncate or a writer's close failed
  NotWee,    // no trailer at size - 96 (or shorter than a trailer)
  TooShort,  // too short to sign, or a WEE whose trailer overlaps bytes 0..47
  Locked,    // sign: no trailer, but bytes 0..47 are a locked header
  Changed,   // resign, unsign: bytes 0..47 are not the library's own (see below); any: the file shrank meanwhile
  Grew,      // sign, resign, unsign: another program grew the file while the call held it; nothing more written
};

struct Outcome {
  Failure failure = Failure::None;
  IoStatus io;  // set for Open, Read and Write
  // sign, when its append failed and cutting the file back failed too: why,
  // and the length the file should have had (it now holds part of a trailer).
  IoStatus cutBack;
  std::int64_t oldSize = 0;
  bool failed() const { return failure != Failure::None; }
};

// answer: whether the file ends with a trailer. A file shorter than a
// trailer is not a WEE.
Outcome isWee(const char* path, bool& answer);

// The identifiers of the header block at size - 96, whether or not the file
// carries the magic; NotWee only for a file shorter than a trailer.
Outcome getIds(const char* path, WeeHeader& ids);

// What a file's last 96 bytes and first 48 make of it, as inspect finds it.
enum class WeeState {
  Plain,             // no trailer at size - 96
  PlainLockedStart,  // no trailer, but bytes 0..47 are a locked header: sign refuses it (Locked)
  Open,              // a WEE whose bytes 0..47 are its saved start
  // A WEE whose bytes 0..47 are a locked start (see below): not the file's
  // own start, and unsign puts that back.
  Locked,
  // A WEE whose bytes 0..47 are neither (another program rewrote them, or
  // the magic is there by chance): resign and unsign refuse it (Changed).
  Changed,
};

struct Inspection {
  WeeState state = WeeState::Plain;
  WeeHeader ids;  // a WEE's (Open, Locked, Changed); zero otherwise
};

// The file's state and a WEE's ids in one open: the trailer and bytes
// 0..47 read, fewer where the file is too short to hold them. A WEE under
// 144 bytes, whose header block reaches into bytes 0..47, is judged the
// same way (resign and unsign refuse it all the same, TooShort). Fails
// only to open or read, as isWee does.
Outcome inspect(const char* path, Inspection& found);

// Appends the trailer for `ids` to a file that has none; never creates a
// file. appended: false when the file already was a WEE and was left alone,
// which needs no write access: a WEE that cannot be opened for writing (a
// read-only file or mount) is looked at read-only. Refuses (Locked) a file
// without a trailer whose bytes 0..47 are a locked header: a locked WEE
// appended to, whose real start would be lost.
//
// The trailer goes on in two flushed steps: first whole but with its magic
// as zeros, then the magic. Until the magic is on the disk the file is
// plain, so a crash leaves either no trailer (at worst a tail of junk, past
// which a new sign appends) or a whole one; never a magic before a torn
// saved start. The append lands at the end whatever the end is then, and
// the magic is written only once the file is found to end with our
// trailer: grown by another program meanwhile, the call fails (Grew) and
// writes nothing more, our bytes without their magic left among theirs.
// All or nothing otherwise: when a step fails, the file is cut back to its
// old length if it holds nothing past that but our bytes (or cutBack says
// why not).
//
// sign, resign and unsign hold the writers' lock (file.h) from before they
// read until they have closed the file, so they take turns on one file;
// `wait` says how they wait for it.
Outcome sign(const char* path, const WeeHeader& ids, bool& appended, LockWait wait = LockWait::Patient);

// resign and unsign read bytes 0..47 before they write them. Already what
// the call would write: nothing is written. Otherwise they write only over
// bytes 0..47 that are the saved start or a locked start, which is one of:
// - a header block scrambled: the magic, any ids, zeros (the trailer's
//   own, or one of other ids, whose trailer ids were edited since);
// - a write of one block over the other cut short, as writes tear: the
//   locked header's bytes 0..k-1 then the saved start's k..47, or the
//   saved start's then the locked header's.
// Anything else is Changed, and nothing is written: the saved start no
// longer is the file's start (another program rewrote it), and writing
// either block would lose bytes. Right before the write they measure the
// file again and refuse one grown meanwhile (Grew), which no longer ends
// with the trailer they read.

// Locks a WEE: writes its scrambled header block over bytes 0..47, once
// the file (its trailer above all) is on stable storage: a locked start
// without its trailer on the disk would be lost for good. Flushed again
// after, so that a lock reported is a lock kept.
Outcome resign(const char* path, LockWait wait = LockWait::Patient);

// Opens a WEE: writes its unscrambled saved-start block over bytes 0..47.
Outcome unsign(const char* path, LockWait wait = LockWait::Patient);

}  // namespace wee
