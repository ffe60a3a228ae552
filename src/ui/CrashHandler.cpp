/*
 * Turns a fatal signal into a small text dump and, on a later start, offers that dump to the
 * report server. Installation does the work that needs Qt, the heap or the time zone and leaves
 * the results in static buffers. The signal handler works from those buffers, writes the file and
 * lets the process die of the signal. The later start finds the dumps through the same folder
 * rule, packs one into a single message and sends it from a detached thread.
 */
#include "ui/CrashHandler.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/Exit.h"
#include "base/Version.h"
#include "config/AppServices.h"
#include "platform/SystemInfo.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

namespace {

// Everything the handler needs is prepared here, so that it only formats
// numbers and calls write().
char gFolder[1024];
char gPrefix[64];  // the read-error flag sits at gReadFlagAt
size_t gReadFlagAt = 0;
long gUtcOffset = 0;
const std::atomic<bool>* gReadErrorSeen = nullptr;
char gAltStack[64 * 1024];

// Loops because write() may take only part of the text. A signal handler may call write() but not
// stdio, so the dump's text goes through here.
void Put(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Digits are stored from the end of the buffer backwards, lowest first: 1205 stores 5, 0, 2, 1.
// The do-while prints 0 as "0", and stopping at index 1 keeps a cell for the minus sign.
void PutNumber(int fd, long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = 0;
  const bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  Put(fd, buf + i);
}

void Append2(char*& at, unsigned v) {
  *at++ = static_cast<char>('0' + (v / 10) % 10);
  *at++ = static_cast<char>('0' + v % 10);
}

// Writes no dump once the program is already exiting. In both cases the default action is restored
// and the signal raised again, so the process still ends by the signal that hit it.
void OnFatalSignal(int sig) {
  if (!ProgramExiting()) {
    char path[1200];
    char* at = path;
    // The cap leaves room in the 1200 bytes for the rest: 1100 for the folder, 1 slash, at most 54
    // of prefix, 9 for "_HHMM.dmp" and the final zero make 1165.
    for (const char* s = gFolder; *s && at < path + 1100; ++s) *at++ = *s;
    *at++ = '/';
    if (gReadErrorSeen && gReadFlagAt < sizeof gPrefix && gReadErrorSeen->load()) gPrefix[gReadFlagAt] = '1';
    for (const char* s = gPrefix; *s; ++s) *at++ = *s;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Local time by plain arithmetic, because localtime_r may take locks the interrupted code
    // holds. 23:00 UTC with an offset of 7200 gives 82800 + 7200 = 90000, and modulo 86400 that is
    // 3600, written as "0100".
    const long local = (now.tv_sec + gUtcOffset) % 86400;
    *at++ = '_';
    Append2(at, static_cast<unsigned>(local / 3600));
    Append2(at, static_cast<unsigned>(local / 60 % 60));
    for (const char* s = ".dmp"; *s; ++s) *at++ = *s;
    *at = 0;
    // A link under this name makes the open fail. A second crash in the same minute with the same
    // prefix replaces the first dump.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      Put(fd, "Kestrun crash dump\nversion: ");
      Put(fd, kVersionText);
      Put(fd, "\nbuild: ");
      PutNumber(fd, kBuildNumber);
      Put(fd, "\nsignal: ");
      PutNumber(fd, sig);
      Put(fd, "\ntime: ");
      PutNumber(fd, now.tv_sec);
      Put(fd, "\n\nbacktrace:\n");
      void* frames[64];
      const int n = backtrace(frames, 64);
      backtrace_symbols_fd(frames, n, fd);
      Put(fd, "\nmaps:\n");
      const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
      if (maps >= 0) {
        char buf[4096];
        ssize_t r;
        size_t total = 0;
        // The upload takes dumps under 256 KiB: the mapping list is cut short.
        while ((r = ::read(maps, buf, sizeof buf)) > 0 && total < 200 * 1024) {
          if (::write(fd, buf, static_cast<size_t>(r)) != r) break;
          total += static_cast<size_t>(r);
        }
        ::close(maps);
      }
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// LocalName must be one plain folder name; an empty one, one with a slash, "." or ".." falls back
// to "kestrun", so the dumps stay directly below the user data folder.
QString CrashHandler::DumpFolder(const AppServices& app) {
  std::string name = app.config.GetSoftCfg("LocalName");
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") name = "kestrun";
  return QString::fromStdString(platform::UserDataDir() + "/" + name);
}

// The four listed brands shrink to their first letter, others stay whole: "Ostrela" without a read
// error gives the build number, then "O3_0_" and the machine identity.
std::string CrashHandler::DumpNamePrefix(const std::string& brand, bool readError, const std::string& machineId) {
  static const char* kGroupA[] = {"Norvane", "Ostrela", "Veltrane", "Caldrix"};
  std::string b = brand;
  for (const char* a : kGroupA)
    if (brand == a) b = brand.substr(0, 1);
  std::string s = std::to_string(kBuildNumber) + b + "3" + "_" + (readError ? "1" : "0") + "_" + machineId;
  // The name is a file name: nothing that leaves the folder.
  for (char& c : s)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '-';
  // With "_HHMM.dmp" the full name is at most 54 + 9 = 63 characters, which just fits the packet's
  // name field with its closing zero.
  if (s.size() > 54) s.resize(54);
  return s;
}

void CrashHandler::Install(const AppServices& app, const std::atomic<bool>* readErrorSeen) {
  const QString folder = DumpFolder(app);
  QDir().mkpath(folder);
  const std::string f = folder.toStdString();
  std::snprintf(gFolder, sizeof gFolder, "%s", f.c_str());
  const std::string prefix = DumpNamePrefix(app.config.GetBaseValue("Brand"), false, app.machineId);
  std::snprintf(gPrefix, sizeof gPrefix, "%s", prefix.c_str());
  // Points at the "0" between the underscores. When the cut removed it, the index equals the
  // buffer size and the handler leaves the prefix alone.
  gReadFlagAt = prefix.find("_0_") != std::string::npos ? prefix.find("_0_") + 1 : sizeof gPrefix;
  gReadErrorSeen = readErrorSeen;
  const time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  gUtcOffset = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[2];
  backtrace(warm, 2);
  // After a stack overflow the normal stack has no room for the handler. The alternate stack is
  // registered for the calling thread only.
  stack_t ss{};
  ss.ss_sp = gAltStack;
  ss.ss_size = sizeof gAltStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  // SA_RESETHAND sends a repeat of the same signal inside the handler to the default action
  // instead of back into it.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

QStringList CrashHandler::PendingDumps(const QString& folder) {
  QStringList out;
  const QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.dmp")}, QDir::Files | QDir::NoSymLinks, QDir::Time);
  for (const QFileInfo& fi : files) out << fi.absoluteFilePath();
  return out;
}

std::vector<uint8_t> CrashHandler::DumpPacket(const std::string& fileName, const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > 0x3FFFF) return {};
  // The header takes 4 + 4 + 1 + 1 + 64 = 74 bytes, and the length counts it too: 1000 bytes of
  // dump give 1074, stored low byte first as 32 04 00 00.
  std::vector<uint8_t> p(74 + bytes.size(), 0);
  std::memcpy(p.data(), "OSR ", 4);
  const uint32_t total = static_cast<uint32_t>(p.size());
  for (int i = 0; i < 4; ++i) p[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
  p[8] = 2;
  p[9] = 1;
  std::memcpy(p.data() + 10, fileName.data(), std::min<size_t>(fileName.size(), 63));
  std::memcpy(p.data() + 74, bytes.data(), bytes.size());
  return p;
}

namespace {

// One TCP message to the report server; any failure drops it quietly.
void SendPacket(const std::string& address, uint16_t port, const std::vector<uint8_t>& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    size_t done = 0;
    while (done < packet.size()) {
      // MSG_NOSIGNAL turns a connection closed by the server into an error here; otherwise SIGPIPE
      // would end the program.
      const ssize_t w = ::send(s, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
  ::close(s);
}

}  // namespace

void CrashHandler::OfferPendingDumps(const AppServices& app) {
  const QStringList dumps = PendingDumps(DumpFolder(app));
  if (dumps.isEmpty()) return;
  const std::string server = app.settings ? app.settings->ReadValue("ReportServer").value_or("") : "";
  if (server.empty()) {
    // Nothing is sent; keep the newest few for whoever looks into it.
    for (qsizetype i = 5; i < dumps.size(); ++i) QFile::remove(dumps[i]);
    return;
  }
  std::string host = server;
  uint16_t port = 7000;
  if (const size_t colon = server.rfind(':'); colon != std::string::npos) {
    host = server.substr(0, colon);
    port = static_cast<uint16_t>(std::strtoul(server.c_str() + colon + 1, nullptr, 10));
  }
  in_addr probe{};
  // Only a numeric IPv4 address is accepted, no host name. Returning here leaves the dump in
  // place, so it is offered again at a later start.
  if (inet_pton(AF_INET, host.c_str(), &probe) != 1 || port == 0) {
    AskUser(Lang("ServerIpErr"));
    return;
  }
  // Only the newest dump is handled per start; older ones wait for the next starts.
  const QString path = dumps.front();
  const bool send = AskUser(Lang("CrashReportAsk").arg(QString::fromStdString(server)), Lang("SendReport"), Lang("Cancel"), true);
  std::vector<uint8_t> packet;
  if (send) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly) && f.size() < 0x40000) {
      const QByteArray bytes = f.readAll();
      packet = DumpPacket(QFileInfo(path).fileName().toStdString(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  QFile::remove(path);  // sent or not, one dump is offered once
  // The thread holds its own copies of host, port and packet, because it outlives this call.
  if (!packet.empty()) std::thread([host, port, packet] { SendPacket(host, port, packet); }).detach();
}

}  // namespace kestrun::ui
