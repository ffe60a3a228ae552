// Running one of the program's own helper programs as a filter: bytes in on
// its standard input, text back from its standard output. Complex parsers of
// untrusted files run that way in a process of their own, so that whatever
// the file does to them stays out of the program. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun::platform {

// A helper program installed with the executable: beside it (build folder,
// copied folder) or in ../lib/kestrun (installed tree); empty when none is found.
std::string HelperProgram(const std::string& name);

// Runs program with no arguments, writes input to it, and collects at most
// outputLimit bytes of what it prints. The helper is killed when it runs
// longer than timeoutMs. True when it ended by itself with exit status 0.
bool RunFilter(const std::string& program, const uint8_t* input, size_t inputBytes, std::string& output,
               size_t outputLimit, int timeoutMs);

}  // namespace kestrun::platform
