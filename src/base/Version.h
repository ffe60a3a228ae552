// The program's version text and build number.
#pragma once

namespace kestrun {
inline constexpr const char* kVersionText = "9.1.2";
inline constexpr unsigned kBuildNumber = 6864;
}  // namespace kestrun
