// AskUser for the command line: asks on the terminal when stdin is one,
// otherwise answers from the --yes / --no flags (default: the second button).
// Plain messages go to stderr. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>

#include "base/UserPrompt.h"

namespace kestrun::cli {

class TerminalPrompt : public UserPrompt {
 public:
  TerminalPrompt(bool interactive, bool defaultAnswer) : interactive_(interactive), defaultAnswer_(defaultAnswer) {}
  bool AskUser(const std::string& text, const std::string& firstButton, const std::string& secondButton) override;
  // While a question waits for its answer on the terminal, a progress bar
  // must not draw over it. There is one terminal, so one flag.
  static bool QuestionOpen() { return questionOpen_.load() > 0; }

 private:
  static inline std::atomic<int> questionOpen_{0};
  std::mutex lock_;
  bool interactive_;
  bool defaultAnswer_;
};

}  // namespace kestrun::cli
