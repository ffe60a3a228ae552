#include "ui/BootMedium.h"

namespace kestrun::ui {

bool InstallBootMedium(QWidget*, const PartInfo&) { return false; }

}  // namespace kestrun::ui
