#include "ui/GuiPrompt.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include "base/Exit.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

bool GuiPrompt::AskUser(const std::string& text, const std::string& firstButton, const std::string& secondButton) {
  auto ask = [&] { return ui::AskUser(Q(text), Q(firstButton), Q(secondButton)); };
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return ask();
  // On the way out nobody is there to answer a worker's question.
  if (ProgramExiting() || QCoreApplication::closingDown()) return false;
  bool answer = false;
  QMetaObject::invokeMethod(app, [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace kestrun::ui
