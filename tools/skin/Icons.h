// Line icons on a 24-unit grid, drawn into any square with one stroke colour.
// `bg` is the colour under the icon: parts that overlap another part (the
// magnifier's glass over a disk) are filled with it so the lines stay clean.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace skinart {

enum class Icon {
  DeepScan,      // magnifier over a disk
  Deleted,       // file with a curved arrow
  Formatted,     // platter inside a circular arrow
  Usb,           // USB stick
  Recycle,       // trash can
  LostPartition, // pie with a slice pulled out
  Video,         // camera
  Nas,           // stacked server units
  SystemCrash,   // monitor with a warning sign
  Imaging,       // disk copied to a second disk
  File,          // document with lines
  Disk,          // drive with its platter
  Partition,     // drive with a filled section
  FreeSpace,     // dashed drive outline
  SavedScan,     // clock with a turning-back arrow
  Folder,
  DiskImage,     // file holding a disc
  Desktop,       // monitor
  Help,          // question mark in a circle
  Play,          // play triangle in a rounded frame
  Chat,          // speech bubble
  Refresh,
  Back,
  Search,
};

void DrawIcon(QPainter& p, Icon icon, const QRectF& box, QColor color, QColor bg, qreal stroke = 1.8);

}  // namespace skinart
