#include "ui/BitMenuDlg.h"

#include <QPushButton>

namespace kestrun::ui {

CBitMenuDlg::CBitMenuDlg(QWidget* parent) : CSkinChildDialog(parent) {
  auto* start = new QPushButton(QStringLiteral("Start"), this);
  start->setGeometry(370, 440, 160, 48);
  connect(start, &QPushButton::clicked, this, [this] { emit modeChosen(SelectedMode()); });
}
int CBitMenuDlg::SelectedMode() const { return 1; }
void CBitMenuDlg::ClickModeButton(int) {}
QString CBitMenuDlg::StartText() const { return {}; }

}  // namespace kestrun::ui
