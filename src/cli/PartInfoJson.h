// PartInfo as a JSON object whose keys are the field names.
#pragma once

#include <string>
#include <vector>

#include "io/PartInfo.h"

namespace kestrun::cli {

std::string PartInfoJson(const PartInfo& p, const std::string& extraFields = {});
std::string PartListJson(const std::vector<PartInfo>& list);

}  // namespace kestrun::cli
