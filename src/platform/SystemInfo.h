// Facts about the machine and the program's own place on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/TrackedMemory.h"

namespace kestrun::platform {

// MemTotal and MemAvailable from /proc/meminfo, in MiB.
std::optional<MemoryStatus> GetMemoryStatus();
std::optional<MemoryStatus> ParseMemInfo(const std::string& text);

// Processor identification leaf 1 (EDX, EAX); nullopt on other processors.
std::optional<std::pair<uint32_t, uint32_t>> CpuIdLeaf1();
// Kernel major and minor version and the machine's word size.
void KernelVersion(unsigned& major, unsigned& minor, unsigned& bits);
// Serial number of the disk that holds `path` (empty when unknown).
std::string SerialOfDiskHolding(const std::string& path);

std::string ExecutablePath();
std::string ExecutableDir();
// $XDG_CONFIG_HOME or ~/.config; $XDG_DATA_HOME or ~/.local/share.
std::string UserConfigDir();
std::string UserDataDir();
bool StdinIsTerminal();
bool StderrIsTerminal();
// The account the program runs as (its login name, empty when unknown), and
// whether it has root's rights.
std::string UserName();
bool RunsAsRoot();
// Whether the program holds the rights of the named group now (its own group
// or a supplementary one; a group joined after login counts only once the
// user logs in again).
bool InGroup(const std::string& name);

}  // namespace kestrun::platform

namespace kestrun::platform {

// What a path names, without opening it.
struct PathFacts {
  bool exists = false;
  bool isFile = false;
  bool isBlockDevice = false;
  bool isDirectory = false;
  uint64_t size = 0;  // regular files only
  int error = 0;      // errno of a failed look-up
};
PathFacts LookUpPath(const std::string& path);
// Whether the block device node is a partition (not a whole disk).
bool IsPartitionDevice(const std::string& devicePath);
std::string ErrorText(int error);

}  // namespace kestrun::platform
