/*
 * Builds short identity strings from values handed in; nothing here reads the machine or the
 * settings, and a value to be kept goes back to the caller.
 */
#include "base/Identity.h"

#include "base/StrFormat.h"

namespace kestrun {

std::string MakeMachineId(std::optional<std::pair<uint32_t, uint32_t>> cpu, const std::string& diskSerial) {
  std::string cpuPart = cpu ? StrFormat("%08X%08X", cpu->first, cpu->second) : std::string();
  if (cpuPart.size() > 45) cpuPart.resize(45);
  std::string disk = diskSerial;
  // Beside a 16-character processor part the serial keeps 44 characters, alone it keeps 60, so the
  // id with its separator stays within 63.
  if (cpuPart.size() + disk.size() > 60) disk.resize(60 - cpuPart.size());
  std::string id = cpuPart + "-_-" + disk;
  for (auto& c : id)
    if (c == ' ') c = '-';
  if (id.size() > 64) id.resize(64);
  return id;
}

std::string MakeOsText(unsigned major, unsigned minor, unsigned bits) {
  return StrFormat("%u.%u.%u", major, minor, bits);
}

uint32_t NextRunNumberFrom(const std::optional<std::string>& stored, std::string& toStore) {
  if (!stored || stored->empty()) {
    toStore = "1";
    return 1;
  }
  unsigned char c = static_cast<unsigned char>((*stored)[0]);
  // A stored "1" has code 49, so this run is number 2 and "2" is stored; at "~" the number stays
  // 79.
  uint32_t n = static_cast<uint32_t>(c) - 47;
  toStore = *stored;
  if (c < '~') toStore[0] = static_cast<char>(c + 1);
  return n;
}

std::string MakeServiceCode(const std::function<unsigned()>& randomDigit) {
  std::string code = "XXXX-XXXX";
  unsigned sum = 0;
  // Index 4 keeps the dash and index 8 takes the check digit: digits 1 to 7 sum to 28, giving
  // 1234-5678.
  for (int pos : {0, 1, 2, 3, 5, 6, 7}) {
    unsigned d = randomDigit() % 10;
    sum += d;
    code[static_cast<size_t>(pos)] = static_cast<char>('0' + d);
  }
  code[8] = static_cast<char>('0' + sum % 10);
  return code;
}

bool IsStoredServiceCodeUsable(const std::optional<std::string>& stored) { return stored && stored->size() == 9; }

std::string DetailCodeFrom(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return "0";
  for (char c : *stored) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return "0";
  }
  return *stored;
}

}  // namespace kestrun
