/*
 * Holds the two pointers through which the windows reach the configuration and the engine session,
 * with short readers for texts and settings on top. Set stores both without taking ownership, so
 * the objects must outlive their use here. App and CurrentSession need a prior Set, while the text
 * readers return an empty string without one, which makes SwitchOn and EnglishInterface false.
 */
#include "ui/UiServices.h"

#include <QFontDatabase>
#include <QStringList>
#include <algorithm>
#include <cassert>

#include "app/Session.h"
#include "config/AppServices.h"
#include "config/Config.h"

namespace kestrun::ui {

namespace {
AppServices* gApp = nullptr;
Session* gSession = nullptr;
}  // namespace

void UiServices::Set(AppServices* app, Session* session) {
  gApp = app;
  gSession = session;
}
AppServices& UiServices::App() {
  assert(gApp);
  return *gApp;
}
Session& UiServices::CurrentSession() {
  assert(gSession);
  return *gSession;
}
bool UiServices::Ready() { return gApp && gSession; }

namespace {
AskUserHook gAskHook;
}
void SetAskUserHook(AskUserHook hook) { gAskHook = std::move(hook); }
const AskUserHook& CurrentAskUserHook() { return gAskHook; }

QString Lang(const char* key) { return Lang(std::string(key)); }
QString Lang(const std::string& key) { return gApp ? Q(gApp->config.GetLangText(key)) : QString(); }
QString SoftCfg(const char* key) { return gApp ? Q(gApp->config.GetSoftCfg(key)) : QString(); }
QString BaseValue(const char* key) { return gApp ? Q(gApp->config.GetBaseValue(key)) : QString(); }
bool SwitchOn(const char* key) { return SoftCfg(key) == QLatin1String("1"); }
bool EnglishInterface() { return BaseValue("language").compare(QLatin1String("EN"), Qt::CaseInsensitive) == 0; }

// Before Set the language counts as not English, so the CJK face comes first. A role height of 20
// gives 15 pixels; one of 10 gives 7, which is raised to 9.
QFont RoleFont(const char* role) {
  // Noto Sans CJK covers both interface languages; its Latin is a plain sans.
  QFont f(EnglishInterface() ? QStringLiteral("Noto Sans") : QStringLiteral("Noto Sans CJK SC"));
  f.setStyleHint(QFont::SansSerif);
  f.setFamilies(QStringList{f.family(), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
  // The role heights are cell heights; the glyphs take about three quarters.
  f.setPixelSize(std::max(9, GetFontHeight(role, false) * 3 / 4));
  return f;
}

}  // namespace kestrun::ui
