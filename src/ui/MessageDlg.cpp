#include <QMessageBox>
#include <QPushButton>

#include "ui/UiServices.h"

namespace kestrun::ui {

bool AskUser(const QString& text, const QString& first, const QString& second, bool) {
  if (const auto& hook = CurrentAskUserHook()) return hook(text, first, second) && !first.isEmpty();
  if (first.isEmpty()) {
    QMessageBox::information(nullptr, Lang("Message"), text);
    return false;
  }
  QMessageBox box(QMessageBox::Question, Lang("Message"), text);
  QAbstractButton* one = box.addButton(first, QMessageBox::AcceptRole);
  box.addButton(second, QMessageBox::RejectRole);
  box.exec();
  return box.clickedButton() == one;
}

}  // namespace kestrun::ui
