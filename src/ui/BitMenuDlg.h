// The mode menu page: one picture button per recovery mode, the description
// panel of the selected mode, and Start.
#pragma once

#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CBitMenuDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CBitMenuDlg(QWidget* parent = nullptr);
  // The mode Start gives for the selected button; 0 for none (NAS).
  int SelectedMode() const;
  // Selects the button of a mode button id (1120 ...), as a click does.
  void ClickModeButton(int id);
  QString StartText() const;

 signals:
  void modeChosen(int mode);  // Start was pressed with a mode selected
};

}  // namespace kestrun::ui
