// Identity values the program computes about itself and the machine: the
// machine id, the OS text, the run number, the service code and the detail
// code. Pure functions over facts gathered elsewhere (platform) and values
// kept in the settings file (config).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrun {

// Processor part "%08X%08X" (feature word EDX, then signature EAX; empty when
// the processor cannot tell), "-_-", disk serial; blanks become "-".
std::string MakeMachineId(std::optional<std::pair<uint32_t, uint32_t>> cpuEdxEax, const std::string& diskSerial);

// "%u.%u.%u": kernel major, minor, and the system's word size (64 or 32).
std::string MakeOsText(unsigned major, unsigned minor, unsigned bits);

// Run counter kept as one character: "1", "2", ... up to "~". Returns the run
// number and the character to store back.
uint32_t NextRunNumberFrom(const std::optional<std::string>& stored, std::string& toStore);

// "NNNN-NNNN": seven random digits and a check digit (sum of the seven mod 10).
std::string MakeServiceCode(const std::function<unsigned()>& randomDigit);
bool IsStoredServiceCodeUsable(const std::optional<std::string>& stored);

// Letters and digits only, else "0".
std::string DetailCodeFrom(const std::optional<std::string>& stored);

}  // namespace kestrun
