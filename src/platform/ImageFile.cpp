/*
 * Writes a large image through one locked descriptor, replaces small text files whole, and answers
 * questions about paths. An ImageFile exists only once Open has checked the path, taken the lock
 * and, unless told to keep the contents, emptied the file; its writes then carry their own offsets
 * and share no file position. Failures are noted in error_, and a failed flush also in
 * lostWriteBack_, which is never cleared, so Sync goes on failing after one. Sync has to come
 * before Close, since closing does not flush to the disk.
 */
#include "platform/ImageFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/DeviceStack.h"
#include "platform/SafeFile.h"

namespace kestrun::platform {
namespace {

// Works on the text alone: "a/b.img" gives "a", "/b.img" gives "/", and a bare "b.img" gives "."
// for the current folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const char* data, size_t bytes) {
  while (bytes) {
    const ssize_t n = write(fd, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, and the caller reads errno after a false return.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ImageFile::~ImageFile() { Close(); }

std::unique_ptr<ImageFile> ImageFile::Open(const std::string& path, bool keep, int* error) {
  if (!OutputRefusal(path, error).empty()) return nullptr;
  // Not blocking: what was put there since the check is never waited on.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = fstat(fd, &st) != 0 ? errno : EINVAL;
    // *error is filled before each close, because close may change errno.
    close(fd);
    return nullptr;
  }
  // The flag was wanted for the open alone; the file is known to be regular now, and its other
  // flags are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Other writers are kept out for as long as the image is open.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    return nullptr;
  }
  // Emptied only once the lock is held: O_TRUNC in the open would wipe an image that another
  // process is still writing.
  if (!keep && ftruncate(fd, 0) != 0) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  // The lock belongs to the open file, so it lasts until Close or the destructor closes fd_.
  return std::unique_ptr<ImageFile>(new ImageFile(fd));
}

bool ImageFile::WriteAt(uint64_t offset, const uint8_t* data, size_t bytes) {
  if (fd_ < 0) {
    error_ = EBADF;
    return false;
  }
  // pwrite may take less than asked: if 4 of 10 bytes at offset 100 are written, the next turn
  // writes the other 6 at 104.
  while (bytes) {
    const ssize_t n = pwrite(fd_, data, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n == 0 ? ENOSPC : errno;
      return false;
    }
    data += n;
    offset += static_cast<uint64_t>(n);
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

bool ImageFile::SetSize(uint64_t bytes) {
  if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    error_ = fd_ < 0 ? EBADF : errno;
    return false;
  }
  return true;
}

bool ImageFile::Sync() {
  if (fd_ < 0 || fsync(fd_) != 0) {
    error_ = fd_ < 0 ? EBADF : errno;
    // Linux reports a write-back error once per descriptor, so the next fsync may succeed although
    // the data is lost. The flag remembers it.
    lostWriteBack_ = true;
    return false;
  }
  return !lostWriteBack_.load();  // data lost on its way to the disk is not undone by this flush
}

void ImageFile::StartWriteBack(uint64_t offset, uint64_t bytes) {
  // To sync_file_range a length of 0 means everything up to the end of the file, so an empty range
  // is skipped.
  if (fd_ >= 0 && bytes) sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
}

bool ImageFile::FinishWriteBack(uint64_t offset, uint64_t bytes) {
  if (fd_ < 0 || !bytes) return fd_ >= 0;
  // The wait reports (and uses up) a write-back error: it is kept here, so a
  // later flush that succeeds cannot hide it.
  if (sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    error_ = errno;
    lostWriteBack_ = true;
    return false;
  }
  // Comes after the wait because only pages already written can be dropped. The range call covers
  // neither the file's metadata nor the disk's own cache, so Sync is still needed at the end.
  posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
  return true;
}

bool ImageFile::Close() {
  // A repeated call, such as the destructor's after an explicit Close, ends here and gives the
  // stored verdict again.
  if (fd_ < 0) return error_.load() == 0;
  const int r = close(fd_);
  // Cleared even when close failed: the descriptor is released either way, and its number may soon
  // belong to another file.
  fd_ = -1;
  if (r != 0 && error_.load() == 0) error_ = errno;
  return r == 0 && error_.load() == 0;
}

uint64_t ImageFile::Size() const {
  struct stat st {};
  return fd_ >= 0 && fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, int* error) {
  if (!OutputRefusal(path, error).empty()) return false;
  const std::string temp = path + ".tmp";
  if (!OutputRefusal(temp, error).empty()) return false;
  // Without O_EXCL a temporary file left by an earlier run is reused; the ftruncate below empties
  // it.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
    *error = S_ISREG(st.st_mode) ? errno : EINVAL;
    close(fd);
    return false;
  }
  // The text must be on the disk before the rename; otherwise a crash could leave the new name
  // pointing at missing or partial contents.
  if (!WriteAll(fd, text.data(), text.size()) || fsync(fd) != 0) {
    *error = errno;
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    *error = errno;
    unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string& out, int* error) {
  // A FIFO put in the file's place is refused below, not waited on here.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = EINVAL;
    close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    *error = EFBIG;
    close(fd);
    return false;
  }
  // Until here out is untouched; a failure further on leaves in it the pieces read so far.
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    // The file may grow after fstat, so each piece is checked again: with a limit of 100 and 60
    // bytes held, 50 more would make 110 and are refused.
    if (out.size() + static_cast<size_t>(n) > limit) {
      *error = EFBIG;
      close(fd);
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

uint64_t AllocatedBytesOf(const std::string& path) {
  struct stat st {};
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
  // 4096 bytes.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // Inode numbers are unique only within one file system, hence the device is compared too.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is missing still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

uint64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t FreeBytesAt(const std::string& path, bool* known) {
  struct statvfs v {};
  const std::string at = NearestExistingPath(path);
  if (at.empty() || statvfs(at.c_str(), &v) != 0) {
    *known = false;
    return 0;
  }
  *known = true;
  // f_bavail counts units of f_frsize, not f_bsize: 1000 units of 4096 give 4,096,000 bytes.
  return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

int FolderWriteError(const std::string& folder) {
  // The effective rights decide, as for the open that follows.
  return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int FileReadError(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st{};
  // Linux lets a folder be opened for reading and fails only the read, so folders are told apart
  // here.
  const int error = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : 0;
  close(fd);
  return error;
}

}  // namespace kestrun::platform
