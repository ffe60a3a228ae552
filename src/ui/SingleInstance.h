// One program per user: the first start listens on a local socket named
// after the edition; a second start asks it to come to the front and ends.
#pragma once

#include <QString>

namespace kestrun::ui {

class CKestrunDlg;

class SingleInstance {
 public:
  // The socket's name: "SingleRunStr"-"Version"-<user id>.
  static QString Name();
  // True when a running program took the activation request (this start
  // should then end with status 0).
  static bool ActivateRunning();
  // Listens for later starts; each one brings window to the front. A socket
  // left behind by a program that died is replaced.
  static bool Listen(CKestrunDlg* window);
};

}  // namespace kestrun::ui
