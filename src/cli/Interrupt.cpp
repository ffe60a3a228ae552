/*
 * Counts SIGINT and SIGTERM in an atomic that the commands poll.
 */
#include "cli/Interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace kestrun::cli {
namespace {

std::atomic<int> gInterrupts{0};
std::atomic<bool> gSecondEndsAtOnce{true};

void OnInterrupt(int) {
  // fetch_add() returns the earlier count, so the second signal sees 1 and exits, without running
  // destructors.
  if (gInterrupts.fetch_add(1) >= 1 && gSecondEndsAtOnce.load()) std::_Exit(130);
}

}  // namespace

void CatchInterrupts(bool secondEndsAtOnce) {
  gSecondEndsAtOnce = secondEndsAtOnce;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return gInterrupts.load() > 0; }

int InterruptCount() { return gInterrupts.load(); }

}  // namespace kestrun::cli
