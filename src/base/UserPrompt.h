// AskUser: the one seam through which the engine asks the user a question or
// shows a message. Front ends implement it (the desktop program with a modal
// box, the CLI on the terminal or from flags, tests from a script). Called on
// whatever thread needs the answer; implementations block until answered and
// must be thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kestrun {

class UserPrompt {
 public:
  virtual ~UserPrompt() = default;
  // True when the first button was chosen. Empty button texts make it a plain
  // message (the answer is then ignored by callers).
  virtual bool AskUser(const std::string& text, const std::string& firstButton,
                       const std::string& secondButton) = 0;
};

// Answers every question with a fixed choice and records what was asked.
// For tests, and for front ends that run without anyone to ask.
class ScriptedPrompt : public UserPrompt {
 public:
  struct Asked {
    std::string text, first, second;
  };
  explicit ScriptedPrompt(bool defaultAnswer = false) : defaultAnswer_(defaultAnswer) {}
  // Answers to give in order; when they run out, the default answer.
  void Queue(std::vector<bool> answers);
  bool AskUser(const std::string& text, const std::string& firstButton,
               const std::string& secondButton) override;
  std::vector<Asked> Questions() const;

 private:
  mutable std::mutex lock_;
  bool defaultAnswer_;
  std::deque<bool> answers_;
  std::vector<Asked> asked_;
};

}  // namespace kestrun
