// The scan hooks that connect the file-system parsers and recognisers to
// the scan job. Both front ends install one ScanPipeline in their engine.
#pragma once

#include "engine/ScanHooks.h"

namespace kestrun {

class ScanPipeline : public ScanHooks {
 public:
  // Modes 2 and 5: chunks with free space in the file system's allocation map.
  bool SelectDeletedDataChunks(ScanJob& job, const PartInfo& region, std::vector<uint64_t>& chunkLbas) override;
};

}  // namespace kestrun
