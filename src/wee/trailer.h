// The WEE trailer: 96 bytes at the end of a marked file.
//
//   size - 96  header block (48 bytes)
//                0..2   magic "Z0B"
//                3..6   id_user,  uint32 little-endian (unaligned)
//                7..10  id_video, uint32 little-endian (unaligned)
//                11..47 zero when written, never interpreted
//   size - 48  saved-start block (48 bytes): the file's first 48 bytes as
//              they were when it was signed, passed through encryptDecrypt
//
// A locked file has its first 48 bytes replaced by the scrambled header
// block; an open one has its own first 48 bytes. The trailer is the same in
// both states. Everything here is pure: no I/O, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wee {

constexpr std::size_t kWeeBlockSize = 48;
constexpr std::size_t kWeeTrailerSize = 2 * kWeeBlockSize;

// Stored without a terminating zero.
constexpr char weeMagic[] = "Z0B";
constexpr std::size_t kWeeMagicSize = sizeof weeMagic - 1;

constexpr std::size_t kIdUserOffset = 3;
constexpr std::size_t kIdVideoOffset = 7;
// Where the header block's zeros begin, after the two ids.
constexpr std::size_t kHeaderZerosOffset = kIdVideoOffset + 4;

// Offsets of the two blocks inside the trailer.
constexpr std::size_t kHeaderBlockOffset = 0;
constexpr std::size_t kSavedStartOffset = kWeeBlockSize;

// The shortest file that can be signed: it must have 48 bytes to save.
constexpr std::int64_t kMinSignableSize = kWeeBlockSize;
// The shortest WEE whose trailer lies wholly after bytes 0..47, the bytes
// that locking and opening overwrite.
constexpr std::int64_t kMinLockableSize = kWeeTrailerSize + kWeeBlockSize;

// The scrambler's key byte. It is part of the file format, not a secret: a
// file locked with one key opens only with the same key.
constexpr std::uint8_t kScramblerKey = 0x5C;
static_assert(kScramblerKey != 0, "a zero key would leave blocks unchanged");

using Block = std::array<std::uint8_t, kWeeBlockSize>;
using Trailer = std::array<std::uint8_t, kWeeTrailerSize>;

struct WeeHeader {
  std::uint32_t id_user = 0;
  std::uint32_t id_video = 0;
};

// True when the three bytes at `bytes` are the magic.
bool hasWeeMagic(const std::uint8_t* bytes);

// The header block that sign writes for `header`.
Block renderHeader(const WeeHeader& header);

// The identifiers of a header block; the magic is not looked at.
WeeHeader parseHeader(const std::uint8_t* block);

// XORs the kWeeBlockSize bytes at `block` with the key, in place, and
// returns `block`. Its own inverse.
std::uint8_t* encryptDecrypt(std::uint8_t* block);

}  // namespace wee
