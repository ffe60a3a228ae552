// Minimal JSON text helpers for --json output.
#pragma once

#include <string>

namespace kestrun::cli {

std::string JsonString(const std::string& s);  // quoted and escaped

}  // namespace kestrun::cli
