// libFuzzer target: random file contents and sizes, random sequences of
// calls made through the operations table, each call checked against a
// model of what it may do to the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "../src/wee/operations.h"
#include "../test/native/support.h"

using support::Bytes;
using wee::Failure;

namespace {

#define EXPECT(condition)                                                   \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

constexpr std::size_t kBlock = wee::kWeeBlockSize;
constexpr std::size_t kTrailer = wee::kWeeTrailerSize;

Bytes scrambled(const Bytes& bytes, std::size_t from) {
  Bytes block(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(from + kBlock));
  wee::encryptDecrypt(block.data());
  return block;
}

bool carriesMagic(const Bytes& bytes) {
  return bytes.size() >= kTrailer && wee::hasWeeMagic(bytes.data() + bytes.size() - kTrailer);
}

Bytes withStart(Bytes bytes, const Bytes& start) {
  std::copy(start.begin(), start.end(), bytes.begin());
  return bytes;
}

// Whether `bytes` 0..47 are `front`'s first k bytes and `back`'s after
// them, for some k from 0 to 48: a write of one over the other cut short.
bool tornBetween(const Bytes& bytes, const Bytes& front, const Bytes& back) {
  for (std::size_t k = 0; k <= kBlock; ++k) {
    if (std::equal(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(k), bytes.begin()) &&
        std::equal(back.begin() + static_cast<std::ptrdiff_t>(k), back.end(), bytes.begin() + static_cast<std::ptrdiff_t>(k))) {
      return true;
    }
  }
  return false;
}

// Bytes 0..47 unscrambled are a header block of any ids: the magic, zeros from byte 11.
bool headerShaped(const Bytes& bytes) {
  const Bytes header = scrambled(bytes, 0);
  return wee::hasWeeMagic(header.data()) && std::all_of(header.begin() + 11, header.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether `bytes` 0..47 are `open`'s first k bytes then a header block
// scrambled (any ids) after them, for some k: an open cut short over a
// start locked with other ids than the trailer's (edited since).
bool tornOverHeader(const Bytes& bytes, const Bytes& open) {
  const Bytes header = scrambled(bytes, 0);
  for (std::size_t k = 0; k <= kBlock; ++k) {
    if (!std::equal(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(k), bytes.begin())) break;
    bool shaped = true;
    for (std::size_t i = k; i < kBlock && shaped; ++i) {
      shaped = i < 3 ? header[i] == static_cast<std::uint8_t>(wee::weeMagic[i]) : i < 11 || header[i] == 0;
    }
    if (shaped) return true;
  }
  return false;
}

// How bytes 0..47 of a WEE stand: its saved start, a locked start (the
// locked header of any ids, a tear between the two blocks, or the saved
// start's front over a locked header of any ids), or neither.
enum class Start { Open, Locked, Foreign };
Start startOf(const Bytes& bytes) {
  const Bytes locked = scrambled(bytes, bytes.size() - kTrailer);
  const Bytes open = scrambled(bytes, bytes.size() - kBlock);
  if (std::equal(open.begin(), open.end(), bytes.begin())) return Start::Open;
  if (headerShaped(bytes) || tornBetween(bytes, locked, open) || tornBetween(bytes, open, locked) ||
      tornOverHeader(bytes, open)) {
    return Start::Locked;
  }
  return Start::Foreign;
}

// What resign and unsign must answer: they write only over a start that
// is the saved start or a locked start.
Failure lockFailure(const Bytes& before) {
  if (!carriesMagic(before)) return Failure::NotWee;
  if (before.size() < static_cast<std::size_t>(wee::kMinLockableSize)) return Failure::TooShort;
  return startOf(before) == Start::Foreign ? Failure::Changed : Failure::None;
}

// What inspect must tell: a trailer or none, and bytes 0..47 as the writers judge them.
wee::WeeState stateOf(const Bytes& bytes) {
  using State = wee::WeeState;
  if (!carriesMagic(bytes)) {
    return bytes.size() >= kBlock && wee::hasWeeMagic(scrambled(bytes, 0).data()) ? State::PlainLockedStart : State::Plain;
  }
  if (bytes.size() < kBlock) return State::Changed;  // unreachable: a WEE holds 96 bytes
  switch (startOf(bytes)) {
    case Start::Open: return State::Open;
    case Start::Locked: return State::Locked;
    case Start::Foreign: return State::Changed;
  }
  return State::Changed;
}

const std::string& scratchPath() {
  static const std::string path = support::join(support::makeScratchDir(), "file");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string& path = scratchPath();
  std::remove(path.c_str());

  // The file: missing, or up to 400 bytes, sometimes with the magic or a
  // whole trailer placed at its end to reach the WEE paths.
  if (!input.ConsumeBool() || input.ConsumeBool()) {
    // Sizes at the format's limits are picked often; the fuzzer would rarely hit them.
    static constexpr std::size_t kEdges[] = {0, 1, 47, 48, 49, 95, 96, 97, 143, 144, 145, 192};
    const std::size_t length = input.ConsumeBool() ? input.PickValueInArray(kEdges)
                                                   : input.ConsumeIntegralInRange<std::size_t>(0, 400);
    Bytes content = input.ConsumeBytes<std::uint8_t>(length);
    content.resize(length);
    switch (input.ConsumeIntegralInRange(0, 5)) {
      case 1:
        if (content.size() >= kTrailer) std::copy(wee::weeMagic, wee::weeMagic + 3, content.end() - kTrailer);
        break;
      case 2:
        if (content.size() >= kTrailer) {
          const wee::Block header = wee::renderHeader({input.ConsumeIntegral<std::uint32_t>(), 7});
          std::copy(header.begin(), header.end(), content.end() - kTrailer);
        }
        break;
      case 3:  // a locked start with the trailer gone, as after an append to a locked WEE
        if (content.size() >= kBlock) {
          wee::Block header = wee::renderHeader({input.ConsumeIntegral<std::uint32_t>(), 9});
          wee::encryptDecrypt(header.data());
          std::copy(header.begin(), header.end(), content.begin());
        }
        break;
      case 4:  // a whole trailer, and a start torn between its blocks (or a locked header of other ids)
      case 5:
        if (content.size() >= static_cast<std::size_t>(wee::kMinLockableSize)) {
          const wee::Block header = wee::renderHeader({input.ConsumeIntegral<std::uint32_t>(), 7});
          std::copy(header.begin(), header.end(), content.end() - kTrailer);
          Bytes locked = scrambled(content, content.size() - kTrailer);
          if (input.ConsumeBool()) {  // a locked header of other ids
            const wee::Block other = wee::renderHeader({1, 2});
            locked = scrambled(Bytes(other.begin(), other.end()), 0);
          }
          const Bytes open = scrambled(content, content.size() - kBlock);
          const std::size_t k = input.ConsumeIntegralInRange<std::size_t>(0, kBlock);
          const bool locking = input.ConsumeBool();
          for (std::size_t i = 0; i < kBlock; ++i) content[i] = (i < k) == locking ? locked[i] : open[i];
          if (input.ConsumeBool()) content[input.ConsumeIntegralInRange<std::size_t>(0, kBlock - 1)] ^= input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        }
        break;
    }
    support::writeBytes(path, content);
  }

  std::optional<Bytes> signedStart;  // the first 48 bytes that sign saved
  for (int step = 0; step < 8 && input.remaining_bytes() > 0; ++step) {
    const bool existed = support::exists(path);
    const Bytes before = existed ? support::readBytes(path) : Bytes();
    const std::size_t length = before.size();
    Bytes expected = before;

    // Each call goes through its row, as the boundary makes it; a row this
    // target has no model for stops it at once. A batch's row has no run of
    // its own: each of its paths is a call of another row.
    const wee::Operation& op = wee::kOperations[input.ConsumeIntegralInRange<std::size_t>(0, std::size(wee::kOperations) - 1)];
    if (op.run == nullptr) continue;
    wee::Job job;
    job.op = &op;
    job.path = path;
    if (op.takesIds) job.ids = {input.ConsumeIntegral<std::uint32_t>(), input.ConsumeIntegral<std::uint32_t>()};
    op.run(job);
    const wee::Outcome& outcome = job.outcome;
    const wee::Found& found = job.found;
    const std::string name = op.name;
    const auto storedIds = [&] {
      return length >= kTrailer ? wee::parseHeader(before.data() + length - kTrailer) : wee::WeeHeader{};
    };
    const auto sameIds = [](const wee::WeeHeader& a, const wee::WeeHeader& b) {
      return a.id_user == b.id_user && a.id_video == b.id_video;
    };

    if (!existed) {
      // No operation creates a missing file; every one fails to open it.
      EXPECT(outcome.failure == Failure::Open);
      EXPECT(!support::exists(path));
      continue;
    }
    if (name == "isWee") {
      EXPECT(outcome.failure == Failure::None && job.answer == carriesMagic(before));
    } else if (name == "getIds") {
      EXPECT(outcome.failure == (length >= kTrailer ? Failure::None : Failure::NotWee));
      if (!outcome.failed()) EXPECT(found.fields == wee::kIdsField && sameIds(found.ids, storedIds()));
    } else if (name == "sign") {
      if (length < kBlock) {
        EXPECT(outcome.failure == Failure::TooShort);
      } else if (carriesMagic(before)) {
        EXPECT(outcome.failure == Failure::None && !job.answer);
      } else if (wee::hasWeeMagic(scrambled(before, 0).data())) {
        EXPECT(outcome.failure == Failure::Locked);
      } else {
        EXPECT(outcome.failure == Failure::None && job.answer);
        const wee::Block header = wee::renderHeader(job.ids);
        expected.insert(expected.end(), header.begin(), header.end());
        const Bytes saved = scrambled(before, 0);
        expected.insert(expected.end(), saved.begin(), saved.end());
        signedStart = Bytes(before.begin(), before.begin() + kBlock);
      }
    } else if (name == "inspect") {
      const wee::WeeState state = stateOf(before);
      EXPECT(outcome.failure == Failure::None && found.state == state);
      EXPECT(found.fields == (wee::kStateField | (wee::isWeeState(state) ? wee::kIdsField : 0u)));
      EXPECT(sameIds(found.ids, carriesMagic(before) ? storedIds() : wee::WeeHeader{}));
    } else if (name == "view") {
      const wee::WeeState state = stateOf(before);
      if (state == wee::WeeState::Changed || state == wee::WeeState::PlainLockedStart) {
        EXPECT(outcome.failure == (state == wee::WeeState::Changed ? Failure::Changed : Failure::Locked));
      } else {
        EXPECT(outcome.failure == Failure::None && found.state == state);
        const bool wee = carriesMagic(before);
        const std::size_t size = wee ? length - kTrailer : length;
        const Bytes start = wee ? scrambled(before, length - kBlock) : before;
        EXPECT(found.size == static_cast<std::int64_t>(size) && found.startLength == std::min(size, kBlock));
        EXPECT(std::equal(found.start.begin(), found.start.begin() + found.startLength, start.begin()));
        EXPECT(sameIds(found.ids, wee ? storedIds() : wee::WeeHeader{}));
      }
    } else if (name == "resign" || name == "unsign") {
      const bool lock = name == "resign";
      EXPECT(outcome.failure == lockFailure(before));
      if (!outcome.failed()) {
        expected = withStart(before, scrambled(before, length - (lock ? kTrailer : kBlock)));
        if (!lock && signedStart) EXPECT(Bytes(expected.begin(), expected.begin() + kBlock) == *signedStart);
      }
    } else if (name == "repair") {
      // Writes the saved start over any start of a WEE it may lock, and
      // tells what was there; an open WEE it leaves alone.
      const Failure refused = lockFailure(before);
      EXPECT(outcome.failure == (refused == Failure::Changed ? Failure::None : refused));
      if (!outcome.failed()) {
        const wee::WeeState state = stateOf(before);
        const bool wrote = state != wee::WeeState::Open;
        EXPECT(found.fields == (wee::kWasField | wee::kReplacedField) && found.state == state);
        EXPECT(found.replacedLength == (wrote ? kBlock : 0));
        EXPECT(std::equal(found.replaced.begin(), found.replaced.begin() + found.replacedLength, before.begin()));
        expected = withStart(before, scrambled(before, length - kBlock));
        if (signedStart) EXPECT(Bytes(expected.begin(), expected.begin() + kBlock) == *signedStart);
      }
    } else {
      std::fprintf(stderr, "no model of what %s may do\n", op.name);
      std::abort();
    }
    // Nothing outside the bytes the operation may write ever changes.
    EXPECT(support::readBytes(path) == expected);
  }
  return 0;
}
