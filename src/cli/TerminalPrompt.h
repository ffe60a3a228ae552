// AskUser for the command line: asks on the terminal when stdin is one,
// otherwise answers from the --yes / --no flags (default: the second button).
// Plain messages go to stderr. Thread-safe.
#pragma once

#include <mutex>

#include "base/UserPrompt.h"

namespace kestrun::cli {

class TerminalPrompt : public UserPrompt {
 public:
  TerminalPrompt(bool interactive, bool defaultAnswer) : interactive_(interactive), defaultAnswer_(defaultAnswer) {}
  bool AskUser(const std::string& text, const std::string& firstButton, const std::string& secondButton) override;

 private:
  std::mutex lock_;
  bool interactive_;
  bool defaultAnswer_;
};

}  // namespace kestrun::cli
