// The mode menu page: one picture button per recovery mode, the description
// panel of the selected mode, and Start.
#pragma once

#include <QPoint>
#include <QString>
#include <vector>

#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CBmpButton;
class CSkinButton;

class CBitMenuDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CBitMenuDlg(QWidget* parent = nullptr);
  // The mode Start gives for the selected button; 0 for none (NAS).
  int SelectedMode() const;
  int SelectedButton() const { return selected_; }
  // Selects the button of a mode button id (1120 ...), as a click does.
  void ClickModeButton(int id);
  QString StartText() const;
  // What Start does: emits modeChosen unless the selection has no mode.
  void PressStart();
  CBmpButton* ModeButton(int id) const;
  CSkinButton* StartButton() const { return start_; }

  // The description of a mode button in the interface language: title,
  // subtitle, lines.
  struct Description {
    QString title, subtitle;
    std::vector<QString> lines;
  };
  static Description DescriptionOf(int id, bool english);
  // The mode button's name in the interface language.
  static QString ModeName(int id, bool english);

 signals:
  void modeChosen(int mode);  // Start was pressed with a mode selected

 protected:
  void PaintOver(QPainter& painter) override;
  void LayoutChildren(int width, int height) override;

 private:
  struct Entry {
    int id;
    CBmpButton* button;
  };
  std::vector<Entry> buttons_;
  int selected_ = 1120;
  CSkinButton* start_ = nullptr;
  CSkinButton* tutorial_ = nullptr;
  CSkinButton* expert_ = nullptr;
  QPoint origin_;  // where the menu's 800 x 500 block sits on the page
};

}  // namespace kestrun::ui
