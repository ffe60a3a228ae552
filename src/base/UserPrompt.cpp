/*
 * Plays back a queue of prepared answers in place of a user, with one mutex guarding both the
 * queue and the log of questions.
 */
#include "base/UserPrompt.h"

namespace kestrun {

void ScriptedPrompt::Queue(std::vector<bool> answers) {
  std::lock_guard<std::mutex> lock(lock_);
  answers_.insert(answers_.end(), answers.begin(), answers.end());
}

bool ScriptedPrompt::AskUser(const std::string& text, const std::string& firstButton,
                             const std::string& secondButton) {
  std::lock_guard<std::mutex> lock(lock_);
  asked_.push_back({text, firstButton, secondButton});
  if (answers_.empty()) return defaultAnswer_;
  bool a = answers_.front();
  answers_.pop_front();
  return a;
}

std::vector<ScriptedPrompt::Asked> ScriptedPrompt::Questions() const {
  std::lock_guard<std::mutex> lock(lock_);
  // The copy is made under the lock, so later questions cannot change it.
  return asked_;
}

}  // namespace kestrun
