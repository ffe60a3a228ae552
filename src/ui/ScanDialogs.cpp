/*
 * Runs each pre-scan dialog modally as a local object and turns its result into a plain return
 * value.
 */
#include "ui/ScanDialogs.h"

#include "engine/ScanTypes.h"
#include "ui/MainWindow.h"
#include "ui/ScanParamDlg.h"

namespace kestrun::ui {

bool RunScanParamDialog(QWidget* parent, PartInfo& region, Engine& engine, FileTypeCatalogue& catalogue) {
  // The cast gives null for a missing parent or another widget; the dialog then works in deep
  // mode.
  auto* window = qobject_cast<CKestrunDlg*>(parent);
  CDeepScanSetDlg dialog(parent, region, engine, catalogue, window ? window->Mode() : kModeDeep);
  return dialog.exec() == QDialog::Accepted;
}

std::optional<int> AskVideoKind(QWidget* parent) {
  CVideoDevSelDlg dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.VideoKind();
}

bool RunImageParamDialog(QWidget* parent, PartInfo* region, Engine* engine) {
  CDevImageParamDlg dialog(parent, region, engine);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace kestrun::ui
