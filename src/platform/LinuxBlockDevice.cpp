#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <map>

#include "platform/BlockDevice.h"

namespace kestrun::platform {
namespace {

constexpr size_t kAlign = 4096;
constexpr size_t kSector = 512;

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
  ~LinuxBlockDevice() override {
    close(fd_);
    if (bufferedFd_ >= 0) close(bufferedFd_);
  }

  // Several requests may run at once (one hung, the next issued beside it):
  // nothing here changes shared state but the one-way switch to buffered.
  IoStatus ReadAt(uint64_t offset, uint32_t bytes, uint8_t* dst) override {
    if (direct_.load()) {
      // Exactly the sectors asked first: reading the 4 KiB around a sector
      // would fail it for a bad neighbour. Only a target that refuses
      // direct I/O at sector alignment gets the aligned superset.
      const bool inPlace = (reinterpret_cast<uintptr_t>(dst) % kAlign) == 0;
      IoStatus st = inPlace ? Pread(offset, bytes, dst) : ReadViaAligned(offset, bytes, dst, kSector);
      if (st.error == EINVAL && (offset % kAlign || bytes % kAlign || !inPlace))
        st = ReadViaAligned(offset, bytes, dst, kAlign);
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
    // Opened buffered from the start: fd_ is the buffered descriptor.
    const int fd = direct_.load() || bufferedFd_ < 0 ? fd_ : bufferedFd_;
    uint32_t done = 0;
    while (done < bytes) {
      ssize_t n = pread(fd, dst + done, bytes - done, static_cast<off_t>(offset + done));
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
  IoStatus ReadViaAligned(uint64_t offset, uint32_t bytes, uint8_t* dst, size_t align) {
    const uint64_t start = offset / align * align;
    const uint64_t end = (offset + bytes + align - 1) / align * align;
    const size_t len = static_cast<size_t>(end - start);
    AlignedBuf scratch = AllocAligned(len);
    if (!scratch) return {false, ENOMEM};
    size_t got = 0;
    while (got < len) {
      ssize_t n = pread(fd_, scratch.get() + got, len - got, static_cast<off_t>(start + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure(errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got % align) break;  // a short tail at the end of the object
    }
    if (got < offset - start + bytes) return Failure(EIO);
    std::memcpy(dst, scratch.get() + (offset - start), bytes);
    return {true, 0};
  }

  IoStatus Failure(int e) {
    // A vanished device node turns an ordinary I/O error into "device gone".
    if (!IsDeviceGoneError(e) && !StillPresent()) e = ENODEV;
    return {false, e};
  }

  // The direct descriptor stays open: another request may still be using it.
  bool ReopenBuffered() {
    std::lock_guard<std::mutex> g(reopenLock_);
    if (bufferedFd_ < 0) {
      bufferedFd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (bufferedFd_ < 0) return false;
    }
    direct_ = false;
    return true;
  }

  std::string path_;
  int fd_;
  int bufferedFd_ = -1;  // set once, before direct_ turns false
  std::atomic<bool> direct_;
  std::mutex reopenLock_;
  bool isBlock_ = false;
  dev_t rdev_ = 0;
  ino_t ino_ = 0;
};

// Descriptors handed over for paths the process cannot open itself.
std::mutex gAdoptedLock;
std::map<std::string, int>& Adopted() {
  static std::map<std::string, int> adopted;
  return adopted;
}

// A new descriptor on the handed-over one for path, or -1. It shares the
// original's flags, which do not include O_DIRECT: reads through it are
// buffered (setting O_DIRECT on it would change the original's too).
// Whether a handed-over descriptor still reads the device now at path: a
// disk pulled and plugged back (or another one on the same node) needs a
// descriptor of its own. Called with the lock held.
bool AdoptedStillValid(const std::string& path, int fd) {
  struct stat held{}, now{};
  if (fstat(fd, &held) != 0 || stat(path.c_str(), &now) != 0) return false;
  if (held.st_rdev != now.st_rdev) return false;
  if (S_ISBLK(held.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes == 0) return false;
  }
  return true;
}

// Drops path's descriptor when it no longer reads the device there. Called
// with the lock held.
void DropIfStale(const std::string& path) {
  auto it = Adopted().find(path);
  if (it != Adopted().end() && !AdoptedStillValid(path, it->second)) {
    close(it->second);
    Adopted().erase(it);
  }
}

int DupAdopted(const std::string& path) {
  std::lock_guard<std::mutex> g(gAdoptedLock);
  DropIfStale(path);
  auto it = Adopted().find(path);
  if (it == Adopted().end()) return -1;
  return fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

void AdoptOpenedDevice(const std::string& path, int fd) {
  std::lock_guard<std::mutex> g(gAdoptedLock);
  auto [it, added] = Adopted().emplace(path, fd);
  if (!added) {
    if (it->second != fd) close(it->second);
    it->second = fd;
  }
}

bool HasAdoptedDevice(const std::string& path) {
  std::lock_guard<std::mutex> g(gAdoptedLock);
  DropIfStale(path);
  return Adopted().count(path) != 0;
}

void ForgetAdoptedDevice(const std::string& path) {
  std::lock_guard<std::mutex> g(gAdoptedLock);
  auto it = Adopted().find(path);
  if (it == Adopted().end()) return;
  close(it->second);
  Adopted().erase(it);
}

void ForgetAdoptedDevices() {
  std::lock_guard<std::mutex> g(gAdoptedLock);
  for (auto& [path, fd] : Adopted()) close(fd);
  Adopted().clear();
}

std::unique_ptr<BlockDevice> OpenLinuxDevice(const std::string& path, int* error) {
  const int mode = O_RDONLY | O_CLOEXEC;
  int fd = open(path.c_str(), mode | O_DIRECT);
  bool direct = true;
  if (fd < 0 && errno == EINVAL) {  // tmpfs and some FUSE file systems refuse O_DIRECT
    fd = open(path.c_str(), mode);
    direct = false;
  }
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    const int refused = errno;
    const int buffered = DupAdopted(path);
    if (buffered >= 0) return std::make_unique<LinuxBlockDevice>(path, buffered, false);
    errno = refused;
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
