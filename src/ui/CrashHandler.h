// What happens when the window program dies of a fault: a short text dump
// (signal, version, backtrace, mapped files) is written into the user's data
// folder, and at the next start it is offered to the report server, only
// when one is configured (the settings value "ReportServer"; empty by
// default, and then nothing leaves the machine).
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class QWidget;

namespace kestrun {
class AppServices;
}

namespace kestrun::ui {

class CrashHandler {
 public:
  // Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
  // readErrorSeen (may be null) goes into the dump's name.
  static void Install(const AppServices& app, const std::atomic<bool>* readErrorSeen = nullptr);
  // <user data folder>/<LocalName>
  static QString DumpFolder(const AppServices& app);
  // The dump file name without the time part: build, brand, 3, read-error
  // flag and machine identity, cut to 54 characters.
  static std::string DumpNamePrefix(const std::string& brand, bool readError, const std::string& machineId);
  // Dumps left by an earlier run, newest first.
  static QStringList PendingDumps(const QString& folder);
  // At start: when a dump waits and a report server is configured, asks the
  // user and sends it (on a worker thread); the dump is removed afterwards.
  // Without a server nothing is asked or sent; old dumps beyond the newest
  // few are removed.
  static void OfferPendingDumps(const AppServices& app);
  // The upload packet of a dump file ("OSR ", length, type 2, version 1,
  // 64-byte name, the bytes); empty when the file is empty or 256 KiB or more.
  static std::vector<uint8_t> DumpPacket(const std::string& fileName, const std::vector<uint8_t>& bytes);
};

}  // namespace kestrun::ui
