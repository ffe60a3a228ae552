/*
 * Copies the running program onto a mounted volume and leads the user through it.
 * InstallBootMedium asks for consent, settles the target folder under the mount point and runs
 * CopyProgram under the progress window. CopyProgram chooses between two layouts, one whole folder
 * or shared resources plus the programs, and hands the folder trees to CopyProgramFolder. The stop
 * state travels down as an atomic that the folder walk polls; the path that failed travels back up
 * through failedPath.
 */
#include "ui/BootMedium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <system_error>

#include "engine/ScanProgress.h"
#include "platform/SystemInfo.h"
#include "ui/ScanProgressDlg.h"
#include "ui/UiServices.h"

namespace fs = std::filesystem;

namespace kestrun::ui {

namespace {

// Compares component by component, not as text: /a/b/c is inside /a/b, but /a/bc is not. Equal
// paths count as inside too, which is how CopyProgramFolder refuses to copy a folder onto itself.
bool Inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// A directory made or found under the target; never a link.
bool EnsureDirectory(const fs::path& dir) {
  std::error_code ec;
  // symlink_status describes the link itself, so a link to a directory exists here without being a
  // directory and gives false. create_directory makes one level, so the parent must be there
  // already.
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (fs::exists(st)) return fs::is_directory(st);
  return fs::create_directory(dir, ec) && !ec;
}

bool CopyFileNoFollow(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  bool ok = out >= 0;
  char buf[1 << 16];
  while (ok) {
    const ssize_t r = ::read(in, buf, sizeof buf);
    if (r == 0) break;
    if (r < 0) {
      ok = false;
      break;
    }
    // write may take less than it was given: of 65536 bytes read, a first write of 40000 leaves
    // 25536 for the next round.
    for (ssize_t done = 0; done < r;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(r - done));
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
  }
  struct stat st {};
  // The copy takes the source's permission bits, so programs stay executable. A volume that
  // refuses the change does not fail the copy.
  if (ok && ::fstat(in, &st) == 0) (void)::fchmod(out, st.st_mode & 0777);
  // On the stick before "installed" is said: the user pulls it out next.
  if (ok && ::fsync(out) != 0) ok = false;
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

}  // namespace

bool CopyProgramFolder(const fs::path& source, const fs::path& target, const std::atomic<int>* stop,
                       std::string& failedPath) {
  std::error_code ec;
  const fs::path src = fs::canonical(source, ec);
  if (ec) {
    failedPath = source.string();
    return false;
  }
  const fs::path dst = fs::weakly_canonical(target, ec);
  // A target within the source would make the walk meet its own output. EnsureDirectory stands
  // last so that a refused target is not created.
  if (ec || Inside(dst, src) || Inside(src, dst) || !EnsureDirectory(target)) {
    failedPath = target.string();
    return false;
  }
  fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
  if (ec) {
    failedPath = src.string();
    return false;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      failedPath = src.string();
      return false;
    }
    if (stop && stop->load() == 2) {
      // An empty failedPath tells a stop from a failure.
      failedPath.clear();
      return false;
    }
    const fs::directory_entry& e = *it;
    // With the source /opt/k, the file /opt/k/img/a.bmp gives img/a.bmp and lands in img/a.bmp
    // under the target. The walk reaches a directory before its contents, so the parent exists by
    // then.
    const fs::path rel = e.path().lexically_relative(src);
    const fs::path out = target / rel;
    const fs::file_status st = e.symlink_status(ec);
    if (fs::is_symlink(st)) continue;  // links may point anywhere: left out
    if (fs::is_directory(st)) {
      if (!EnsureDirectory(out)) {
        failedPath = out.string();
        return false;
      }
      continue;
    }
    if (!fs::is_regular_file(st) || e.path().filename() == "Uninst.exe") continue;
    if (!CopyFileNoFollow(e.path(), out)) {
      failedPath = out.string();
      return false;
    }
  }
  return true;
}

bool CopyProgram(const fs::path& exeDir, const fs::path& target, const std::atomic<int>* stop,
                 std::string& failedPath) {
  std::error_code ec;
  const fs::path shared = exeDir.parent_path() / "share" / "kestrun";
  if (fs::exists(exeDir / "Base.dat", ec) || !fs::exists(shared / "Base.dat", ec))
    return CopyProgramFolder(exeDir, target, stop, failedPath);
  // Installed: one flat folder, the layout the programs also run from.
  if (fs::weakly_canonical(target, ec) == fs::weakly_canonical(exeDir, ec)) {
    failedPath = target.string();
    return false;
  }
  if (!CopyProgramFolder(shared, target, stop, failedPath)) return false;
  for (const char* program : {"kestrun", "kestrun-cli", "kestrun-pdftext"}) {
    // The helper lives in ../lib/kestrun; the flat copy keeps it beside the programs.
    fs::path from = exeDir / program;
    if (!fs::exists(from, ec)) from = exeDir.parent_path() / "lib" / "kestrun" / program;
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) continue;
    if (!CopyFileNoFollow(from, target / program)) {
      failedPath = (target / program).string();
      return false;
    }
  }
  return true;
}

bool InstallBootMedium(QWidget* parent, const PartInfo& region) {
  QString name = SoftCfg("LocalName");
  if (!AskUser(Lang("SureInstallSoft").arg(name), Lang("Ok"), Lang("Cancel"))) return false;
  const bool en = EnglishInterface();
  auto say = [en](const char* cn, const char* english) {
    AskUser(en ? QString::fromUtf8(english) : QString::fromUtf8(cn));
  };
  // Only a mounted volume can take the copy: its mount point is the place.
  std::error_code ec;
  const fs::path mount = region.mountPoint;
  if (region.mountPoint.empty() || !fs::is_directory(mount, ec)) {
    say("选择的分区不合法，安装数据恢复软件失败！",
        "The chosen partition cannot take the program: it is not a mounted volume. Installation failed!");
    return false;
  }
  // The name becomes one path component under the mount point; a slash or ".." could lead out of
  // it, so such names give way to the fixed one.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
    name = QStringLiteral("kestrun");
  const fs::path target = mount / name.toStdString();
  // A dangling link counts as present too. After a yes the old folder is not emptied: files of the
  // same name are overwritten and others stay.
  if (fs::exists(fs::symlink_status(target, ec))) {
    const QString ask = en ? QStringLiteral("The chosen partition already holds %1. Install it again?")
                           : QString::fromUtf8("您选择的分区已经安装了《%1》，您是否要继续安装本软件？");
    if (!AskUser(ask.arg(name), Lang("Ok"), Lang("Cancel"))) return false;
  }
  ProgressChannel channel;
  channel.Publish(MakeStatusRecord(S(Lang("SureInstallSoft").arg(name)), target.string(), ""));
  bool ok = false;
  std::string failed;
  const fs::path source = platform::ExecutableDir();
  RunWithProgress(parent, channel, [&](std::atomic<int>& state) {
    ok = CopyProgram(source, target, &state, failed);
    int running = 0;
    // Moves the state from 0 to 3; a stop (2) that came in meanwhile is not overwritten, because
    // the exchange then fails.
    state.compare_exchange_strong(running, 3);
  });
  if (ok) say("安装数据恢复软件成功！", "The data recovery program was installed.");
  else say("安装数据恢复软件失败！", "Installing the data recovery program failed!");
  return ok;
}

}  // namespace kestrun::ui
