// Builds the region descriptor for a source named by a path: a disk image
// file, a whole-disk block device or a partition device.
#pragma once

#include <string>

#include "io/PartInfo.h"

namespace kestrun {

enum class RegionError { kNone, kMissing, kNotReadable, kEmpty, kUnsupported };

struct RegionResult {
  PartInfo region;
  RegionError error = RegionError::kNone;
  std::string message;  // what went wrong, for the user
};

// Opens nothing for writing. The size comes from the object itself.
RegionResult RegionForPath(const std::string& path);

}  // namespace kestrun
