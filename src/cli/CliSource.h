// Opening the SOURCE argument of a command: the region descriptor of the
// image or device and a sector source on it, with the errors told to the user.
#pragma once

#include <string>

#include "config/AppServices.h"
#include "engine/RegionForPath.h"
#include "engine/SectorSource.h"

namespace kestrun::cli {

// Sets the context's language and code page from the configuration.
void PrepareReadContext(const AppServices& app, ReadContext& context);
// False (after telling why) when the source cannot be used.
bool OpenCliSource(const std::string& path, RegionResult& region, SectorSource& source);

}  // namespace kestrun::cli
