#include "ui/ScanDialogs.h"

namespace kestrun::ui {

bool RunScanParamDialog(QWidget*, PartInfo&, Engine&, FileTypeCatalogue&) { return true; }
std::optional<int> AskVideoKind(QWidget*) { return 1; }
bool RunImageParamDialog(QWidget*) { return false; }

}  // namespace kestrun::ui
