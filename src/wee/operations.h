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
  Changed,   // resign, unsign: bytes 0..47 are neither the saved start nor the locked header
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
  // A WEE whose bytes 0..47 are its scrambled header block, or some bytes of
  // each block (a lock or an open whose write stopped part-way): not the
  // file's own start either way, and unsign puts that back.
  Locked,
  // A WEE whose bytes 0..47 are neither block (another program rewrote
  // them, a crash tore the trailer, or the magic is there by chance):
  // resign and unsign refuse it (Changed).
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
// appended to, whose real start would be lost. All or nothing: when the
// append or its flush fails, the file is cut back to its old length (or
// cutBack says why not).
//
// sign, resign and unsign hold the writers' lock (file.h) from before they
// read until they have closed the file, so they take turns on one file;
// `wait` says how they wait for it.
Outcome sign(const char* path, const WeeHeader& ids, bool& appended, LockWait wait = LockWait::Patient);

// resign and unsign read bytes 0..47 before they write them. Already what
// the call would write: nothing is written. Neither the saved start (open)
// nor the scrambled header block (locked), byte for byte (a start whose
// write stopped part-way is some of each): Changed, and nothing is written,
// since the saved start no longer is the file's start (another program
// rewrote it, or a crash tore the trailer) and writing either block would
// lose bytes.

// Locks a WEE: writes its scrambled header block over bytes 0..47, once
// the file (its trailer above all) is on stable storage: a locked start
// without its trailer on the disk would be lost for good.
Outcome resign(const char* path, LockWait wait = LockWait::Patient);

// Opens a WEE: writes its unscrambled saved-start block over bytes 0..47.
Outcome unsign(const char* path, LockWait wait = LockWait::Patient);

}  // namespace wee

namespace wee {

// What a reader of the original video needs of a file, as view finds it.
struct View {
  WeeState state = WeeState::Plain;  // Plain, Open or Locked: view refuses the others
  WeeHeader ids;                     // a WEE's; zero for a plain file
  std::int64_t size = 0;             // the original's length: a WEE's less its trailer
  Block start{};                     // the original's first startLength bytes
  std::size_t startLength = 0;       // min(48, size)
};

// The original video of a file, from one open that writes nothing: its
// length and its true first bytes (a locked WEE's saved start,
// unscrambled), so that a reader can serve the original with the rest read
// from the file as it stands. Holds the writers' lock shared while it
// reads, so no writer of this library is halfway through bytes 0..47.
// Refuses, as unsign does, a WEE whose start is neither block (Changed)
// and a plain file whose start is a locked header (Locked): the original
// start of either is nowhere to be had.
Outcome view(const char* path, View& found, LockWait wait = LockWait::Patient);

}  // namespace wee
