// The services the windows read (configuration, language, skin, session),
// loaded from the build's resources the way the program loads them.
#pragma once

#include "app/Session.h"
#include "base/UserPrompt.h"
#include "config/AppServices.h"

namespace kestrun::ui::test {

// Loads the configuration and makes the session; the message box answers
// from Prompt() instead of showing a window.
void InitUiServices();
AppServices& App();
// The answers AskUser gives in the tests, and what it was asked.
ScriptedPrompt& Prompt();

}  // namespace kestrun::ui::test
