/*
 * Builds an output file under a temporary name in the target's folder and moves it into place with
 * one rename, next to a set of small path helpers. A writer goes through Open, then Write and
 * WriteAt calls, then Commit; while fd_ is 0 or more the writer takes bytes and owns the temporary
 * file. OutputRefusal judges the target twice, before the first byte and again just before the
 * rename. A failure is kept as an errno and, for a refused target, a phrase, from which ErrorText
 * makes its line.
 */
#include "platform/SafeFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kestrun::platform {
namespace {

std::atomic<uint64_t> g_writeBudget{UINT64_MAX};

// Takes n bytes from the test budget; false when it is spent.
bool TakeBudget(size_t n) {
  // UINT64_MAX means no budget and is never counted down. A lost exchange reloads have, so the
  // checks run again on the fresh value. With 10 left, a write of 6 leaves 4; a second write of 6
  // fails and sets the budget to 0, so a later write of 1 fails too.
  uint64_t have = g_writeBudget.load();
  while (have != UINT64_MAX) {
    if (have < n) {
      g_writeBudget.store(0);
      return false;
    }
    if (g_writeBudget.compare_exchange_weak(have, have - n)) return true;
  }
  return true;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a folder name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace testing {
void FailSafeWritesAfter(uint64_t bytes) { g_writeBudget.store(bytes); }
}  // namespace testing

SafeFileWriter::SafeFileWriter(std::string target) : target_(std::move(target)) {}

SafeFileWriter::~SafeFileWriter() {
  // Still open means Commit never got to its close; Commit sets fd_ to -1 and deals with the
  // temporary file itself.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

bool SafeFileWriter::Open() {
  refusal_ = OutputRefusal(target_, &error_);
  if (!refusal_.empty()) return false;
  for (int n = 0; n < 100 && fd_ < 0; ++n) {
    temp_ = target_ + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(n);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL guarantees a newly made file, so a name already taken moves on to the next number;
    // another error would not be cured by a new name.
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

bool SafeFileWriter::Write(const uint8_t* data, size_t bytes) {
  if (fd_ < 0) return false;
  // The whole call is charged before its first byte, so a write refused here leaves the file and
  // size_ as they were.
  if (!TakeBudget(bytes)) {
    error_ = ENOSPC;
    return false;
  }
  while (bytes) {
    const ssize_t n = ::write(fd_, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so one is supplied.
      error_ = n < 0 ? errno : ENOSPC;
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool SafeFileWriter::WriteAt(uint64_t offset, const uint8_t* data, size_t bytes) {
  // Only bytes already written can be replaced, so size_ stays as it is. pwrite does not move the
  // file position, and a later Write still appends at the end.
  if (fd_ < 0 || offset + bytes > size_) return false;
  while (bytes) {
    const ssize_t n = ::pwrite(fd_, data, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool SafeFileWriter::Commit(bool noReplace) {
  if (fd_ < 0) return false;
  // The data must be on the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  bool ok = ::fsync(fd_) == 0;
  if (!ok) error_ = errno;
  if (::close(fd_) != 0 && ok) {
    ok = false;
    error_ = errno;
  }
  fd_ = -1;
  // What was planted at the target while the bytes were written is not
  // replaced either.
  if (ok && !(refusal_ = OutputRefusal(target_, &error_)).empty()) ok = false;
  // RENAME_NOREPLACE lets the kernel test for the target and rename in one step; a separate check
  // would leave a gap between the two.
  if (ok && (noReplace ? ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE)
                       : ::rename(temp_.c_str(), target_.c_str())) != 0) {
    ok = false;
    error_ = errno;
  }
  if (!ok) {
    ::unlink(temp_.c_str());
    return false;
  }
  // The new name itself reaches the disk with its folder.
  const int dir = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::string SafeFileWriter::ErrorText() const {
  return !refusal_.empty() ? refusal_ : std::strerror(error_ ? error_ : EIO);
}

std::string OutputRefusal(const std::string& path, int* error) {
  struct stat st {};
  // lstat looks at a link itself, not at what it points to. A failed look-up refuses nothing; the
  // later open or rename reports its own error.
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  int e = EINVAL;
  std::string why;
  if (S_ISLNK(st.st_mode)) e = ELOOP, why = "it is a symbolic link, which is not followed";
  else if (S_ISDIR(st.st_mode)) e = EISDIR, why = "it is a folder";
  else if (S_ISFIFO(st.st_mode)) why = "it is a FIFO, not a regular file";
  else if (S_ISSOCK(st.st_mode)) why = "it is a socket, not a regular file";
  else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) e = ENODEV, why = "it is a device, not a regular file";
  else why = "it is not a regular file";
  if (error) *error = e;
  return why;
}

bool MakeFolders(const std::string& path, int* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    if (error) *error = ENOTDIR;
    return false;
  }
  const std::string parent = FolderOf(path);
  // Parents are made first: for "/x/y" with neither present, the call for "/x" stops at "/", makes
  // "/x", and then "/x/y" follows.
  if (parent != path && parent != "." && parent != "/" && !MakeFolders(parent, error)) return false;
  // EEXIST is accepted because another process may have made the folder since the stat. A trailing
  // slash leads here too: "a/b/" has "a/b" as its parent, which the recursion has just made.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = errno;
    return false;
  }
  return true;
}

bool RemoveFile(const std::string& path, int* error) {
  if (::unlink(path.c_str()) == 0) return true;
  if (error) *error = errno;
  return false;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool FileIsIn(const std::string& file, const std::string& folder) {
  // Only the folder part is resolved, so the file itself need not exist, and a link in its last
  // component is not followed.
  char* a = ::realpath(FolderOf(file).c_str(), nullptr);
  char* b = ::realpath(folder.c_str(), nullptr);
  const bool same = a && b && std::strcmp(a, b) == 0;
  std::free(a);
  std::free(b);
  return same;
}

bool ReadWholeFile(const std::string& path, std::string& out, uint64_t limit) {
  out.clear();
  if (!IsRegularFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[1 << 16];
  // A short last read sets the stream's fail state and ends the loop, yet gcount still tells how
  // much to append. Only bad(), a real read error, counts as failure; reaching limit does not.
  while (in && out.size() < limit) {
    in.read(buf, static_cast<std::streamsize>(std::min<uint64_t>(sizeof buf, limit - out.size())));
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  return !in.bad();
}

}  // namespace kestrun::platform
