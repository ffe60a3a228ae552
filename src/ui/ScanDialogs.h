// The dialogs a scan start opens: scan parameters (range, priority range,
// switches, file types), the video format and the image parameters.
#pragma once

#include <optional>

#include "io/PartInfo.h"

class QWidget;

namespace kestrun {
class Engine;
class FileTypeCatalogue;
}  // namespace kestrun

namespace kestrun::ui {

// The scan-parameter dialog for region. On OK the engine's options and the
// catalogue's choices are set, region's range is narrowed to the chosen one,
// and true is returned; Close returns false and changes nothing.
bool RunScanParamDialog(QWidget* parent, PartInfo& region, Engine& engine, FileTypeCatalogue& catalogue);
// The video format: 1 mp4, 2 mov, 3 mts; nothing when cancelled.
std::optional<int> AskVideoKind(QWidget* parent);
// The image parameters (folder and size cap); false when cancelled.
// With a region and an engine: OK sets the image parameters and caps the
// region; true when imaging can start.
bool RunImageParamDialog(QWidget* parent, PartInfo* region = nullptr, Engine* engine = nullptr);

}  // namespace kestrun::ui
