// Boot-medium mode: copies the program's own folder onto a chosen removable
// volume, so the rescue can run from there on a machine that does not start.
#pragma once

#include "io/PartInfo.h"

class QWidget;

namespace kestrun::ui {

// Asks, copies and shows the outcome; true when the copy is complete.
bool InstallBootMedium(QWidget* parent, const PartInfo& region);

}  // namespace kestrun::ui
