/*
 * Shows messages on stderr and, for questions, blocks the calling thread until 1 or 2 is typed;
 * the lock keeps questions from overlapping.
 */
#include "cli/TerminalPrompt.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace kestrun::cli {

bool TerminalPrompt::AskUser(const std::string& text, const std::string& first, const std::string& second) {
  std::lock_guard<std::mutex> g(lock_);
  std::fprintf(stderr, "\n%s\n", text.c_str());
  if (first.empty() && second.empty()) return true;
  if (!interactive_) {
    std::fprintf(stderr, "-> %s\n", (defaultAnswer_ ? first : second).c_str());
    return defaultAnswer_;
  }
  ++questionOpen_;
  // Its destructor lowers the count on every way out, including end of input, which counts as the
  // second answer.
  struct Answered {
    ~Answered() { --questionOpen_; }
  } answered;
  for (;;) {
    std::fprintf(stderr, "[1] %s  [2] %s > ", first.c_str(), second.c_str());
    std::fflush(stderr);
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    if (line == "1") return true;
    if (line == "2") return false;
  }
}

}  // namespace kestrun::cli
