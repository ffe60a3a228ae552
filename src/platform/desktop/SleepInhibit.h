// Keeps the machine awake while a disk is read: a logind inhibitor lock,
// held as the descriptor logind hands back and let go by closing it. Where
// logind (or the system bus) is missing, Hold does nothing and says so by
// its result; nothing else changes.
#pragma once

#include <QString>

namespace kestrun::platform::desktop {

class SleepInhibit {
 public:
  SleepInhibit() = default;
  ~SleepInhibit() { Release(); }
  SleepInhibit(const SleepInhibit&) = delete;
  SleepInhibit& operator=(const SleepInhibit&) = delete;

  // Takes the lock (once; a second Hold while held keeps the first). why is
  // shown by the desktop's power settings; what is logind's list of
  // inhibited actions. True when a lock is held.
  bool Hold(const QString& why = QStringLiteral("Reading a disk"), const QString& what = QStringLiteral("sleep:idle"));
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kestrun::platform::desktop
