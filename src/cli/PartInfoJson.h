// PartInfo as a JSON object whose keys are the field names.
#pragma once

#include <string>
#include <vector>

#include "io/PartInfo.h"
#include "io/SectorSource.h"

namespace kestrun::cli {

std::string PartInfoJson(const PartInfo& p, const std::string& extraFields = {});
std::string PartListJson(const std::vector<PartInfo>& list);

// Sectors of the partition tables (and of the partitions' first sectors)
// that could not be read, each once and in order: one line each on stderr,
// or a JSON array of [lba, count].
std::vector<LbaRun> SortedDamage(std::vector<LbaRun> damage);
void PrintTableDamage(const std::vector<LbaRun>& damage);
std::string DamageJson(const std::vector<LbaRun>& damage);

}  // namespace kestrun::cli
