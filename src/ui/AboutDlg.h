// The About box: program name, version and architecture, build date, the
// edition's website, maker and support mail.
#pragma once

#include <QStringList>

#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CSkinButton;

class CAboutDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  // The label lines, "Name: value", as shown.
  const QStringList& Lines() const { return lines_; }
  // A build date "YYYY.M.D" as the interface shows it: for English
  // "DD/MM/YYYY", else unchanged.
  static QString DateText(const QString& ymd, bool english);
  // The build date of this program, "YYYY.M.D".
  static QString BuildDate();

 protected:
  void PaintOver(QPainter& painter) override;
  void LayoutChildren(int width, int height) override;

 private:
  QStringList lines_;
  CSkinButton* ok_ = nullptr;
};

}  // namespace kestrun::ui
