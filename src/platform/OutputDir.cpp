/*
 * Creates, renames and removes files relative to open folder descriptors, so a parent folder
 * renamed meanwhile does not redirect the work. OpenRoot gives the first OutputDir and MakeSubdir
 * a deeper one with a descriptor of its own; path_ is only text carried along. A file can be made
 * by CreatePartFile under a hidden name, filled through OutputFile, closed, and then given its
 * final name by RenameFile on the same OutputDir. OutputFile remembers a failure until Close,
 * whose result therefore covers the earlier writes as well and is the one to check before
 * renaming.
 */
#include "platform/OutputDir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/StrFormat.h"

extern char** environ;

namespace kestrun::platform {
namespace fs = std::filesystem;

namespace {
// A slash or ".." could lead out of the folder, and a NUL would end the name early in c_str(), so
// the system would see another name than the one checked.
bool IsSafeComponent(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

constexpr size_t kNameMax = 255;
constexpr char kPartSuffix[] = ".kestrun-part";

// ".name.kestrun-part", or ".name.n.kestrun-part" for n > 0; the name is cut
// (never inside a UTF-8 character) so the whole fits in one component.
std::string PartName(const std::string& name, unsigned n) {
  const std::string tail = (n ? "." + std::to_string(n) : std::string()) + kPartSuffix;
  // The 1 is the leading dot. A name of 250 bytes with n = 0 has a tail of 13, so 255 - 1 - 13 =
  // 241 bytes are kept and the result is exactly 255 long. If the first byte cut off continues a
  // character, the loop steps back to where that character starts and drops it whole.
  size_t keep = std::min(name.size(), kNameMax - 1 - tail.size());
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + tail;
}
}  // namespace

OutputDir::~OutputDir() { close(fd_); }

std::unique_ptr<OutputDir> OutputDir::OpenRoot(const std::string& path, int* error) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  return std::unique_ptr<OutputDir>(new OutputDir(fd, path));
}

std::unique_ptr<OutputDir> OutputDir::MakeSubdir(const std::string& name, int* error) {
  if (!IsSafeComponent(name)) {
    if (error) *error = EINVAL;
    return nullptr;
  }
  // A name already there is no failure yet: the open below settles whether it is a real folder.
  if (mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) {
    if (error) *error = errno;
    return nullptr;
  }
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  return std::unique_ptr<OutputDir>(new OutputDir(fd, path_ + "/" + name));
}

std::unique_ptr<OutputFile> OutputDir::CreateFile(const std::string& name, int* error) {
  if (!IsSafeComponent(name)) {
    if (error) *error = EINVAL;
    return nullptr;
  }
  // O_EXCL makes the check and the creation one step, so nothing can take the name in between.
  int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(new OutputFile(fd));
}

std::unique_ptr<OutputFile> OutputDir::CreatePartFile(const std::string& name, std::string* partName, int* error) {
  if (!IsSafeComponent(name)) {
    if (error) *error = EINVAL;
    return nullptr;
  }
  // Starting from EEXIST lets the loop begin. Only a taken name leads to the next number, up to
  // 999; another error ends the search at once and is the one reported.
  int e = EEXIST;
  for (unsigned n = 0; n < 1000 && e == EEXIST; ++n) {
    const std::string candidate = PartName(name, n);
    if (auto f = CreateFile(candidate, &e)) {
      if (partName) *partName = candidate;
      return f;
    }
  }
  if (error) *error = e;
  return nullptr;
}

bool OutputDir::SetFileTimes(const std::string& name, int64_t accessed, int64_t modified) {
  if (!IsSafeComponent(name)) return false;
  struct timespec ts[2] = {{static_cast<time_t>(accessed), 0}, {static_cast<time_t>(modified), 0}};
  return utimensat(fd_, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool OutputDir::RenameFile(const std::string& from, const std::string& to, int* error) {
  struct stat st{};
  if (!IsSafeComponent(from) || !IsSafeComponent(to)) {
    if (error) *error = EINVAL;
    return false;
  }
  if (fstatat(fd_, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (error) *error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = EINVAL;
    return false;
  }
  // The kernel checks and renames in one step here, whereas a plain rename would silently replace
  // an existing file. EINVAL or ENOSYS leads to the fallback below; other errors, EEXIST among
  // them, are final.
  if (renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    if (error) *error = errno;
    return false;
  }
  // File systems without the no-replace flag (some FUSE and network ones):
  // look first; only this program writes here while it runs.
  if (Exists(to)) {
    if (error) *error = EEXIST;
    return false;
  }
  if (renameat(fd_, from.c_str(), fd_, to.c_str()) == 0) return true;
  if (error) *error = errno;
  return false;
}

bool OutputDir::Exists(const std::string& name) const {
  struct stat st{};
  return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool OutputDir::RemoveFile(const std::string& name) {
  struct stat st{};
  // The look does not follow links, so a link shows up as itself and fails the regular-file test.
  if (!IsSafeComponent(name) || fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  return unlinkat(fd_, name.c_str(), 0) == 0;
}

uint64_t OutputDir::FreeBytes() const {
  struct statvfs sv{};
  if (fstatvfs(fd_, &sv) != 0) return 0;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Write(const uint8_t* data, size_t bytes) {
  while (bytes > 0) {
    ssize_t n = write(fd_, data, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (n == 0) {
      error_ = ENOSPC;
      return false;
    }
    // The tap gets just the bytes accepted by this write: if 4 of 10 go through, it sees those 4
    // now and the rest on later turns, none twice. Truncate does not tell it about bytes cut off.
    if (tap_) tap_(data, static_cast<size_t>(n));
    data += n;
    bytes -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::Truncate(uint64_t length) {
  if (ftruncate(fd_, static_cast<off_t>(length)) == 0) {
    size_ = length;
    return true;
  }
  error_ = errno;
  return false;
}

bool OutputFile::SetTimes(int64_t accessed, int64_t modified) {
  struct timespec ts[2] = {{static_cast<time_t>(accessed), 0}, {static_cast<time_t>(modified), 0}};
  // Needs the file still open, and belongs after the last Write, since writing sets the
  // modification time anew.
  return futimens(fd_, ts) == 0;
}

bool OutputFile::Close() {
  // Calling again is harmless and repeats the first verdict, which the destructor relies on after
  // an explicit Close.
  if (fd_ < 0) return error_ == 0;
  // close() reports write-back errors of some file systems (NFS, FUSE); it is
  // not retried on EINTR, the descriptor is gone either way.
  if (close(fd_) != 0 && errno != EINTR) error_ = errno;
  fd_ = -1;
  return error_ == 0;
}

// Errors outside this list, such as EACCES or EFBIG, count as the single file's own.
bool IsDestinationWideError(int error) {
  // EIO: a destination that fails one write (a USB disk pulled out) is not
  // trusted with the next.
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == ENODEV || error == ENXIO || error == EIO;
}

bool OpenWithDesktop(const std::string& path) {
  const char* argv[] = {"xdg-open", path.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of -1, hence the test against 0.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  // Blocks until xdg-open itself exits, which also reaps the child. An end by a signal or a status
  // other than 0 counts as failure.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrun::platform
