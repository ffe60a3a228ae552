/*
 * Ends the process in order: the exiting flag is raised first, then the exit text is reported,
 * traced and printed, and std::exit comes last.
 */
#include "base/Exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/ReportEvent.h"
#include "base/Trace.h"

namespace kestrun {
namespace {
std::atomic<bool> gExiting{false};
std::mutex gStartIdLock;
// Callers hold gStartIdLock. As a function-local static the string is built on first use, even
// during static initialisation elsewhere.
std::string& StartIdValue() {
  static std::string id;
  return id;
}
}  // namespace

bool ProgramExiting() { return gExiting.load(); }

std::string StartId() {
  std::lock_guard<std::mutex> lock(gStartIdLock);
  return StartIdValue();
}

void SetStartId(const std::string& id) {
  std::lock_guard<std::mutex> lock(gStartIdLock);
  StartIdValue() = id;
}

void SendExitReport(const std::string& text) {
  gExiting.store(true);
  ReportEvent(1, text, false);
}

void ExitWithReport(int exitCode, const std::string& text) {
  SendExitReport(StartId() + "Exception: " + text);
  TraceLine(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(exitCode);
}

}  // namespace kestrun
