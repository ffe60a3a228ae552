/*
 * Builds the services the widget tests share and connects the UI's skin, font and question hooks
 * to them. InitUiServices must run before App() or Prompt(), which dereference pointers that start
 * out null.
 */
#include "ui/UiTestEnv.h"

#include <memory>

#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"

namespace kestrun::ui::test {

namespace {
AppServices* gApp = nullptr;
ScriptedPrompt* gPrompt = nullptr;
Session* gSession = nullptr;
}  // namespace

void InitUiServices() {
  gApp = new AppServices;
  std::string error;
  gApp->config.InitSoftCfgFrom(KESTRUN_BIN_DIR, Config::BuiltInIntegrity(), error);
  SetSkinLookup([](const std::string& name) { return gApp->config.GetSkinImage(name); });
  SetRoleFontLookup([](const char* role) { return RoleFont(role); });
  gPrompt = new ScriptedPrompt(false);
  // The session gets the same prompt as the hook below, so one script answers both.
  gSession = new Session(*gApp, *gPrompt);
  UiServices::Set(gApp, gSession);
  SetAskUserHook([](const QString& text, const QString& first, const QString& second) {
    return gPrompt->AskUser(S(text), S(first), S(second));
  });
}
AppServices& App() { return *gApp; }
ScriptedPrompt& Prompt() { return *gPrompt; }

}  // namespace kestrun::ui::test
