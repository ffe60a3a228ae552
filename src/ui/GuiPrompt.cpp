#include "ui/GuiPrompt.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include "ui/UiServices.h"

namespace kestrun::ui {

bool GuiPrompt::AskUser(const std::string& text, const std::string& firstButton, const std::string& secondButton) {
  auto ask = [&] { return ui::AskUser(Q(text), Q(firstButton), Q(secondButton)); };
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return ask();
  bool answer = false;
  QMetaObject::invokeMethod(app, [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace kestrun::ui
