// The operations at file level, and their table. Each opens the file once,
// reads and writes only the blocks the format names (never anything in
// proportion to the file's size), closes it, and returns what happened; the
// boundary turns that into a result or an error.
#pragma once

#include <cstddef>
#include <string>

#include "failures.h"
#include "file.h"
#include "trailer.h"

namespace wee {

struct Outcome {
  Failure failure = Failure::None;
  IoStatus io;  // set for Open, Read and Write
  // sign, when its append failed and cutting the file back failed too: why,
  // and the length the file should have had (it now holds part of a trailer).
  IoStatus cutBack;
  std::int64_t oldSize = 0;
  // sign, on a file another program cut meanwhile: the length it was cut
  // back to, or where its magic lies (the rows with `rest` give it).
  std::int64_t at = 0;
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

// Whether a file in `state` is a WEE, and so has ids to tell.
constexpr bool isWeeState(WeeState state) { return state != WeeState::Plain && state != WeeState::PlainLockedStart; }

// A state's name, as results and the command line give it.
const char* stateName(WeeState state);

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
// Where the 96 bytes lie within one 512-byte sector of the file (its old
// length % 512 + 96 <= 512, four sizes in five), the trailer goes on whole,
// magic and all, in one append, flushed once: a power loss keeps or loses
// a sector whole, so it leaves the trailer whole or none of it (or its
// length grown over zeros, which have no magic). Across a sector boundary
// it goes on in two flushed steps: first whole but with its magic as
// zeros, then the magic. Until the magic is on the disk the file is plain,
// so a crash leaves either no trailer (at worst a tail of junk, past which
// a new sign appends) or a whole one; never a magic before a torn saved
// start.
//
// The append lands at the end whatever the end is then, and once flushed
// the file is measured: its old length plus the trailer, it is signed
// (after the magic, for two steps). Otherwise another program changed its
// length meanwhile, and what sign does depends on what ends the file:
// - grown, and ending with our whole trailer (their bytes came before our
//   append): in one step a WEE all the same, of the file with their bytes,
//   and answered as signed; in two the trailer has no magic, so the call
//   fails (Grew) and the file stays plain;
// - grown, their bytes after ours: Grew, nothing more written; the
//   trailer lies among their bytes (with its magic only in one step) and
//   marks nothing;
// - cut, and ending with our trailer (the cut came first, and our append
//   after it): the trailer is cut back off, its saved start perhaps not the
//   file's (ShrankCutBack); else nothing more is written (Shrank).
// The magic is written at the old length only once the file was found to
// be exactly that plus the trailer, and measured again after it: grown in
// between, the call fails (Grew), the trailer no longer at its end; cut in
// between, the write may have lengthened the file again, with zeros up to
// the magic. Then, if the magic ends the file, it is cut back to where the
// zeros begin, as far as the file system tells (ShrankGap, see
// unwrittenBefore); if bytes came after the magic, they may be another
// program's, and nothing is cut (ShrankUnderMagic).
// All or nothing otherwise: when a step fails, the file is cut back to its
// old length if it holds nothing past that but our bytes (or cutBack says
// why not).
//
// sign, resign and unsign hold their turn among this process's writers of
// the file and the writers' lock (file.h) from before they read until they
// have closed the file, so they take turns on one file; `writer` says how
// they wait for both (null: patiently, on this thread).
Outcome sign(const char* path, const WeeHeader& ids, bool& appended, Writer* writer = nullptr);

// resign and unsign read bytes 0..47 before they write them. Already what
// the call would write: nothing is written. Otherwise they write only over
// bytes 0..47 that are the saved start or a locked start, which is one of:
// - a header block scrambled: the magic, any ids, zeros (the trailer's
//   own, or one of other ids, whose trailer ids were edited since);
// - a write of one block over the other cut short, as writes tear: the
//   locked header's bytes 0..k-1 then the saved start's k..47, or the
//   saved start's then the locked header's; or the saved start's bytes
//   0..k-1 over a header block scrambled, of whatever ids (an open cut
//   short over a start of the first kind).
// Anything else is Changed, and nothing is written: the saved start no
// longer is the file's start (another program rewrote it), and writing
// either block would lose bytes. Right before the write they measure the
// file again and refuse one grown meanwhile (GrewUnwritten), which no
// longer ends with the trailer they read, or made shorter (ShrankUnwritten),
// whose trailer may be gone.

// Locks a WEE: writes its scrambled header block over bytes 0..47, once
// the file (its trailer above all) is on stable storage: a locked start
// without its trailer on the disk would be lost for good. Flushed again
// after, so that a lock reported is a lock kept; a WEE found locked already
// is flushed too, since its lock may not be on the disk yet.
Outcome resign(const char* path, Writer* writer = nullptr);

// Opens a WEE: writes its unscrambled saved-start block over bytes 0..47.
Outcome unsign(const char* path, Writer* writer = nullptr);

// What repair found at bytes 0..47, and what it wrote over.
struct Repair {
  WeeState state = WeeState::Open;  // Open, Locked or Changed: bytes 0..47 as it found them
  Block replaced{};                 // those bytes, when it wrote over them
  std::size_t replacedLength = 0;   // 48, or 0 for an Open WEE, which it leaves as it is
};

// Puts a WEE's saved start, unscrambled, back over bytes 0..47, whatever
// they are: the way back for a Changed WEE, which resign and unsign refuse
// (two cut-short writes in a row leave a start of three pieces; another
// program may have rewritten it), taken only when the caller asks for
// exactly this. A Locked WEE is opened as unsign would; an Open one is left
// as it is (replacedLength 0). Either way, on success the file on the disk
// is an open WEE: flushed after the write, and an Open one found is flushed
// too, since the open that wrote it may not have flushed. The bytes written
// over are reported, so nothing is lost without a trace; a write or flush
// that fails reports only its failure, so a caller that must keep them
// whatever happens reads bytes 0..47 and keeps them first (the command
// line's --save). Refuses what resign and unsign refuse before they look
// at the start: not a WEE (NotWee), under 144 bytes (TooShort), grown
// (GrewUnwritten) or shrunk (ShrankUnwritten) by another program by the
// time it writes.
Outcome repair(const char* path, Repair& found, Writer* writer = nullptr);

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
// Refuses, as unsign does, a WEE whose start is not the library's own (Changed)
// and a plain file whose start is a locked header (Locked): the original
// start of either is nowhere to be had. It waits for the shared lock as a
// writer waits for its own (`waiter`), with no turn to take.
Outcome view(const char* path, View& found, Writer* waiter = nullptr);

// ---------------------------------------------------------------------------
// The table: one row per operation, which the boundary turns into a
// function and its promise twin.

// What a call found, for an answer of named fields: the fields it has, in
// the order they are named in.
enum Field : unsigned {
  kStateField = 1u << 0,  // "state", the state's name
  kSizeField = 1u << 1,   // "size", a length in bytes
  kStartField = 1u << 2,  // "start", a Buffer of the first startLength bytes of `start`
  kIdsField = 1u << 3,    // "id_user" and "id_video"
  kWasField = 1u << 4,    // "was", the name of the state a writer found
  kReplacedField = 1u << 5,  // "replaced", a Buffer of the first replacedLength bytes of `replaced`
};

struct Found {
  unsigned fields = 0;
  WeeState state = WeeState::Plain;
  WeeHeader ids;
  std::int64_t size = 0;
  Block start{};
  std::size_t startLength = 0;
  Block replaced{};
  std::size_t replacedLength = 0;
};

struct Operation;

// One call as plain data: the operation, its arguments, what came of it.
// The boundary fills it in on the JavaScript thread; the operation's run
// needs nothing else and may run on any thread, so the synchronous
// functions and their promise twins share every step.
struct Job {
  const Operation* op = nullptr;
  std::string path;  // UTF-8
  WeeHeader ids;     // sign's ids
  // How a writer waits for its turn and its lock: on this thread, or not at
  // all (writer.wait Once: the outcome's io.later then says when the caller
  // is to run the job again). Kept across those runs.
  Writer writer;
  // isWee's answer; for an answer of the path, whether it is given (sign:
  // whether it appended).
  bool answer = false;
  Found found;
  Outcome outcome;
};

// A success's answer, by the kind of value it is.
enum class Answer {
  Path,     // the caller's path when job.answer, else undefined
  Boolean,  // job.answer
  Nothing,  // undefined
  Fields,   // an object of job.found's fields
  // An array, in the order of the paths in the array given: for each path,
  // what the row named `each` answers for it, or the error it fails with,
  // as a value. The row's own run is unused: each path is a call of that row.
  Each,
};

struct Operation {
  const char* name;
  void (*run)(Job& job);
  Answer answer;
  std::size_t arity;           // fewer arguments: MissingArguments
  bool takesIds;               // sign's (path, id_user, id_video, text)
  const char* wrongArguments;  // the text of a wrong argument
  // Among the module's own enumerable keys, which stay the five they have
  // always been; a later function is there all the same, unlisted.
  bool enumerable;
  // Whether the module has a function for it too, beside its promise twin.
  // A batch has its promise only: its worth is in the pool's threads.
  bool synchronous = true;
  // Answer::Each: the row each path is a call of (answering Fields).
  const char* each = nullptr;
};

inline constexpr char kWrongArgumentsShort[] = "Wrong arguments.";
inline constexpr char kWrongArgumentsPath[] = "Wrong arguments: first argument must be a string which define path of file.";
inline constexpr char kWrongArgumentsPaths[] =
    "Wrong arguments: first argument must be an array of strings which define paths of files.";

// In the module's order.
inline constexpr Operation kOperations[] = {
    {"sign",
     [](Job& job) { job.outcome = sign(job.path.c_str(), job.ids, job.answer, &job.writer); },
     Answer::Path, 3, true, kWrongArgumentsShort, true},
    {"unsign",
     [](Job& job) {
       job.outcome = unsign(job.path.c_str(), &job.writer);
       job.answer = true;
     },
     Answer::Path, 1, false, kWrongArgumentsShort, true},
    {"isWee", [](Job& job) { job.outcome = isWee(job.path.c_str(), job.answer); }, Answer::Boolean, 1, false,
     kWrongArgumentsPath, true},
    {"resign", [](Job& job) { job.outcome = resign(job.path.c_str(), &job.writer); }, Answer::Nothing, 1, false,
     kWrongArgumentsPath, true},
    {"getIds",
     [](Job& job) {
       job.outcome = getIds(job.path.c_str(), job.found.ids);
       job.found.fields = kIdsField;
     },
     Answer::Fields, 1, false, kWrongArgumentsPath, true},
    {"inspect",
     [](Job& job) {
       Inspection inspection;
       job.outcome = inspect(job.path.c_str(), inspection);
       job.found = {kStateField | (isWeeState(inspection.state) ? kIdsField : 0u), inspection.state, inspection.ids};
     },
     Answer::Fields, 1, false, kWrongArgumentsPath, false},
    {"view",
     [](Job& job) {
       View found;
       job.outcome = view(job.path.c_str(), found, &job.writer);
       job.found = {kStateField | kSizeField | kStartField | (isWeeState(found.state) ? kIdsField : 0u),
                    found.state, found.ids, found.size, found.start, found.startLength};
     },
     Answer::Fields, 1, false, kWrongArgumentsPath, false},
    {"repair",
     [](Job& job) {
       Repair repaired;
       job.outcome = repair(job.path.c_str(), repaired, &job.writer);
       job.found.fields = kWasField | kReplacedField;
       job.found.state = repaired.state;
       job.found.replaced = repaired.replaced;
       job.found.replacedLength = repaired.replacedLength;
     },
     Answer::Fields, 1, false, kWrongArgumentsPath, false},
    {"inspectMany", nullptr, Answer::Each, 1, false, kWrongArgumentsPaths, false, false, "inspect"},
};

// The row named `name`, or nullptr.
const Operation* operationNamed(const char* name);

}  // namespace wee
