// Tests of the core (src/wee) on real files, for every target: natively
// under the sanitizers, and cross-compiled for Windows under Wine.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "../../src/wee/file_shared.h"
#include "../../src/wee/operations.h"
#ifdef _WIN32
#include <windows.h>

#include "../../src/wee/file_win.h"
#endif
#include "support.h"

using support::Bytes;
using wee::Failure;

namespace {

// The type is 64 bits wide so that 4 * kGiB, as the test of a file over 4 GiB computes it, does
// not overflow; in a 32-bit int that product would.
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

// Byte i is (i + seed) modulo 256, so neighbouring bytes always differ and data written at a wrong
// offset shows up in a comparison. The values rise by one, so the magic 'Z', '0', 'B' cannot occur
// by chance, and a bare pattern is always a plain file.
Bytes pattern(std::size_t length, unsigned seed = 0) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i + seed);
  return bytes;
}

// There is no bounds check: from + length must not pass the end of `bytes`. Expressions such as
// slice(open, 48, open.size() - 48) keep to that by working the length out from the size.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// `a` is taken by value and grown in place, so the caller's block stays as it was and calls can be
// nested.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The format as these tests know it, written out here and never taken
// from the core, so that a change of key or layout fails them.
constexpr std::uint8_t kKey = 0x5C;

// XOR with one fixed byte undoes itself, so this both locks and unlocks a block. 'Z' is 0x5A and
// becomes 0x5A ^ 0x5C = 0x06; a zero becomes 0x5C, which is why a locked header is mostly 0x5C.
Bytes scrambled(Bytes block) {
  for (std::uint8_t& byte : block) byte = static_cast<std::uint8_t>(byte ^ kKey);
  return block;
}

// Shifts give the same bytes on a host of either byte order: 0x01020304 becomes 04 03 02 01.
Bytes littleEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
}

// The header block: the magic, the ids, zeros to 48 bytes.
Bytes header(std::uint32_t idUser, std::uint32_t idVideo) {
  // Three bytes of magic and two ids of four make 11 bytes; the resize below adds the 37 zeros
  // that fill the block.
  Bytes block = concat(concat(Bytes{'Z', '0', 'B'}, littleEndian(idUser)), littleEndian(idVideo));
  block.resize(48, 0);
  return block;
}

// What sign must make of `content`, built from the layout, not by the core.
Bytes signedByHand(const Bytes& content, std::uint32_t idUser, std::uint32_t idVideo) {
  // `content` needs at least 48 bytes, or the slice runs past its end. The result is 96 bytes
  // longer: the header starts at the old size, and the scrambled copy of bytes 0..47 fills the
  // last 48. The content's own start is left in place, which makes this an open WEE.
  return concat(concat(content, header(idUser, idVideo)), scrambled(slice(content, 0, 48)));
}

// A plain file with the magic `fromEnd` bytes before its end.
Bytes withMagic(std::size_t size, std::size_t fromEnd = 96) {
  // fromEnd must lie between 3 and size, or the unsigned index wraps or passes the end. With size
  // 96 and the default, the magic lands on byte 0. Only the magic is put in: what stands where the
  // saved start belongs is still the pattern, so it does not match the file's first bytes.
  Bytes bytes = pattern(size);
  bytes[size - fromEnd] = 'Z';
  bytes[size - fromEnd + 1] = '0';
  bytes[size - fromEnd + 2] = 'B';
  return bytes;
}

// The folder is made by the member initializer, so constructing a Scratch is enough, and two test
// cases do not meet in one folder.
struct Scratch {
  std::string dir = support::makeScratchDir();
  // Callers reuse a name to put a file back into a known state, as judgeStart does with "start",
  // so a second call must leave exactly `bytes` there.
  std::string file(const std::string& name, const Bytes& bytes) const {
    const std::string path = support::join(dir, name);
    support::writeBytes(path, bytes);
    return path;
  }
};

// The REQUIRE ends the test case on any I/O failure, so a false from here means that the file was
// read and is no WEE, not that it could not be opened.
bool answerOf(const std::string& path) {
  bool answer = false;
  const wee::Outcome outcome = wee::isWee(path.c_str(), answer);
  REQUIRE(outcome.failure == Failure::None);
  return answer;
}

// resign and unsign with their default wait, to loop over (a pointer to
// either would need the wait spelt out).
using PathOperation = wee::Outcome (*)(const char*);
// Lambdas without captures convert to plain function pointers, and the default argument is filled
// in inside each. resign comes first, then unsign; the loops expect the same answer of both.
constexpr PathOperation kLockAndOpen[] = {[](const char* path) { return wee::resign(path); },
                                          [](const char* path) { return wee::unsign(path); }};

#ifdef _WIN32
constexpr int kDirectoryOpenError = EACCES;  // the C runtime refuses a directory itself
#else
// POSIX itself gives this error only when a folder is opened for writing; a read-only open of a
// folder succeeds. The isWee check on a folder therefore holds the library to the same answer for
// readers.
constexpr int kDirectoryOpenError = EISDIR;
#endif

}  // namespace

// All the expected bytes are literals here. The helpers header and scrambled are compared with
// them at the end, so the later tests, which build their expectations from those helpers, rest on
// this one.
TEST_CASE("sign writes the trailer byte for byte, and resign the locked block") {
  // Bytes 0..99 of the file are 0, 1, 2, ...; the ids are 7 and 0x01020304.
  const Bytes headerBlock = {
      0x5A, 0x30, 0x42, 0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  // Byte i is i ^ 0x5C: byte 0 is 0x5C and byte 47 is 0x2F ^ 0x5C = 0x73.
  const Bytes savedStart = {
      0x5C, 0x5D, 0x5E, 0x5F, 0x58, 0x59, 0x5A, 0x5B, 0x54, 0x55, 0x56, 0x57, 0x50, 0x51, 0x52, 0x53,
      0x4C, 0x4D, 0x4E, 0x4F, 0x48, 0x49, 0x4A, 0x4B, 0x44, 0x45, 0x46, 0x47, 0x40, 0x41, 0x42, 0x43,
      0x7C, 0x7D, 0x7E, 0x7F, 0x78, 0x79, 0x7A, 0x7B, 0x74, 0x75, 0x76, 0x77, 0x70, 0x71, 0x72, 0x73,
  };
  // The header block XOR 0x5C: 5A 30 42 07 becomes 06 6C 1E 5B, and each zero of the filling
  // becomes 0x5C.
  const Bytes lockedBlock = {
      0x06, 0x6C, 0x1E, 0x5B, 0x5C, 0x5C, 0x5C, 0x58, 0x5F, 0x5E, 0x5D, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
      0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
      0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
  };
  Scratch scratch;
  const Bytes content = pattern(100);
  const std::string path = scratch.file("literal", content);
  bool appended = false;
  REQUIRE(wee::sign(path.c_str(), {7, 0x01020304u}, appended).failure == Failure::None);
  // The file is now 196 bytes long: 100 of content, 48 of header, 48 of saved start. The
  // comparison of the whole file also shows that sign changed none of the first 100.
  CHECK(support::readBytes(path) == concat(concat(content, headerBlock), savedStart));
  REQUIRE(wee::resign(path.c_str()).failure == Failure::None);
  CHECK(slice(support::readBytes(path), 0, 48) == lockedBlock);
  // The helpers below build the same bytes.
  CHECK(header(7, 0x01020304u) == headerBlock);
  CHECK(scrambled(headerBlock) == lockedBlock);
}

TEST_CASE("the header block is little-endian, packed and zero-filled") {
  // 258 is 0x0102, so its bytes 02 01 00 00 tell little-endian from big-endian, which an id below
  // 256 placed alone could not do as plainly.
  const wee::Block rendered = wee::renderHeader({1, 258});
  const Bytes block(rendered.begin(), rendered.end());
  CHECK(block == header(1, 258));
  // The magic takes bytes 0..2, the user's id 3..6 and the video's id 7..10, with no padding to
  // align the ids to four bytes.
  CHECK(slice(block, 0, 11) == Bytes{'Z', '0', 'B', 1, 0, 0, 0, 2, 1, 0, 0});
  CHECK(slice(block, 11, 37) == Bytes(37, 0));
  // An id of all ones must come back as 0xFFFFFFFF: the ids are unsigned over their whole 32 bits,
  // and no value is kept aside.
  const wee::WeeHeader extremes = wee::parseHeader(header(0, 0xFFFFFFFFu).data());
  CHECK(extremes.id_user == 0u);
  CHECK(extremes.id_video == 0xFFFFFFFFu);
  // Four different bytes in each id make a swapped order, or an id read from the other's place,
  // visible.
  CHECK(wee::parseHeader(header(0x12345678u, 0x9ABCDEF0u).data()).id_user == 0x12345678u);
}

TEST_CASE("the scrambler is its own inverse, byte by byte, over exactly 48 bytes") {
  for (const Bytes& block : {Bytes(48, 0), Bytes(48, 0xFF), Bytes(48, 'Z'), pattern(48, 7)}) {
    Bytes buffer = concat(block, Bytes{0xAA});  // one byte past the block
    CHECK(wee::encryptDecrypt(buffer.data()) == buffer.data());
    for (std::size_t i = 0; i < 48; ++i) {
      CHECK(buffer[i] != block[i]);
      // buffer[0] ^ block[0] is the key the scrambler really used, so this line requires one key
      // for the whole block without naming it. The check above requires that the key is not zero.
      CHECK(buffer[i] == (block[i] ^ buffer[0] ^ block[0]));  // same change at every position
    }
    CHECK(buffer[48] == 0xAA);
    wee::encryptDecrypt(buffer.data());
    CHECK(slice(buffer, 0, 48) == block);
  }
  // A locked start begins with 0x06, so it cannot be taken for a header that stands in the clear.
  CHECK(scrambled(header(1, 2))[0] != 'Z');
}

TEST_CASE("isWee and getIds read the trailer at size - 96 only") {
  Scratch scratch;
  const Bytes content = pattern(500, 3);
  CHECK(answerOf(scratch.file("open", signedByHand(content, 7, 9))));
  CHECK(answerOf(scratch.file("lookalike", withMagic(300))));
  // The smallest file that can answer yes: size - 96 is 0, so the header block would be the file's
  // own first 48 bytes. isWee looks at the magic alone; the ids and the saved start play no part.
  CHECK(answerOf(scratch.file("exactly96", withMagic(96))));
  CHECK_FALSE(answerOf(scratch.file("plain", content)));
  // In a file of 300 bytes the magic must stand at 204. Here it is at 203, and in the next line at
  // 205; finding either would mean that the trailer is searched for rather than read at one place.
  CHECK_FALSE(answerOf(scratch.file("early", withMagic(300, 97))));
  CHECK_FALSE(answerOf(scratch.file("late", withMagic(300, 95))));
  // With 95 bytes, size - 96 is negative. The answer has to be a plain no, and not an error or a
  // read at a wrapped offset.
  CHECK_FALSE(answerOf(scratch.file("short", pattern(95))));
  CHECK_FALSE(answerOf(scratch.file("empty", Bytes())));

  wee::WeeHeader ids;
  CHECK(wee::getIds(scratch.file("ids", signedByHand(content, 0, 0xFFFFFFFFu)).c_str(), ids).failure == Failure::None);
  CHECK(ids.id_user == 0u);
  CHECK(ids.id_video == 0xFFFFFFFFu);
  // Where isWee answers false, getIds has nothing to give and fails with NotWee.
  CHECK(wee::getIds(scratch.file("tiny", pattern(95)).c_str(), ids).failure == Failure::NotWee);
}

TEST_CASE("sign, resign and unsign: exact bytes, a round trip, and idempotence") {
  Scratch scratch;
  const Bytes content = pattern(1000, 77);
  const std::string path = scratch.file("video", content);
  bool appended = false;

  REQUIRE(wee::sign(path.c_str(), {1, 258}, appended).failure == Failure::None);
  CHECK(appended);
  const Bytes open = support::readBytes(path);
  CHECK(open == signedByHand(content, 1, 258));
  // The second sign passes other ids on purpose. It succeeds, but writes nothing: the file still
  // carries 1 and 258, and only `appended` tells the two outcomes apart.
  REQUIRE(wee::sign(path.c_str(), {5, 6}, appended).failure == Failure::None);
  CHECK_FALSE(appended);
  CHECK(support::readBytes(path) == open);

  REQUIRE(wee::resign(path.c_str()).failure == Failure::None);
  const Bytes locked = support::readBytes(path);
  CHECK(slice(locked, 0, 48) == scrambled(header(1, 258)));
  // Locking touches bytes 0..47 alone. The trailer stays as it was, and that is why isWee still
  // answers true below and unsign can find the saved start.
  CHECK(slice(locked, 48, locked.size() - 48) == slice(open, 48, open.size() - 48));
  // Locking a locked file must be a success without effect. If it scrambled what it found instead
  // of writing a fixed block, the second call would undo the first.
  REQUIRE(wee::resign(path.c_str()).failure == Failure::None);
  CHECK(support::readBytes(path) == locked);
  CHECK(answerOf(path));

  REQUIRE(wee::unsign(path.c_str()).failure == Failure::None);
  CHECK(support::readBytes(path) == open);
  REQUIRE(wee::unsign(path.c_str()).failure == Failure::None);
  CHECK(support::readBytes(path) == open);
}

TEST_CASE("files that cannot be signed, locked or opened are refused untouched") {
  Scratch scratch;
  struct Case {
    const char* name;
    Bytes bytes;
    // Only rows with TooShort under `sign` are put through sign below; a None there leaves that
    // check out.
    Failure sign, lock;  // lock: what resign and unsign answer
  };
  // sign needs 48 bytes to save, so 47 are too few. Locking needs a trailer and 48 bytes of
  // original before it, 144 in all: at 143 only 47 come before the trailer, and writing a locked
  // header over the start would run into it.
  const Case cases[] = {
      {"empty", Bytes(), Failure::TooShort, Failure::NotWee},
      {"47 bytes", pattern(47), Failure::TooShort, Failure::NotWee},
      {"95 bytes", pattern(95), Failure::None, Failure::NotWee},
      {"plain", pattern(300), Failure::None, Failure::NotWee},
      {"96-byte WEE", withMagic(96), Failure::None, Failure::TooShort},
      {"143-byte WEE", withMagic(143), Failure::None, Failure::TooShort},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    for (auto operation : kLockAndOpen) {
      // The file is written anew for each operation, so unsign is not judged on whatever resign
      // may have left.
      const std::string path = scratch.file(c.name, c.bytes);
      CHECK(operation(path.c_str()).failure == c.lock);
      CHECK(support::readBytes(path) == c.bytes);
    }
    if (c.sign == Failure::TooShort) {
      const std::string path = scratch.file(c.name, c.bytes);
      bool appended = true;
      CHECK(wee::sign(path.c_str(), {1, 2}, appended).failure == Failure::TooShort);
      CHECK(support::readBytes(path) == c.bytes);
    }
  }
  // A missing file fails to open, and sign does not create it.
  const std::string missing = support::join(scratch.dir, "missing");
  bool appended = true;
  const wee::Outcome outcome = wee::sign(missing.c_str(), {1, 2}, appended);
  CHECK(outcome.failure == Failure::Open);
  CHECK(outcome.io.error == ENOENT);
  // Opening must not create: a wrong path would otherwise leave a new, empty file behind.
  CHECK_FALSE(support::exists(missing));
}

TEST_CASE("inspect tells each state from the trailer and bytes 0..47, as the writers would find them") {
  Scratch scratch;
  const Bytes content = pattern(300, 5);
  const Bytes open = signedByHand(content, 7, 9);
  const Bytes lockedStart = scrambled(header(7, 9));
  // A locked file is the locked header over bytes 0..47, followed by all the rest of the open
  // file, trailer included.
  const Bytes locked = concat(lockedStart, slice(open, 48, open.size() - 48));
  Bytes torn = open;  // a lock that stopped after 20 bytes
  std::copy(lockedStart.begin(), lockedStart.begin() + 20, torn.begin());
  Bytes changed = open;
  // Byte 10 goes from 15 to 0xF0, which is neither the saved start's value nor the locked header's
  // (0x5C), so no interrupted write explains it.
  changed[10] ^= 0xFF;
  using State = wee::WeeState;
  struct Case {
    const char* name;
    Bytes bytes;
    State state;
  };
  // Ten bytes appended to a locked WEE move the place where the trailer is looked for from 300 to
  // 310, so the trailer is no longer found, though the start is still locked: PlainLockedStart.
  // That state needs all 48 bytes of the locked header; 47 of them count as plain. The lookalikes
  // have a magic but no matching saved start, hence Changed.
  const Case cases[] = {
      {"plain", content, State::Plain},
      {"open", open, State::Open},
      {"locked", locked, State::Locked},
      {"torn", torn, State::Locked},
      {"changed", changed, State::Changed},
      {"lookalike", withMagic(300), State::Changed},
      {"96-byte WEE", withMagic(96), State::Changed},
      {"locked, appended to", concat(locked, pattern(10)), State::PlainLockedStart},
      {"48 bytes, locked", lockedStart, State::PlainLockedStart},
      {"47 bytes, locked", slice(lockedStart, 0, 47), State::Plain},
      {"95 bytes", pattern(95), State::Plain},
      {"empty", Bytes(), State::Plain},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::string path = scratch.file(c.name, c.bytes);
    wee::Inspection found;
    // Filled beforehand, so that ids left unwritten show up. For a file without a trailer, inspect
    // has to put back the values of a default WeeHeader, which `ids` below still holds.
    found.ids = {1, 1};
    REQUIRE(wee::inspect(path.c_str(), found).failure == Failure::None);
    CHECK(found.state == c.state);
    // The three states that have a trailer are exactly those where isWee answers true;
    // PlainLockedStart is not one of them.
    const bool wee = c.state == State::Open || c.state == State::Locked || c.state == State::Changed;
    CHECK(answerOf(path) == wee);
    wee::WeeHeader ids;
    if (wee) REQUIRE(wee::getIds(path.c_str(), ids).failure == Failure::None);
    CHECK(found.ids.id_user == ids.id_user);
    CHECK(found.ids.id_video == ids.id_video);
    // inspect only reads, whatever state it finds.
    CHECK(support::readBytes(path) == c.bytes);
  }
  wee::Inspection found;
  const wee::Outcome missing = wee::inspect(support::join(scratch.dir, "missing").c_str(), found);
  CHECK(missing.failure == Failure::Open);
  CHECK(missing.io.error == ENOENT);
}

// The start rule, on a WEE of 300 bytes: what resign and unsign write
// over, and what inspect calls locked, are the same starts.
struct StartVerdict {
  wee::WeeState state;
  Failure lock, open;  // what resign and unsign answer
};

// Puts `start` before the untouched rest of `open`, then asks inspect, resign and unsign in turn
// about the same bytes. It checks the contents itself: a refusal must leave the file as it was,
// and a successful unsign must give `open` exactly. The caller only compares the three answers,
// and `open` must be the open form of the WEE that the start is meant for.
StartVerdict judgeStart(const Scratch& scratch, const Bytes& open, const Bytes& start) {
  StartVerdict verdict{};
  const Bytes bytes = concat(start, slice(open, 48, open.size() - 48));
  const std::string path = scratch.file("start", bytes);
  wee::Inspection found;
  REQUIRE(wee::inspect(path.c_str(), found).failure == Failure::None);
  verdict.state = found.state;
  verdict.lock = wee::resign(path.c_str()).failure;
  if (verdict.lock != Failure::None) CHECK(support::readBytes(path) == bytes);  // refused: untouched
  // A successful resign has just replaced the start, so it is put back; otherwise unsign would be
  // judged on a cleanly locked file.
  support::writeBytes(path, bytes);
  verdict.open = wee::unsign(path.c_str()).failure;
  if (verdict.open == Failure::None) CHECK(support::readBytes(path) == open);
  else CHECK(support::readBytes(path) == bytes);
  return verdict;
}

TEST_CASE("a start is the library's own only as a whole block, a block of other ids, or a linear tear") {
  Scratch scratch;
  const Bytes content = pattern(300, 5);
  const Bytes open = signedByHand(content, 7, 9);
  const Bytes savedStart = slice(content, 0, 48);
  const Bytes lockedStart = scrambled(header(7, 9));
  // The tear loop needs both ends to differ. If byte 0 were the same in both blocks, a lock cut
  // after one byte would equal the saved start and be open, not locked; if byte 47 were, so would
  // an open cut after 47. Here they are 5 against 0x06 and 52 against 0x5C.
  REQUIRE(savedStart[0] != lockedStart[0]);
  REQUIRE(savedStart[47] != lockedStart[47]);

  // A lock or an open cut short after k bytes, front first.
  for (std::size_t k = 1; k < 48; ++k) {
    CAPTURE(k);
    // A lock writes the locked header from the front, so after k bytes the file holds that
    // header's 0..k-1 and the saved start's k..47. `opening` below is the mirror image.
    Bytes locking = savedStart;
    std::copy(lockedStart.begin(), lockedStart.begin() + static_cast<std::ptrdiff_t>(k), locking.begin());
    Bytes opening = lockedStart;
    std::copy(savedStart.begin(), savedStart.begin() + static_cast<std::ptrdiff_t>(k), opening.begin());
    for (const Bytes& torn : {locking, opening}) {
      // A torn start counts as Locked whichever operation was cut short, and both can finish the
      // work: resign writes the whole locked header, unsign the whole saved start.
      const StartVerdict verdict = judgeStart(scratch, open, torn);
      CHECK(verdict.state == wee::WeeState::Locked);
      CHECK(verdict.lock == Failure::None);
      CHECK(verdict.open == Failure::None);
    }
  }

  // A locked header of other ids: the trailer's ids were edited after the lock.
  const StartVerdict otherIds = judgeStart(scratch, open, scrambled(header(1, 2)));
  CHECK(otherIds.state == wee::WeeState::Locked);
  CHECK(otherIds.lock == Failure::None);
  CHECK(otherIds.open == Failure::None);
  // Its open cut short after k bytes.
  for (std::size_t k = 1; k < 48; ++k) {
    CAPTURE(k);
    // The saved start's first k bytes, then the rest of the other header. From k = 11 the magic
    // and ids are already written over, and what remains is 0x5C whatever the ids were.
    Bytes opening = scrambled(header(1, 2));
    std::copy(savedStart.begin(), savedStart.begin() + static_cast<std::ptrdiff_t>(k), opening.begin());
    const StartVerdict verdict = judgeStart(scratch, open, opening);
    CHECK(verdict.state == wee::WeeState::Locked);
    CHECK(verdict.lock == Failure::None);
    CHECK(verdict.open == Failure::None);
  }

  // Each byte the saved start's or the locked header's, but in no prefix order.
  Bytes mixed = savedStart;
  // Even positions come from the locked header, odd ones from the saved start. Each byte on its
  // own is a known one, but there is no single place where one block ends and the other begins, so
  // it is no tear.
  for (std::size_t i = 0; i < 48; i += 2) mixed[i] = lockedStart[i];
  Bytes lockedHeaderOneByteOff = scrambled(header(7, 9));
  lockedHeaderOneByteOff[30] ^= 1;  // not zero after unscrambling: not a header's shape
  Bytes lockedShapeBadMagic = scrambled(header(1, 2));
  // Unscrambled, the third byte is now 'C' and not 'B'. Ids may differ freely, but the magic may
  // not.
  lockedShapeBadMagic[2] ^= 1;
  for (const Bytes& foreign : {mixed, lockedHeaderOneByteOff, lockedShapeBadMagic}) {
    const StartVerdict verdict = judgeStart(scratch, open, foreign);
    CHECK(verdict.state == wee::WeeState::Changed);
    CHECK(verdict.lock == Failure::Changed);
    CHECK(verdict.open == Failure::Changed);
  }
}

// In a locked start, a change to the ids' bytes (3..10) leaves a locked
// header of other ids, which is a locked start all the same.
TEST_CASE("one byte changed anywhere from 1 to 46, in an open or a locked start, to any value, is refused") {
  Scratch scratch;
  const Bytes content = pattern(300, 5);
  const Bytes open = signedByHand(content, 7, 9);
  const Bytes savedStart = slice(content, 0, 48);
  const Bytes lockedStart = scrambled(header(7, 9));
  int judged = 0;
  // The braces copy both blocks, so the code below tells which start it has by comparing contents,
  // not addresses.
  for (const Bytes& start : {savedStart, lockedStart}) {
    // Positions 0 and 47 are left out because a single change there can be a real tear: byte 0 of
    // the saved start set to the locked header's value is a lock cut after one byte, and byte 47
    // set so is an open cut after 47.
    for (std::size_t i = 1; i <= 46; ++i) {
      // Above all the values that equal the other block's byte there, which
      // a rule of "every byte from one block or the other" would let through.
      const std::uint8_t other = (start == savedStart ? lockedStart : savedStart)[i];
      for (unsigned value = 0; value < 256; value += (value == other ? 1 : 37)) {
        // Writing the value that is already there would change nothing, and the start would
        // rightly be accepted.
        if (value == start[i]) continue;
        Bytes edited = start;
        edited[i] = static_cast<std::uint8_t>(value);
        CAPTURE(i);
        CAPTURE(value);
        const StartVerdict verdict = judgeStart(scratch, open, edited);
        const bool otherIds = start == lockedStart && i >= wee::kIdUserOffset && i < wee::kHeaderZerosOffset;
        CHECK(verdict.state == (otherIds ? wee::WeeState::Locked : wee::WeeState::Changed));
        CHECK(verdict.lock == (otherIds ? Failure::None : Failure::Changed));
        CHECK(verdict.open == (otherIds ? Failure::None : Failure::Changed));
        ++judged;
      }
    }
  }
  // Guards against loops that judge next to nothing and pass: more than five values must have been
  // tried, on average, at each of the 46 positions of the two starts, 460 in all.
  CHECK(judged > 46 * 2 * 5);
}

TEST_CASE("repair writes the saved start back over a start of three pieces, and tells the bytes it replaced") {
  // The WEE of the first test: bytes 0..99 of the original are 0, 1, 2, ...;
  // ids 7 and 0x01020304. A lock cut short after 30 bytes, then the open
  // that redid it cut short after 10: the saved start's bytes 0..9, the
  // locked header's 10..29, the saved start's 30..47.
  const Bytes threePieces = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x5D, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
      0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x1E, 0x1F,
      0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
  };
  Scratch scratch;
  const Bytes content = pattern(100);
  const Bytes open = signedByHand(content, 7, 0x01020304u);
  const Bytes broken = concat(threePieces, slice(open, 48, open.size() - 48));
  const std::string path = scratch.file("three pieces", broken);
  wee::Inspection inspected;
  REQUIRE(wee::inspect(path.c_str(), inspected).failure == Failure::None);
  CHECK(inspected.state == wee::WeeState::Changed);
  // Two changes of source, at bytes 10 and 30, are one more than a linear tear has. resign and
  // unsign must therefore refuse, although every byte comes from one of the library's own blocks.
  for (auto operation : kLockAndOpen) CHECK(operation(path.c_str()).failure == Failure::Changed);
  REQUIRE(support::readBytes(path) == broken);

  wee::Repair repaired;
  REQUIRE(wee::repair(path.c_str(), repaired).failure == Failure::None);
  CHECK(repaired.state == wee::WeeState::Changed);
  // repair hands back the bytes it wrote over, so that a caller can still undo it. Only the first
  // replacedLength entries of `replaced` count.
  CHECK(Bytes(repaired.replaced.begin(), repaired.replaced.begin() + static_cast<std::ptrdiff_t>(repaired.replacedLength)) ==
        threePieces);
  // The result is built from the saved start in the trailer and owes nothing to the broken bytes.
  CHECK(support::readBytes(path) == open);
  // Now open, it locks and opens again.
  CHECK(wee::resign(path.c_str()).failure == Failure::None);
  CHECK(wee::unsign(path.c_str()).failure == Failure::None);
  CHECK(support::readBytes(path) == open);
}

TEST_CASE("repair leaves every WEE open, tells what it found, and refuses what is no WEE untouched") {
  Scratch scratch;
  const Bytes content = pattern(300, 5);
  const Bytes open = signedByHand(content, 7, 9);
  const Bytes lockedStart = scrambled(header(7, 9));
  const Bytes locked = concat(lockedStart, slice(open, 48, open.size() - 48));
  Bytes torn = open;  // a lock that stopped after 20 bytes
  std::copy(lockedStart.begin(), lockedStart.begin() + 20, torn.begin());
  Bytes rewritten = open;  // another program's 48 bytes
  // The values run from 0xA0 to 0xCF. The saved start's lie between 5 and 52, and the locked
  // header's are 0x5C or below, so no position agrees with either block.
  for (std::size_t i = 0; i < 48; ++i) rewritten[i] = static_cast<std::uint8_t>(0xA0 + i);
  using State = wee::WeeState;
  struct Case {
    const char* name;
    Bytes bytes;
    Failure failure;
    State found;  // when it succeeds
  };
  // In rows that fail, `found` is a filler that is not checked. The last two rows have the magic,
  // but fewer than 48 bytes before the trailer, so there is no whole start to write back:
  // TooShort, where files without a trailer give NotWee.
  const Case cases[] = {
      {"open", open, Failure::None, State::Open},
      {"locked", locked, Failure::None, State::Locked},
      {"torn", torn, Failure::None, State::Locked},
      {"rewritten", rewritten, Failure::None, State::Changed},
      {"plain", content, Failure::NotWee, State::Open},
      {"locked, appended to", concat(locked, pattern(10)), Failure::NotWee, State::Open},
      {"95 bytes", pattern(95), Failure::NotWee, State::Open},
      {"empty", Bytes(), Failure::NotWee, State::Open},
      {"96-byte WEE", withMagic(96), Failure::TooShort, State::Open},
      {"143-byte WEE", withMagic(143), Failure::TooShort, State::Open},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::string path = scratch.file(c.name, c.bytes);
    wee::Repair repaired;
    REQUIRE(wee::repair(path.c_str(), repaired).failure == c.failure);
    if (c.failure != Failure::None) {
      CHECK(support::readBytes(path) == c.bytes);
      continue;
    }
    CHECK(repaired.state == c.found);
    const Bytes replaced(repaired.replaced.begin(), repaired.replaced.begin() + static_cast<std::ptrdiff_t>(repaired.replacedLength));
    // A file that was already open has nothing replaced, so the length must be zero. In the other
    // successful rows it is the whole old start, even where, as in the torn one, some of its bytes
    // were right.
    CHECK(replaced == (c.found == State::Open ? Bytes() : slice(c.bytes, 0, 48)));
    CHECK(support::readBytes(path) == open);
  }
  wee::Repair repaired;
  const wee::Outcome missing = wee::repair(support::join(scratch.dir, "missing").c_str(), repaired);
  CHECK(missing.failure == Failure::Open);
  CHECK(missing.io.error == ENOENT);
  CHECK_FALSE(support::exists(support::join(scratch.dir, "missing")));

  // A writer: it waits for the writers' lock as resign and unsign do, and
  // gives up untouched while another holds it.
  const std::string held = scratch.file("held", rewritten);
  {
    support::HeldLock lock(held);
    REQUIRE(lock.held);
    const wee::Outcome busy = wee::repair(held.c_str(), repaired);
    CHECK(busy.failure == Failure::Open);
    // Failing to get the writers' lock is reported as an Open failure with EAGAIN, which tells it
    // from the missing file's ENOENT above.
    CHECK(busy.io.error == EAGAIN);
    CHECK(support::readBytes(held) == rewritten);
  }
  // The same call goes through once the block has ended and the lock is released, so the refusal
  // before it was due to the lock and not to the file's contents.
  CHECK(wee::repair(held.c_str(), repaired).failure == Failure::None);
  CHECK(support::readBytes(held) == open);
}

TEST_CASE("an append lands after what another handle appended, and a positioned write after it where it is told") {
  Scratch scratch;
  const Bytes content = pattern(300, 1);
  const std::string path = scratch.file("appended", content);
  wee::OpenFile file;
  REQUIRE_FALSE(wee::openFile(path.c_str(), wee::OpenMode::Append, file).failed());
  // The size is the one measured when the file was opened. The write through the other handle
  // below makes it out of date, and appendAtEnd must not take it for the end.
  CHECK(file.size == 300);
  {
    support::SecondHandle other(path);
    REQUIRE(other.isOpen());
    REQUIRE(other.write(300, Bytes{1, 2, 3}));  // another program grows the file
  }
  std::size_t appended = 0;
  // The ten bytes must land at 303. At the remembered 300 they would write over the other
  // program's 1, 2, 3.
  CHECK_FALSE(wee::appendAtEnd(file, pattern(10, 50).data(), 10, appended).failed());
  CHECK(appended == 10);
  std::int64_t size = 0;
  CHECK_FALSE(wee::measureSize(file, size).failed());
  CHECK(size == 313);
  // The same handle must also write at a given offset. On Linux a descriptor opened with O_APPEND
  // would put even a pwrite at the end, so this would land at 313 and not at 303.
  CHECK_FALSE(wee::writeAt(file, 303, Bytes{9, 9}.data(), 2).failed());
  CHECK_FALSE(wee::closeFile(file).failed());
  // The order is 300 bytes of content, the other program's 1, 2, 3, then 9, 9 over the first two
  // appended bytes, then the eight left of the appended ten.
  CHECK(support::readBytes(path) == concat(concat(content, Bytes{1, 2, 3, 9, 9}), slice(pattern(10, 50), 2, 8)));
}

TEST_CASE("the unwritten gap before a file's last written stretch is found, never one before earlier data") {
  Scratch scratch;
  // Written: bytes 0..99, 8192..8291 and 16864..16866, the rest never:
  // the gap sought begins past 8291, not at the first hole past 99.
  const std::string path = scratch.file("gaps", pattern(100, 3));
  wee::OpenFile file;
  REQUIRE_FALSE(wee::openFile(path.c_str(), wee::OpenMode::Append, file).failed());
  // Writing past the end makes the file longer and leaves a stretch in between that reads as
  // zeros. The file ends up with two such stretches, and only the one just before 16864 is asked
  // for.
  REQUIRE_FALSE(wee::writeAt(file, 8192, pattern(100, 4).data(), 100).failed());
  REQUIRE_FALSE(wee::writeAt(file, 16864, Bytes{'Z', '0', 'B'}.data(), 3).failed());
  std::int64_t start = 0;
  // File systems keep track of holes by whole blocks, so the start found may lie after 8292: with
  // blocks of 4096 bytes, 8192..12287 counts as written and the gap begins at 12288. The check
  // below therefore takes a range.
  REQUIRE_FALSE(wee::unwrittenBefore(file, 16864, start).failed());
  // Where the file system tells no holes (Windows), nothing is known: the offset itself.
  CHECK((start == 16864 || (start >= 8292 && start < 16864)));
#ifdef __linux__
  CHECK(start < 16864);  // ext4 and tmpfs leave the gap unwritten
#endif
  CHECK_FALSE(wee::closeFile(file).failed());
  CHECK(support::sizeOf(path) == 16867);

  // Written through: no gap, the offset itself.
  const std::string dense = scratch.file("dense", pattern(16867, 5));
  wee::OpenFile whole;
  REQUIRE_FALSE(wee::openFile(dense.c_str(), wee::OpenMode::Append, whole).failed());
  REQUIRE_FALSE(wee::unwrittenBefore(whole, 16864, start).failed());
  CHECK(start == 16864);
  CHECK_FALSE(wee::closeFile(whole).failed());
}

TEST_CASE("open failures carry errno and the C library's text") {
  Scratch scratch;
  const std::string missing = support::join(scratch.dir, "missing");
  bool answer = false;
  wee::Outcome outcome = wee::isWee(missing.c_str(), answer);
  CHECK(outcome.failure == Failure::Open);
  CHECK(outcome.io.error == ENOENT);
  CHECK(std::string(outcome.io.syscall) == "open");
  // This is the plain text of the error, without the call or the path; the name of the call is
  // kept apart in `syscall`.
  CHECK(wee::errorText(outcome.io.error) == "No such file or directory");
  CHECK_FALSE(support::exists(missing));
  CHECK(wee::resign(missing.c_str()).io.error == ENOENT);
  CHECK(wee::unsign(missing.c_str()).io.error == ENOENT);

  const std::string dir = support::join(scratch.dir, "folder");
  support::makeDir(dir);
  for (auto operation : kLockAndOpen) {
    outcome = operation(dir.c_str());
    CHECK(outcome.failure == Failure::Open);
    CHECK(outcome.io.error == kDirectoryOpenError);
  }
  // Readers refuse a folder at the open as well, so callers see one failure for it and not a later
  // read error.
  outcome = wee::isWee(dir.c_str(), answer);
  CHECK(outcome.failure == Failure::Open);
  CHECK(outcome.io.error == kDirectoryOpenError);
  CHECK(wee::errorText(EACCES) == "Permission denied");
}

TEST_CASE("errno values keep their own names, and the numbers Node's fs gives them") {
  // On POSIX, Node's number is simply the negated errno. On Windows libuv has numbers of its own,
  // and an errno it does not cover falls back to the negated value. 4000 stands for a number that
  // has no name: it gives UNKNOWN, with the number still negated.
  const struct {
    int error;
    const char* name;
    int nodeNumber;  // Windows: libuv's, where it has one
  } cases[] = {
#ifdef _WIN32
      {ENOENT, "ENOENT", -4058},       {EACCES, "EACCES", -4092},       {ETIMEDOUT, "ETIMEDOUT", -4039},
      {ENOTCONN, "ENOTCONN", -4053},   {ENOTSUP, "ENOTSUP", -4049},     {EOPNOTSUPP, "EOPNOTSUPP", -EOPNOTSUPP},
      {ENOLCK, "ENOLCK", -ENOLCK},     {EWOULDBLOCK, "EWOULDBLOCK", -EWOULDBLOCK},
#else
      {ENOENT, "ENOENT", -ENOENT},     {EACCES, "EACCES", -EACCES},     {ETIMEDOUT, "ETIMEDOUT", -ETIMEDOUT},
      {ENOTCONN, "ENOTCONN", -ENOTCONN}, {ENOTSUP, "ENOTSUP", -ENOTSUP}, {ENOLCK, "ENOLCK", -ENOLCK},
      {EDQUOT, "EDQUOT", -EDQUOT},     {ESTALE, "ESTALE", -ESTALE},     {EAGAIN, "EAGAIN", -EAGAIN},
#endif
      {4000, "UNKNOWN", -4000},
  };
  for (const auto& entry : cases) {
    CAPTURE(entry.error);
    CHECK(std::string(wee::errorName(entry.error)) == entry.name);
    CHECK(wee::nodeErrorNumber(entry.error) == entry.nodeNumber);
  }
}

#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 32)
// Where glibc names its errno values, the list kept for other C libraries
// must agree with it (but for ENOTSUP, which libuv names as the list does).
TEST_CASE("the errno names written out agree with the C library's own") {
  for (int error = 1; error < 4096; ++error) {
    const char* listed = wee::listedErrorName(error);
    // The list need not cover each number; only those it names are compared.
    if (!listed) continue;
    CAPTURE(error);
    CHECK(std::string(listed) == wee::errorName(error));
    // On Linux ENOTSUP and EOPNOTSUPP are one and the same number, so two lists can give it
    // different names and both be right.
    CHECK((std::string(listed) == ::strerrorname_np(error) || error == ENOTSUP));
  }
}
#endif
#endif

// Stands for a system call: fails with `error` `failures` times, then
// succeeds, each call taking `duration`.
struct Flaky {
  int failures;
  int error = EINTR;
  std::chrono::milliseconds duration{0};
  int calls = 0;
  // Spins on the steady clock until `duration` has passed; with the default of zero the loop ends
  // at once. errno is set last, just before the return, so nothing in between can change it. With
  // failures = 1, the first call gives -1 and the second 0.
  int operator()() {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
    }
    ++calls;
    if (calls > failures) return 0;
    errno = error;
    return -1;
  }
};

TEST_CASE("an interrupted call is tried again a bounded number of times, then fails with EINTR") {
  const int most = wee::kInterruptedRetries;
  // The first call comes on top of the retries, so at most kInterruptedRetries + 1 are made. With
  // exactly `most` failures the last permitted call succeeds; with one more failure the number of
  // calls is the same, but that last one fails too. EIO is not an interruption and gets no second
  // try.
  const struct {
    const char* name;
    int failures, error, result, calls;
  } cases[] = {
      {"succeeds at once", 0, EINTR, 0, 1},
      {"interrupted once", 1, EINTR, 0, 2},
      {"interrupted as often as it is tried again", most, EINTR, 0, most + 1},
      {"interrupted once more than that", most + 1, EINTR, -1, most + 1},
      {"interrupted a thousand times", 1000, EINTR, -1, most + 1},
      {"another failure", 1000, EIO, -1, 1},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    Flaky call{c.failures, c.error};
    errno = 0;
    // The lambda refers to `call` itself and does not copy it, so the count checked below is that
    // of the object in this loop.
    CHECK(wee::retryInterrupted([&] { return call(); }) == c.result);
    CHECK(call.calls == c.calls);
    // The retry loop must leave the errno of the last call as it was, since callers report it.
    if (c.result < 0) CHECK(errno == c.error);
  }
  // Slow calls are tried again only until kInterruptedWait has passed since
  // the first was interrupted: with 100 ms and 30 ms a call, 4 more at most
  // (fewer when this thread is held up).
  static_assert(wee::kInterruptedWait == std::chrono::milliseconds{100}, "the bound below is worked out for 100 ms");
  // The first call ends at 30 ms, so the wait runs until 130. Calls started at 30, 60, 90 and 120
  // are still inside it, and none may start at 150: five calls in all. The ten failures keep a
  // success from ending the loop sooner.
  Flaky slow{10, EINTR, std::chrono::milliseconds{30}};
  CHECK(wee::retryInterrupted([&] { return slow(); }) == -1);
  CHECK(errno == EINTR);
  CHECK(slow.calls <= 5);
}

TEST_CASE("a path outside ASCII reaches the file it names") {
  Scratch scratch;
  // A hex escape takes in all the hex digits that follow it. Here 'o', '-' and '.' come after the
  // escapes and are none; a letter from a to f in their place would change the name.
  const std::string path = scratch.file("vid\xC3\xA9o-\xE6\x97\xA5\xE6\x9C\xAC.bin", pattern(200));  // vidéo-日本.bin
  bool appended = false;
  REQUIRE(wee::sign(path.c_str(), {3, 4}, appended).failure == Failure::None);
  CHECK(support::readBytes(path) == signedByHand(pattern(200), 3, 4));
  CHECK(answerOf(path));
  // Bytes that are not UTF-8 name no file.
  CHECK(wee::isWee(support::join(scratch.dir, "bad\xFF").c_str(), appended).failure == Failure::Open);
}

#ifdef _WIN32
TEST_CASE("Windows paths are put in the long-path namespace as Node's fs puts them") {
  const std::wstring longName(300, L'x');
  const struct {
    const wchar_t* full;
    std::wstring expected;
  } cases[] = {
      {L"C:\\videos\\clip.mp4", L"\\\\?\\C:\\videos\\clip.mp4"},
      {L"d:\\clip.mp4", L"\\\\?\\d:\\clip.mp4"},
      {L"\\\\server\\share\\clip.mp4", L"\\\\?\\UNC\\server\\share\\clip.mp4"},
      {L"\\\\?\\C:\\videos\\clip.mp4", L"\\\\?\\C:\\videos\\clip.mp4"},
      {L"\\\\?\\UNC\\server\\share\\clip.mp4", L"\\\\?\\UNC\\server\\share\\clip.mp4"},
      {L"\\\\.\\pipe\\signer", L"\\\\.\\pipe\\signer"},
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},
  };
  for (const auto& entry : cases) CHECK(wee::namespacedPath(entry.full) == entry.expected);
  CHECK(wee::namespacedPath(L"C:\\" + longName) == L"\\\\?\\C:\\" + longName);

  // Resolved first: the current folder, '/', '.' and '..'; a \\?\ path is left alone.
  std::wstring path;
  // The relative path below is resolved against the current folder, so the folder has to be a
  // known one.
  REQUIRE(SetCurrentDirectoryW(L"C:\\windows"));
  REQUIRE(wee::windowsPath("clip.mp4", path));
  CHECK(path == L"\\\\?\\C:\\windows\\clip.mp4");
  REQUIRE(wee::windowsPath("C:/videos/./new/../clip.mp4", path));
  CHECK(path == L"\\\\?\\C:\\videos\\clip.mp4");
  // Windows does not resolve '..' behind \\?\, so such a path goes through character for
  // character; cleaning it up could name another file.
  REQUIRE(wee::windowsPath("\\\\?\\C:\\videos\\..\\clip.mp4", path));
  CHECK(path == L"\\\\?\\C:\\videos\\..\\clip.mp4");
  REQUIRE(wee::windowsPath("//server/share/a/../clip.mp4", path));
  CHECK(path == L"\\\\?\\UNC\\server\\share\\clip.mp4");
}

TEST_CASE("a file is opened through a path of more than 300 characters") {
  Scratch scratch;
  std::string dir = scratch.dir;
  // Six folders of 60 characters, each with its separator, add 366 characters to the scratch
  // folder's path: more than the classic limit of 260, though no single name is long.
  for (int level = 0; level < 6; ++level) {
    dir = support::join(dir, std::string(60, static_cast<char>('a' + level)));
    support::makeDir(dir);
  }
  // Scratch::file joins its own folder in front of the name, so that folder and the separator
  // after it are cut off here first.
  const std::string path = scratch.file(dir.substr(scratch.dir.size() + 1) + "\\clip.mp4", pattern(300));
  REQUIRE(path.size() > 300);
  bool appended = false;
  REQUIRE(wee::sign(path.c_str(), {5, 6}, appended).failure == Failure::None);
  CHECK(appended);
  CHECK(answerOf(path));
  CHECK(wee::resign(path.c_str()).failure == Failure::None);
  CHECK(wee::unsign(path.c_str()).failure == Failure::None);
  CHECK(support::readBytes(path) == signedByHand(pattern(300), 5, 6));
}
#endif

TEST_CASE("while another holds the writers' lock, writers give up with EAGAIN and readers go on") {
  Scratch scratch;
  const Bytes open = signedByHand(pattern(300), 1, 2);
  const std::string path = scratch.file("held", open);
  {
    support::HeldLock held(path);
    REQUIRE(held.held);
    // Readers do not take the writers' lock, so they answer at once while it is held.
    CHECK(answerOf(path));
    wee::WeeHeader ids;
    CHECK(wee::getIds(path.c_str(), ids).failure == Failure::None);
    bool appended = false;
    // The three writers run one after the other while the list is built, before the loop starts.
    // sign must give up too, although the file is signed already and it would have nothing to
    // write: it needs the lock before it can know that.
    for (const wee::Outcome& outcome :
         {wee::resign(path.c_str()), wee::unsign(path.c_str()), wee::sign(path.c_str(), {1, 2}, appended)}) {
      CHECK(outcome.failure == Failure::Open);
      CHECK(outcome.io.error == EAGAIN);
      // The call is named "flock" on Windows as well, so callers can tell a busy lock from a
      // failed open by one name on every platform.
      CHECK(std::string(outcome.io.syscall) == "flock");
    }
    CHECK(support::readBytes(path) == open);
  }
  CHECK(wee::resign(path.c_str()).failure == Failure::None);  // and the lock is free again once released
}

// The holder is this process itself, through another descriptor: a wait
// that blocked for good would deadlock here.
TEST_CASE("a wait for a lock held through another descriptor ends at the deadline or when stopped, and leaves no signal") {
  Scratch scratch;
  const std::string path = scratch.file("held", signedByHand(pattern(300), 1, 2));
  support::HeldLock held(path);
  REQUIRE(held.held);
#ifndef _WIN32
  sigset_t maskBefore;
  // With a null set pthread_sigmask only reports this thread's mask; the first argument is then
  // ignored.
  REQUIRE(pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore) == 0);
#endif
  const wee::Clock::time_point started = wee::Clock::now();
  CHECK(wee::resign(path.c_str()).io.error == EAGAIN);
  // Giving up early would be wrong as well: the default wait lasts at least kLockWait.
  CHECK(wee::Clock::now() - started >= wee::kLockWait);
#ifndef _WIN32
  sigset_t maskAfter;
  sigset_t pending;
  REQUIRE(pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter) == 0);
  REQUIRE(sigpending(&pending) == 0);
  // If the wait is cut short by means of a signal, that signal must not stay blocked or pending in
  // the calling thread, where it could hit unrelated code later. sigismember gives -1 for a number
  // it does not accept, hence the test against 1 and not for 0.
  for (int signal = 1; signal < NSIG; ++signal) {
    CAPTURE(signal);
    CHECK(sigismember(&maskAfter, signal) == sigismember(&maskBefore, signal));
    CHECK(sigismember(&pending, signal) != 1);
  }
#endif

  wee::Job job;
  job.op = wee::operationNamed("unsign");
  job.path = path;
  std::thread waiting([&] { job.op->run(job); });
  // Gives the thread time to reach its wait, so that the stop meets a writer that is really
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const wee::Clock::time_point stopping = wee::Clock::now();
  wee::stopWaiting(job.writer);
  // The job is shared with the thread by reference, so its outcome may be read only after the
  // join.
  waiting.join();
  CHECK(job.outcome.io.error == EAGAIN);
  CHECK(wee::Clock::now() - stopping < wee::kLockWait);
  CHECK(support::readBytes(path) == signedByHand(pattern(300), 1, 2));
}

TEST_CASE("sign refuses a file that starts with a locked header, and writes nothing") {
  Scratch scratch;
  Bytes locked = concat(scrambled(header(7, 9)), pattern(500));  // a locked WEE appended to
  const std::string path = scratch.file("appended", locked);
  bool appended = true;
  // sign saves bytes 0..47 as the original start. Here they are a locked header, so a new trailer
  // would save that header, and unsign would later write it back in place of the true start.
  CHECK(wee::sign(path.c_str(), {1, 2}, appended).failure == Failure::Locked);
  CHECK(support::readBytes(path) == locked);
  // 0x06 becomes 0x07, which unscrambles to 0x5B and not to 'Z', so the refusal no longer applies.
  locked[0] ^= 1;  // one bit off the magic: an ordinary start
  const std::string other = scratch.file("ordinary", locked);
  CHECK(wee::sign(other.c_str(), {1, 2}, appended).failure == Failure::None);
  CHECK(appended);
}

#ifndef _WIN32
// The promise functions run jobs on libuv's pool threads: many at once, on
// one file and on many, each job copied in and out whole.
TEST_CASE("jobs run on many threads at once take turns on one file and leak nothing") {
  Scratch scratch;
  const Bytes content = pattern(400, 9);
  const std::string shared = scratch.file("shared", content);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  // The worker threads only count, and the checks are made after they have all been joined.
  std::atomic<int> appended{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = scratch.file("own" + std::to_string(t), signedByHand(content, t, t));
      for (int round = 0; round < kRounds; ++round) {
        for (const char* name : {"sign", "resign", "isWee", "unsign", "getIds"}) {
          wee::Job job;
          job.op = wee::operationNamed(name);
          // The readers go to the thread's own file, whose ids are known, and the writers all meet
          // on the shared one. The result of a reader can thus be checked exactly, whatever the
          // other threads are doing.
          const bool reads = std::strcmp(name, "isWee") == 0 || std::strcmp(name, "getIds") == 0;
          job.path = reads ? own : shared;
          job.ids = {static_cast<std::uint32_t>(t), 1};
          job.op->run(job);
          // Of the rows used here only sign takes ids, and its answer tells whether it appended.
          if (job.op->takesIds && job.answer) ++appended;
          if (job.outcome.failed()) ++unexpected;
          // An id that is not t means that this job was given another job's result.
          if (job.found.fields && job.found.ids.id_user != static_cast<std::uint32_t>(t)) ++unexpected;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads of 150 rounds make 1200 calls of sign. The first to get the lock appends; each later
  // one must find the trailer, even when another thread has locked the start in between.
  CHECK(appended == 1);
  CHECK(unexpected == 0);
  wee::Job open;
  open.op = wee::operationNamed("unsign");
  open.path = shared;
  // unsign leaves an open file alone, so the test need not know in which state the last thread
  // left it.
  open.op->run(open);
  CHECK(slice(support::readBytes(shared), 0, 400) == content);
}
#endif

TEST_CASE("every row runs, and a batch row names a readers' row that runs each path and answers fields") {
  for (const wee::Operation& op : wee::kOperations) {
    CAPTURE(op.name);
    if (op.answer != wee::Answer::Each) {
      CHECK(static_cast<bool>(op.run));
      CHECK(op.synchronous);
      continue;
    }
    CHECK_FALSE(op.synchronous);
    // A batch row may lack the name of its single-path row, or name one that does not exist; both
    // end as a null pointer, which the REQUIRE catches before it is used.
    const wee::Operation* each = op.each ? wee::operationNamed(op.each) : nullptr;
    REQUIRE(each != nullptr);
    CHECK(static_cast<bool>(each->run));
    CHECK(each->answer == wee::Answer::Fields);
    CHECK(each->arity == 1);
    CHECK_FALSE(each->takesIds);
  }
}

// The lines of writers by themselves, on a made-up file: who holds the
// turn, who is called back, in which order.
TEST_CASE("writers of one file in one process are served in the order they came") {
  // The key only names a line of waiting writers. No file is opened, so the numbers can be
  // anything that other tests do not use.
  const wee::FileKey key{0xFEEDu, 0xC0FFEEu};
  std::string served;
  struct Call {
    std::string* log;
    char name;
  };
  const auto note = [](void* context) {
    auto* call = static_cast<Call*>(context);
    call->log->push_back(call->name);
  };
  wee::Turn first;
  wee::Turn second;
  wee::Turn third;
  wee::Turn fourth;
  // LockWait::Once does not block: it takes the turn if the line is empty, and otherwise answers
  // false, but keeps the place in the line.
  CHECK(first.take(key, wee::LockWait::Once));
  CHECK_FALSE(second.take(key, wee::LockWait::Once));
  CHECK_FALSE(third.take(key, wee::LockWait::Once));
  Call b{&served, 'b'}, c{&served, 'c'}, d{&served, 'd'};
  CHECK(second.callWhenHeld(note, &b));
  {
    // Leaving the block destroys this Turn, which takes it out of the middle of the line. When
    // second leaves, the turn must pass over it to third.
    wee::Turn givesUp;  // leaves the line before its turn comes
    CHECK_FALSE(givesUp.take(key, wee::LockWait::Once));
  }
  CHECK(third.callWhenHeld(note, &c));
  CHECK_FALSE(fourth.take(key, wee::LockWait::Once));
  CHECK(served.empty());
  // The callback runs inside leave, on the same thread, so `served` can be checked straight away.
  first.leave();
  CHECK(served == "b");
  CHECK(second.take(key, wee::LockWait::Once));  // held now: a try again goes through
  second.leave();
  CHECK(served == "bc");
  // Not armed yet when its turn came: it finds the turn its own.
  third.leave();
  // fourth was handed the turn before it had asked to be called. callWhenHeld then answers false
  // and never calls, so the caller must go on by itself; waiting for the call would be waiting for
  // ever.
  CHECK_FALSE(fourth.callWhenHeld(note, &d));
  CHECK(served == "bc");
  // Another file's line is another line; a writer moved there leaves this one.
  wee::Turn elsewhere;
  CHECK(elsewhere.take(wee::FileKey{0xFEEDu, 1}, wee::LockWait::Once));
  // Asking for another key gives up the turn held in the first line and joins the end of the new
  // one, here behind fourth.
  CHECK_FALSE(elsewhere.take(key, wee::LockWait::Once));
  fourth.leave();
  CHECK(elsewhere.take(key, wee::LockWait::Once));
}

TEST_CASE("writers queued behind another process's hold count their wait from when it was first found") {
  const wee::FileKey key{0xFEEDu, 0xBEEFu};
  wee::Turn ahead;
  REQUIRE(ahead.take(key, wee::LockWait::Once));
  const wee::Clock::time_point found = ahead.lockBusySince();  // the lock is busy: from now
  wee::Turn behind;
  REQUIRE_FALSE(behind.take(key, wee::LockWait::Once));
  ahead.leave();  // gave up, without the lock
  REQUIRE(behind.take(key, wee::LockWait::Once));
  CHECK(behind.lockBusySince() >= found);
  CHECK(behind.lockBusySince() <= wee::Clock::now());
  // A writer that took the lock ends it: the next one found busy waits afresh.
  behind.tookLock();
  wee::Turn later;
  REQUIRE_FALSE(later.take(key, wee::LockWait::Once));
  // Puts some time between the old mark and `handedOn`, so that an old mark passed on by mistake
  // is earlier and fails the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds{5});
  // Read before the leave that hands the turn over, so that a wait begun afresh cannot be earlier
  // than it.
  const wee::Clock::time_point handedOn = wee::Clock::now();
  behind.leave();
  REQUIRE(later.take(key, wee::LockWait::Once));
  CHECK(later.lockBusySince() >= handedOn);
}

// A writer on another thread waits for its turn, and gets it once handed on.
TEST_CASE("a patient writer waits on its thread until the turn is handed to it") {
  const wee::FileKey key{0xFEEDu, 0xAAAAu};
  wee::Turn holder;
  REQUIRE(holder.take(key, wee::LockWait::Patient));
  std::atomic<bool> served{false};
  std::thread waiting([&] {
    wee::Turn turn;
    served = turn.take(key, wee::LockWait::Patient);
  });
  // A thread that starts late can only make the next check pass more easily, never fail, so the
  // short sleep cannot break a good run.
  std::this_thread::sleep_for(std::chrono::milliseconds{20});
  CHECK_FALSE(served);
  holder.leave();
  // The join returns only if leave woke the waiting thread; without that the test would hang here.
  waiting.join();
  CHECK(served);
}

TEST_CASE("the file stays open to a second handle, for reading and writing") {
  Scratch scratch;
  const std::string path = scratch.file("shared", signedByHand(pattern(300), 1, 2));
  {
    wee::OpenFile file;
    REQUIRE_FALSE(wee::openFile(path.c_str(), wee::OpenMode::ReadWrite, file).failed());
    // On Windows a second open depends on the sharing mode of the first, so this holds openFile to
    // letting others in, for reading and writing.
    support::SecondHandle other(path);
    REQUIRE(other.isOpen());
    CHECK(other.write(100, Bytes{9, 9, 9}));
    Bytes seen(3);
    CHECK_FALSE(wee::readAt(file, 100, seen.data(), seen.size()).failed());
    CHECK(seen == Bytes{9, 9, 9});
  }
  // This handle has the file open but does not hold the writers' lock, so resign and unsign must
  // not wait for it or fail on account of it.
  support::SecondHandle holder(path);
  REQUIRE(holder.isOpen());
  CHECK(wee::resign(path.c_str()).failure == Failure::None);
  CHECK(wee::unsign(path.c_str()).failure == Failure::None);
  CHECK(holder.write(0, Bytes{1}));
}

TEST_CASE("a read that meets the end early fails rather than leaving the buffer as it was") {
  Scratch scratch;
  const std::string path = scratch.file("short", pattern(10));
  wee::OpenFile file;
  REQUIRE_FALSE(wee::openFile(path.c_str(), wee::OpenMode::Read, file).failed());
  CHECK(file.size == 10);
  Bytes buffer(8);
  // From offset 5 only 5 of the 8 bytes asked for exist. The short read has to become an error,
  // since the caller would otherwise take the last 3 bytes of the buffer for file data.
  const wee::IoStatus read = wee::readAt(file, 5, buffer.data(), buffer.size());
  CHECK(read.error == EIO);
  CHECK(std::string(read.syscall) == "read");
  CHECK_FALSE(wee::closeFile(file).failed());
}

TEST_CASE("a file over 4 GiB is signed, locked and opened at 64-bit offsets") {
  Scratch scratch;
  // Cut to 32 bits, this size is 1001. A trailer written through a 32-bit offset would land there,
  // and the check for zeros at size - 4 * kGiB looks at exactly that place.
  const std::int64_t size = 4 * kGiB + 1001;
  const Bytes head = pattern(48, 200);
  const std::string path = scratch.file("big", head);
  support::resize(path, size);

  bool appended = false;
  REQUIRE(wee::sign(path.c_str(), {123, 456}, appended).failure == Failure::None);
  CHECK(support::sizeOf(path) == size + 96);
  CHECK(support::readRange(path, size, 48) == header(123, 456));
  CHECK(support::readRange(path, size - 4 * kGiB, 3) == Bytes(3, 0));  // nothing written 4 GiB low
  REQUIRE(wee::resign(path.c_str()).failure == Failure::None);
  CHECK(support::readRange(path, 0, 48) == scrambled(header(123, 456)));
  // The saved start lies past 4 GiB, so getting `head` back shows that it was read at the right
  // offset as well.
  REQUIRE(wee::unsign(path.c_str()).failure == Failure::None);
  CHECK(support::readRange(path, 0, 48) == head);
  wee::WeeHeader ids;
  CHECK(wee::getIds(path.c_str(), ids).failure == Failure::None);
  CHECK(ids.id_video == 456u);
}

TEST_CASE("an append cut short leaves the file as it was") {
  // The limit is either set by the runner from outside (Windows, under
  // prlimit) or by this process on itself.
  std::int64_t limit = support::fileSizeLimitFromOutside();
  // A limit of 0 means that nothing was set from outside, so the test sets one on its own process
  // and has to lift it again at the end.
  const bool own = limit == 0;
  if (own) {
    limit = 64 * 1024;
    if (!support::limitFileSize(limit)) {
      MESSAGE("skipped: this platform sets the file-size limit from outside");
      return;
    }
  }
  Scratch scratch;
  // At limit - 50 only 50 of the trailer's 96 bytes fit: the whole header and two bytes of the
  // saved start. Left there, they would be rubbish at the end of the file, so sign must cut it
  // back to `size`. At the limit itself the first byte already fails.
  for (const std::int64_t size : {limit - 50, limit}) {  // a part-way write, then none at all
    const Bytes head = pattern(48, 5);
    const std::string path = scratch.file("limited", head);
    support::resize(path, size);
    bool appended = false;
    const wee::Outcome outcome = wee::sign(path.c_str(), {1, 2}, appended);
    CHECK(outcome.failure == Failure::Write);
    // Which error a full file gives depends on the platform, so only its presence is checked.
    CHECK(outcome.io.error != 0);
    MESSAGE("append past the limit: " << wee::errorText(outcome.io.error));
    CHECK(support::sizeOf(path) == size);
    CHECK(support::readRange(path, 0, 48) == head);
  }
  // Lifted only if it was set here; the test cases after this one write files too.
  if (own) support::unlimitFileSize();
}

// Counts the test cases, so that main can end with a plain summary line.
struct Tally : doctest::IReporter {
  // doctest makes the listener itself, out of main's reach, so the totals are static.
  static unsigned passed, failed;
  explicit Tally(const doctest::ContextOptions&) {}
  void test_run_end(const doctest::TestRunStats& stats) override {
    failed = stats.numTestCasesFailed;
    // The number of test cases that pass the filters is the number run, failed ones included.
    passed = stats.numTestCasesPassingFilters - failed;
  }
  // These members are pure virtual in doctest's IReporter and must all be defined, even where
  // there is nothing to do.
  void report_query(const doctest::QueryData&) override {}
  void test_run_start() override {}
  void test_case_start(const doctest::TestCaseData&) override {}
  void test_case_reenter(const doctest::TestCaseData&) override {}
  void test_case_end(const doctest::CurrentTestCaseStats&) override {}
  void test_case_exception(const doctest::TestCaseException&) override {}
  void subcase_start(const doctest::SubcaseSignature&) override {}
  void subcase_end() override {}
  void log_assert(const doctest::AssertData&) override {}
  void log_message(const doctest::MessageData&) override {}
  void test_case_skipped(const doctest::TestCaseData&) override {}
};
unsigned Tally::passed = 0;
unsigned Tally::failed = 0;
// A listener runs beside whichever reporter is chosen on the command line, so the normal output
// stays.
REGISTER_LISTENER("tally", 1, Tally);

int main(int argc, char** argv) {
  doctest::Context context(argc, argv);
  const int status = context.run();
  // True for options that only ask something, such as listing the test cases; no tests ran then,
  // and a summary would mislead.
  if (context.shouldExit()) return status;
  std::printf("%u passed, %u failed\n", Tally::passed, Tally::failed);
  return status;
}

// Test cases register themselves before main runs, so one defined after main is run like the
// others.
TEST_CASE("view gives the original's length and true start, refuses what has none, and waits for a writer") {
  Scratch scratch;
  const Bytes content = pattern(300, 5);
  const Bytes open = signedByHand(content, 7, 9);
  const Bytes lockedStart = scrambled(header(7, 9));
  const Bytes locked = concat(lockedStart, slice(open, 48, open.size() - 48));
  Bytes changed = open;
  changed[10] ^= 0xFF;
  using State = wee::WeeState;
  struct Case {
    const char* name;
    Bytes bytes;
    Failure failure;
    State state;
    std::int64_t size;
    Bytes start;
  };
  // The size is that of the original, without the 96 bytes of the trailer. For a locked file the
  // start must be the true one, which only the saved copy still holds. In the two rows that fail,
  // the state, size and start are fillers that are not checked.
  const Case cases[] = {
      {"plain", content, Failure::None, State::Plain, 300, slice(content, 0, 48)},
      {"short plain", pattern(20), Failure::None, State::Plain, 20, pattern(20)},
      {"empty", Bytes(), Failure::None, State::Plain, 0, Bytes()},
      {"open", open, Failure::None, State::Open, 300, slice(content, 0, 48)},
      {"locked", locked, Failure::None, State::Locked, 300, slice(content, 0, 48)},
      {"changed", changed, Failure::Changed, State::Plain, 0, Bytes()},
      {"locked, appended to", concat(locked, pattern(10)), Failure::Locked, State::Plain, 0, Bytes()},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::string path = scratch.file(c.name, c.bytes);
    wee::View found;
    const wee::Outcome outcome = wee::view(path.c_str(), found);
    CHECK(outcome.failure == c.failure);
    if (c.failure == Failure::None) {
      CHECK(found.state == c.state);
      CHECK(found.size == c.size);
      // A start is shorter than 48 bytes when the file is: 20 for the short one and 0 for the
      // empty one. Only the first startLength entries count.
      CHECK(Bytes(found.start.begin(), found.start.begin() + static_cast<std::ptrdiff_t>(found.startLength)) == c.start);
      CHECK(found.ids.id_user == (c.state == State::Plain ? 0u : 7u));
    }
    CHECK(support::readBytes(path) == c.bytes);
  }
  const std::string path = scratch.file("held", locked);
  {
    support::HeldLock held(path);
    REQUIRE(held.held);
    wee::View found;
    wee::Writer waiter;
    // With Once, view gives up at the first busy answer and does not sit out the wait. Unlike
    // isWee and getIds it needs the lock: a writer may be halfway through replacing the start it
    // has to report.
    waiter.wait = wee::LockWait::Once;
    const wee::Outcome busy = wee::view(path.c_str(), found, &waiter);
    CHECK(busy.failure == Failure::Open);
    CHECK(busy.io.error == EAGAIN);
    // Besides EAGAIN, `later` tells the caller how to go on: the lock is another holder's, so it
    // should pause and try again.
    CHECK(busy.io.later == wee::Later::Pause);
  }
  wee::View found;
  wee::Writer waiter;
  waiter.wait = wee::LockWait::Once;
  CHECK(wee::view(path.c_str(), found, &waiter).failure == Failure::None);
}
