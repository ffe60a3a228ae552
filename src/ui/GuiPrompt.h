// The engine's questions as message boxes: asked on the interface thread
// directly, and from a worker thread by a blocking call into the interface
// thread (the worker waits for the answer).
#pragma once

#include "base/UserPrompt.h"

namespace kestrun::ui {

class GuiPrompt : public UserPrompt {
 public:
  bool AskUser(const std::string& text, const std::string& firstButton, const std::string& secondButton) override;
};

}  // namespace kestrun::ui
