// The resource archive "Recovery.dat": a ZIP archive whose 16-bit
// little-endian units are XORed with one mask, checked against a length and
// an MD5 digest built into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrun {

constexpr uint16_t kRecoveryDatMask = 0x6B35;
constexpr uint64_t kMaxArchiveEntry = 0x40000000;

// XOR every whole 16-bit unit with the mask (an odd last byte is left alone).
void ScrambleArchive(std::vector<uint8_t>& bytes, uint16_t mask = kRecoveryDatMask);
std::string Md5Hex(std::span<const uint8_t> bytes);  // 32 upper-case digits

// A ZIP archive read from memory.
class MemoryZip {
 public:
  explicit MemoryZip(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // The entry whose name matches without regard to case; nullopt when it is
  // missing, empty, larger than kMaxArchiveEntry or damaged.
  std::optional<std::vector<uint8_t>> Read(const std::string& name) const;

 private:
  std::vector<uint8_t> bytes_;
};

// Writes a ZIP archive of (name, bytes) entries with fixed times, so the same
// inputs always give the same archive. Empty result on failure.
std::vector<uint8_t> BuildZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries);

}  // namespace kestrun
