// Orderly ends of the process and the process-wide flags around them.
#pragma once

#include <string>

namespace kestrun {

// Set once when the process starts to end in order; read by the crash
// handler and by the scan's save prompt.
bool ProgramExiting();
// "ID: <number> " once the start report was made, else empty.
std::string StartId();
void SetStartId(const std::string& id);

// Marks the process as exiting and reports the exit text at once (code 1).
void SendExitReport(const std::string& text);
// SendExitReport(StartId + "Exception: " + text), then exit(exitCode).
[[noreturn]] void ExitWithReport(int exitCode, const std::string& text);

}  // namespace kestrun
