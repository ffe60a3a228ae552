// The trace hook. Trace lines go to a sink that writes nothing unless one is
// installed (the CLI's --trace flag installs stderr). Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace kestrun {

using TraceSink = std::function<void(const std::string&)>;

void SetTraceSink(TraceSink sink);  // empty sink: trace nothing
void TraceLine(const std::string& text);

}  // namespace kestrun
