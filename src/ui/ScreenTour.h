// A walk through every page and dialog that saves a picture of each: how the
// program is looked at before a release (tools/screens.sh runs it under a
// virtual display, in English and in Chinese). Started by
// `kestrun --screens DIR [SOURCE]`.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace kestrun::ui {

class CKestrunDlg;

class ScreenTour : public QObject {
  Q_OBJECT
 public:
  // source: an image file to scan on the way (the demo card).
  ScreenTour(CKestrunDlg& window, QString outDir, QString source);
  void Start();

 private:
  // Saves the main window.
  void ShotWindow(const QString& name);
  // Runs open (which shows a modal dialog and waits), saves the screen once
  // the dialog has shown, then closes it.
  // accept: the dialog is then accepted (the flow goes on), not cancelled.
  void ShotModal(const QString& name, const std::function<void()>& open, bool accept = false);
  // The saved-scans window and the change-device window.
  void SavesLeg();
  // A video recovery of the clips image named by KESTRUN_TOUR_VIDEO.
  void VideoLeg();
  void ImagingLeg();
  // Thumbnails of the card's photos and the preview window (picture, text, dump).
  void PreviewLeg();
  // Saves the whole screen (a window over the main window).
  void ShotScreen(const QString& name);
  void Wait(int ms);
  bool WaitFor(const std::function<bool()>& done, int timeoutMs);
  void Run();

  CKestrunDlg& window_;
  QString outDir_;
  QString source_;
  int saved_ = 0;
};

}  // namespace kestrun::ui
