// The physical disks under a block device or under the file system that holds
// a path: through partitions, device-mapper (LVM, dm-crypt), md arrays, loop
// devices (their backing files), and every member of a multi-device btrfs.
// Two sets that share a disk mean that writing to one may change the other.
#pragma once

#include <set>
#include <string>

namespace kestrun::platform {

// Disk names as in /sys/block ("sda", "nvme0n1"); empty when the device is
// not a block device or its stack cannot be read.
std::set<std::string> DisksUnderDeviceNode(const std::string& devicePath);
// The disks of the file system holding path, or of its nearest existing
// ancestor when path does not exist yet. Empty for memory-backed file
// systems (tmpfs) and when nothing can be found out.
std::set<std::string> DisksUnderPath(const std::string& path);
// The nearest existing ancestor of path (path itself when it exists).
std::string NearestExistingPath(const std::string& path);
// Whether files written under destination (a folder, perhaps not made yet)
// could change what is read from sourcePath: a block device that shares a
// disk with the destination's file system (either stacked on the other
// counts), or an image file that the destination is, or lies in.
bool DestinationOverlapsSource(const std::string& sourcePath, const std::string& destination);
// Whether path is folder or lies inside it, compared by whole components
// after resolving links ("/mnt/ab" is not inside "/mnt/a").
bool PathIsInside(const std::string& path, const std::string& folder);

}  // namespace kestrun::platform
