// Every way a call can fail, one row each: its code, how its message is
// made and its text. The core reports a Failure; the boundary builds the
// error from the row, so a new failure is a value here, a row below and
// the line that raises it.
#pragma once

namespace wee {

enum class Failure {
  None,
  // The arguments, checked by the boundary before any file is touched.
  MissingArguments,  // fewer than the operation's arity
  WrongType,         // an argument of the wrong kind
  WrongValue,        // an id that is a number but not an integer from 0 to 4294967295
  NullBytes,         // a path with a NUL in it would name another file
  // A batch's array, refused whole before anything is made in proportion
  // to its length (batch.cc: the limits).
  TooManyPaths,   // a longer array than a call takes
  PathsTooLong,   // more bytes of paths than a call takes
  SparsePaths,    // an array with a hole, whose length says nothing of its paths
  // The file; io (operations.h) says why for the three with the OS's fields.
  Open,      // the open or the measuring failed
  Read,      // a read (or a reader's close) failed
  Write,     // a write, flush, truncate or a writer's close failed
  NotWee,    // no trailer at size - 96 (or shorter than a trailer)
  TooShort,  // too short to sign, or a WEE whose trailer overlaps bytes 0..47
  Locked,    // sign, view: no trailer, but bytes 0..47 are a locked header
  Changed,   // resign, unsign, view: bytes 0..47 are not the library's own (operations.h)
  Grew,           // sign: another program grew the file while sign held it; nothing more written
  GrewUnwritten,  // resign, unsign, repair: the same, found before their write; nothing written
  ShrankUnwritten,  // resign, unsign, repair: made shorter so, found before their write; nothing written
  // sign: another program made the file shorter while sign held it.
  Shrank,            // found so; nothing of sign's past the new end
  ShrankCutBack,     // after the append, which landed at the new end: that cut back
  ShrankGap,         // under the magic's write, which lengthened it: cut back to Outcome::at
  ShrankUnderMagic,  // under the magic's write, with bytes after it now: the magic at Outcome::at
  // Not a failure: one past the last, for the check that each has its row.
  End,
};

// How a message is made after "KelvoSigner-->NAME >> ".
enum class Form {
  Plain,           // the text, then what the caller adds (a batch's limit, a hole's index)
  WrongArguments,  // the operation's own wrong-arguments text
  Os,              // the text, the path, " - ERROR: ", the OS's text; code, errno, syscall and path set
  AboutFile,       // "File: '", the path, the text (and, where the row has `rest`, Outcome::at and that)
};

// The error's class: a value out of what a call takes is a RangeError, as
// Node's own are.
enum class Kind { Type, Range };

struct FailureRow {
  Failure failure;
  const char* code;  // nullptr for Form::Os, whose code is the errno's name
  Form form;
  const char* text;  // nullptr for Form::WrongArguments
  Kind kind = Kind::Type;
  const char* rest = nullptr;  // after Outcome::at, for a text that gives a length or an offset
};

inline constexpr FailureRow kFailures[] = {
    {Failure::MissingArguments, "ERR_MISSING_ARGS", Form::Plain, "Wrong number of arguments"},
    {Failure::WrongType, "ERR_INVALID_ARG_TYPE", Form::WrongArguments, nullptr},
    {Failure::WrongValue, "ERR_INVALID_ARG_VALUE", Form::WrongArguments, nullptr},
    {Failure::NullBytes, "ERR_INVALID_ARG_VALUE", Form::Plain, "Wrong arguments: path must not contain null bytes."},
    {Failure::TooManyPaths, "ERR_WEE_TOO_MANY_PATHS", Form::Plain, "Wrong arguments: more paths than a call takes; the most is ",
     Kind::Range},
    {Failure::PathsTooLong, "ERR_WEE_PATHS_TOO_LONG", Form::Plain,
     "Wrong arguments: more bytes of paths than a call takes; the most is ", Kind::Range},
    {Failure::SparsePaths, "ERR_WEE_SPARSE_PATHS", Form::Plain, "Wrong arguments: the array of paths has a hole at index ",
     Kind::Range},
    {Failure::Open, nullptr, Form::Os, "Can't open file: "},
    {Failure::Read, nullptr, Form::Os, "Can't read file: "},
    {Failure::Write, nullptr, Form::Os, "Can't write file: "},
    {Failure::NotWee, "ERR_NOT_WEE", Form::AboutFile, "' is not a WEE."},
    {Failure::TooShort, "ERR_WEE_TOO_SHORT", Form::AboutFile, "' is too short for a WEE."},
    {Failure::Locked, "ERR_WEE_LOCKED", Form::AboutFile, "' starts with a locked header."},
    {Failure::Changed, "ERR_WEE_CHANGED", Form::AboutFile, "' has been changed since it was signed."},
    {Failure::Grew, "ERR_WEE_GREW", Form::AboutFile, "' grew while it was being signed."},
    {Failure::GrewUnwritten, "ERR_WEE_GREW", Form::AboutFile, "' grew before its start could be written."},
    {Failure::ShrankUnwritten, "ERR_WEE_SHRANK", Form::AboutFile,
     "' was made shorter by another program before its start could be written; nothing was written."},
    {Failure::Shrank, "ERR_WEE_SHRANK", Form::AboutFile,
     "' was made shorter by another program while it was being signed; nothing of sign's lies past its new end."},
    {Failure::ShrankCutBack, "ERR_WEE_SHRANK", Form::AboutFile,
     "' was made shorter by another program while it was being signed, then longer by sign's append; cut back to ",
     Kind::Type, " bytes, as that program left it."},
    {Failure::ShrankGap, "ERR_WEE_SHRANK", Form::AboutFile,
     "' was made shorter by another program while sign wrote its magic, which made it longer again; cut back to ",
     Kind::Type, " bytes: nothing of sign's lies past them, though zeros that its write added may lie just before them."},
    {Failure::ShrankUnderMagic, "ERR_WEE_SHRANK", Form::AboutFile,
     "' was made shorter by another program while sign wrote its magic; the magic's 3 bytes lie at byte ",
     Kind::Type, ", with other bytes after them; nothing was cut back."},
};

constexpr const FailureRow& rowOf(Failure failure) {
  for (const FailureRow& row : kFailures) {
    if (row.failure == failure) return row;
  }
  return kFailures[0];  // unreachable: the test below holds for every value
}

// Every failure has its row: a value added without one fails the build.
constexpr bool everyFailureHasItsRow() {
  for (int value = static_cast<int>(Failure::MissingArguments); value < static_cast<int>(Failure::End); ++value) {
    if (rowOf(static_cast<Failure>(value)).failure != static_cast<Failure>(value)) return false;
  }
  return true;
}
static_assert(everyFailureHasItsRow(), "a Failure without its row in kFailures");

}  // namespace wee
