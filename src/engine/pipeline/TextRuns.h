// Text files that have no signature (plain text, CSV, JSON, logs, source
// code): the scan notes the sectors where text starts; after the scan each
// such start that no file-system entry and no carved file claims is read on
// to the first byte that cannot be text, and the run, when it is long enough
// and looks written, becomes a carved file named by its content.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "content/Carving.h"
#include "io/PartInfo.h"

namespace kestrun {

class SectorSource;

// Sector ranges held by files found otherwise.
class ClaimedRanges {
 public:
  void Add(uint64_t firstLba, uint64_t sectors);
  // Sorts and joins the ranges; call once after the last Add.
  void Seal();
  bool Contains(uint64_t lba) const;
  // The first claimed sector after lba, UINT64_MAX when none.
  uint64_t NextAfter(uint64_t lba) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [first, end)
};

// The data of every file (deleted ones too) of the parsed partitions.
void ClaimFileSystemFiles(const std::vector<PartInfo>& partitions, SectorSource& source, ClaimedRanges& claimed);

// Runs from the noted starts (any order), each ending at the first byte that
// cannot be text, where its markup closes, at a claimed sector or at endLba;
// a start inside an earlier run is part of it. Tags are valid, sized, and
// typed txt, csv, json, xml or html.
std::vector<FileTag> FindTextRuns(SectorSource& source, std::vector<uint64_t> starts, const ClaimedRanges& claimed,
                                  uint64_t endLba);

}  // namespace kestrun
