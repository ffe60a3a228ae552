// Opening the SOURCE argument of a command: the region descriptor of the
// image or device and a sector source on it, with the errors told to the user.
#pragma once

#include <string>

#include "config/AppServices.h"
#include "engine/RegionForPath.h"
#include "engine/SectorSource.h"
#include "parsefilesystem/VolumeTree.h"

namespace kestrun::cli {

// Sets the context's language and code page from the configuration.
void PrepareReadContext(const AppServices& app, ReadContext& context);
// False (after telling why) when the source cannot be used.
// How volume trees are read: the lost-files and recycle-bin folder names in
// the interface language, the code page of short names.
VolumeTreeOptions TreeOptions(const AppServices& app, bool chineseCodePage);

bool OpenCliSource(const std::string& path, RegionResult& region, SectorSource& source);

}  // namespace kestrun::cli
