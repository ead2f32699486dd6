#include "trailer.h"

#include <cstring>

namespace wee {

namespace {

// Little-endian on every host, so a trailer reads alike on every target.
void storeLittleEndian(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t loadLittleEndian(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

bool hasWeeMagic(const std::uint8_t* bytes) {
  return std::memcmp(bytes, weeMagic, kWeeMagicSize) == 0;
}

Block renderHeader(const WeeHeader& header) {
  Block block{};
  std::memcpy(block.data(), weeMagic, kWeeMagicSize);
  storeLittleEndian(block.data() + kIdUserOffset, header.id_user);
  storeLittleEndian(block.data() + kIdVideoOffset, header.id_video);
  return block;
}

WeeHeader parseHeader(const std::uint8_t* block) {
  WeeHeader header;
  header.id_user = loadLittleEndian(block + kIdUserOffset);
  header.id_video = loadLittleEndian(block + kIdVideoOffset);
  return header;
}

std::uint8_t* encryptDecrypt(std::uint8_t* block) {
  for (std::size_t i = 0; i < kWeeBlockSize; ++i) block[i] ^= kScramblerKey;
  return block;
}

}  // namespace wee
