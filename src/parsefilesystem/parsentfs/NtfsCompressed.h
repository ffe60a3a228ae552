// Reading NTFS files stored compressed (kNodeCompressed). Used through the
// result store's decoding reader; any thread.
#pragma once

#include <vector>

#include "io/SectorSource.h"
#include "results/ResultStore.h"

namespace kestrun {

constexpr uint32_t kCompressionUnitClusters = 16;

// Hands the file's content to the sink unit by unit, from the file's extents
// (holes at kNowhereLba and above). A unit that cannot be read or decoded
// comes as zeros with the reason. Stops without an error where the extents
// end before the file's size (the caller sees the content end short). False
// when the sink stopped or the volume's clusters cannot hold compressed data.
bool ReadNtfsCompressed(SectorSource& source, const PartInfo& p, const FileNode& n, const std::vector<FileFrag>& frags,
                        const DecodedSink& sink);

}  // namespace kestrun
