#include "cli/Interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace kestrun::cli {
namespace {

std::atomic<int> gInterrupts{0};

void OnInterrupt(int) {
  if (gInterrupts.fetch_add(1) >= 1) std::_Exit(130);
}

}  // namespace

void CatchInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return gInterrupts.load() > 0; }

}  // namespace kestrun::cli
