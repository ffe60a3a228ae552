// What every window reaches: the start-up services (configuration, language
// texts, settings), the one engine session, the interface's fonts, and the
// program-wide message box. Set once by main() before the first window opens;
// read on the interface thread only, except where stated.
#pragma once

#include <QFont>
#include <QString>
#include <functional>
#include <string>

namespace kestrun {
class AppServices;
class Session;
}  // namespace kestrun

namespace kestrun::ui {

class UiServices {
 public:
  static void Set(AppServices* app, Session* session);
  static AppServices& App();
  static Session& CurrentSession();
  static bool Ready();
};

// Language text by key ("" when missing), as a QString.
QString Lang(const char* key);
QString Lang(const std::string& key);
// Edition setting ("" when missing) and base value.
QString SoftCfg(const char* key);
QString BaseValue(const char* key);
bool SwitchOn(const char* key);  // the setting reads "1"
// Whether the interface language is English ("language" base value "EN").
bool EnglishInterface();

// The font of a role ("Banner", "MenuBig", "MenuNom", "MenuBtn", "GuideBtn",
// "Dialog" ...): the interface face (Noto Sans CJK for Chinese) at the role's
// pixel height.
QFont RoleFont(const char* role);

// The program-wide message box (implemented in MessageDlg.cpp). True only when
// the user chose the first button; an empty first button text makes a plain
// message with one "OK" button (returns false). A backslash-n pair in text
// becomes a line break unless the first pair is at the very start.
bool AskUser(const QString& text, const QString& firstButton = {}, const QString& secondButton = {},
             bool emphasiseFirst = false);

// Answers AskUser without a window when set (tests, scripted runs); it gets
// the text after the line-break rule, the buttons as given, and returns the
// answer. An empty function removes it.
using AskUserHook = std::function<bool(const QString& text, const QString& first, const QString& second)>;
void SetAskUserHook(AskUserHook hook);
const AskUserHook& CurrentAskUserHook();

// A std::string from the engine, as the window shows it.
inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

}  // namespace kestrun::ui
