// The devices under a block device or under the file system that holds a
// path: partitions and their disks, device-mapper (LVM, dm-crypt), md arrays,
// loop devices (their backing files and what holds those), and every member
// of a multi-device btrfs. Two sets that share a device mean that writing to
// one may change the other.
#pragma once

#include <set>
#include <string>

namespace kestrun::platform {

// Every device of the stack under a block device: block names as in
// /sys/class/block ("sda1", "sda", "dm-0", "loop0"), and "file:..." for the
// backing file of a loop device. Empty when it is not a block device.
std::set<std::string> DevicesUnderNode(const std::string& devicePath);
// The same for the file system holding path, or its nearest existing
// ancestor when path does not exist yet. Empty for memory-backed file
// systems (tmpfs) and when nothing can be found out.
std::set<std::string> DevicesUnderPath(const std::string& path);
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
