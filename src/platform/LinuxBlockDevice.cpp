#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/BlockDevice.h"

namespace kestrun::platform {
namespace {

constexpr size_t kAlign = 4096;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<uint8_t, AlignedFree>;

AlignedBuf AllocAligned(size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, kAlign, size) != 0) return nullptr;
  return AlignedBuf(static_cast<uint8_t*>(p));
}

class LinuxBlockDevice final : public BlockDevice {
 public:
  LinuxBlockDevice(std::string path, int fd, bool direct) : path_(std::move(path)), fd_(fd), direct_(direct) {
    struct stat st{};
    if (fstat(fd_, &st) == 0) {
      isBlock_ = S_ISBLK(st.st_mode);
      rdev_ = st.st_rdev;
      ino_ = st.st_ino;
    }
  }
  ~LinuxBlockDevice() override { close(fd_); }

  IoStatus ReadAt(uint64_t offset, uint32_t bytes, uint8_t* dst) override {
    if (direct_) {
      const bool aligned = (reinterpret_cast<uintptr_t>(dst) % kAlign) == 0 && offset % kAlign == 0 && bytes % kAlign == 0;
      IoStatus st = aligned ? Pread(offset, bytes, dst) : ReadViaAligned(offset, bytes, dst, kAlign);
      // The 4 KiB around a bad sector holds up to seven good ones: where the
      // target takes direct reads of single sectors, read only what was asked.
      if (!st.ok && st.error == EIO && (offset % kAlign || bytes % kAlign) && offset % 512 == 0 && bytes % 512 == 0) {
        const IoStatus exact = ReadViaAligned(offset, bytes, dst, 512);
        return exact.ok || exact.error != EINVAL ? exact : st;
      }
      if (st.ok || st.error != EINVAL) return st;
      // The target refuses direct I/O at this alignment: go on buffered.
      if (!ReopenBuffered()) return st;
    }
    return Pread(offset, bytes, dst);
  }

  uint64_t SizeBytes() override {
    uint64_t size = 0;
    if (isBlock_ && ioctl(fd_, BLKGETSIZE64, &size) == 0 && size) return size;
    struct stat st{};
    if (fstat(fd_, &st) == 0 && st.st_size > 0) return static_cast<uint64_t>(st.st_size);
    off_t end = lseek(fd_, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
  }

  bool StillPresent() override {
    struct stat st{};
    if (stat(path_.c_str(), &st) != 0) return false;
    return isBlock_ ? (S_ISBLK(st.st_mode) && st.st_rdev == rdev_) : st.st_ino == ino_;
  }

 private:
  IoStatus Pread(uint64_t offset, uint32_t bytes, uint8_t* dst) {
    uint32_t done = 0;
    while (done < bytes) {
      ssize_t n = pread(fd_, dst + done, bytes - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure(errno);
      }
      if (n == 0) return Failure(EIO);  // short read: the object ended early
      done += static_cast<uint32_t>(n);
    }
    return {true, 0};
  }

  // Direct I/O needs aligned offsets, sizes and memory: read the aligned
  // superset into a private buffer and copy the asked part out.
  IoStatus ReadViaAligned(uint64_t offset, uint32_t bytes, uint8_t* dst, uint64_t align) {
    const uint64_t start = offset / align * align;
    const uint64_t end = (offset + bytes + align - 1) / align * align;
    const size_t len = static_cast<size_t>(end - start);
    if (len > scratchSize_) {
      scratch_ = AllocAligned(len);
      scratchSize_ = scratch_ ? len : 0;
      if (!scratch_) return {false, ENOMEM};
    }
    size_t got = 0;
    while (got < len) {
      ssize_t n = pread(fd_, scratch_.get() + got, len - got, static_cast<off_t>(start + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure(errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got % align) break;  // a short tail at the end of the object
    }
    if (got < offset - start + bytes) return Failure(EIO);
    std::memcpy(dst, scratch_.get() + (offset - start), bytes);
    return {true, 0};
  }

  IoStatus Failure(int e) {
    // A vanished device node turns an ordinary I/O error into "device gone".
    if (!IsDeviceGoneError(e) && !StillPresent()) e = ENODEV;
    return {false, e};
  }

  bool ReopenBuffered() {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd_);
    fd_ = fd;
    direct_ = false;
    return true;
  }

  std::string path_;
  int fd_;
  bool direct_;
  bool isBlock_ = false;
  dev_t rdev_ = 0;
  ino_t ino_ = 0;
  AlignedBuf scratch_;
  size_t scratchSize_ = 0;
};

}  // namespace

std::unique_ptr<BlockDevice> OpenLinuxDevice(const std::string& path, int* error) {
  const int mode = O_RDONLY | O_CLOEXEC;
  int fd = open(path.c_str(), mode | O_DIRECT);
  bool direct = true;
  if (fd < 0 && errno == EINVAL) {  // tmpfs and some FUSE file systems refuse O_DIRECT
    fd = open(path.c_str(), mode);
    direct = false;
  }
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    if (error) *error = EISDIR;
    return nullptr;
  }
  return std::make_unique<LinuxBlockDevice>(path, fd, direct);
}

}  // namespace kestrun::platform
