// Test doubles for the sector source: a disk held in memory with injectable
// faults (read errors at chosen LBAs, a device that vanishes and comes back,
// "USBC" wrapper sectors, reads that block until released), and an opener
// that serves such disks by path.
#pragma once

#include "support/Fixtures.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "io/SectorSource.h"
#include "platform/BlockDevice.h"

namespace kestrun::test {

class MemoryDevice : public platform::BlockDevice {
 public:
  explicit MemoryDevice(uint64_t sectors) : bytes_(sectors * 512) {}
  explicit MemoryDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Fills every sector with its own LBA in its first eight bytes.
  void StampLbas() {
    for (uint64_t lba = 0; lba < bytes_.size() / 512; ++lba) std::memcpy(&bytes_[lba * 512], &lba, 8);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

  platform::IoStatus ReadAt(uint64_t offset, uint32_t bytes, uint8_t* dst) override {
    const uint64_t first = offset / 512, last = (offset + bytes) / 512;
    {
      std::unique_lock<std::mutex> g(lock_);
      requests_.push_back(bytes / 512);
      ++readsStarted_;
      changed_.notify_all();
      changed_.wait(g, [&] {
        auto hang = hangLbas_.lower_bound(first);
        return !blocked_ && (hang == hangLbas_.end() || *hang >= last);
      });
    }
    if (gone_) return {false, ENODEV};
    for (uint64_t lba : errorLbas)
      if (lba >= first && lba < last) return {false, EIO};
    if (offset + bytes > bytes_.size()) return {false, EIO};
    std::memcpy(dst, bytes_.data() + offset, bytes);
    for (uint64_t lba : usbcLbas)
      if (lba >= first && lba < last) std::memcpy(dst + (lba - first) * 512, "USBC", 4);
    return {true, 0};
  }
  uint64_t SizeBytes() override { return bytes_.size(); }
  bool StillPresent() override { return !gone_; }

  void SetGone(bool g) { gone_ = g; }
  bool gone() const { return gone_; }
  // While blocked, every read waits inside the device.
  void Block() {
    std::lock_guard<std::mutex> g(lock_);
    blocked_ = true;
  }
  // Only reads that touch one of these sectors wait, until Release().
  void HangAt(std::set<uint64_t> lbas) {
    std::lock_guard<std::mutex> g(lock_);
    hangLbas_ = std::move(lbas);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(lock_);
      blocked_ = false;
      hangLbas_.clear();
    }
    changed_.notify_all();
  }
  void WaitForReads(uint64_t n) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return readsStarted_ >= n; });
  }
  std::vector<uint32_t> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
  }

  std::set<uint64_t> errorLbas;
  std::set<uint64_t> usbcLbas;

 private:
  std::vector<uint8_t> bytes_;
  std::atomic<bool> gone_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  bool blocked_ = false;
  std::set<uint64_t> hangLbas_;
  uint64_t readsStarted_ = 0;
  std::vector<uint32_t> requests_;
};

// Serves MemoryDevices by path; a gone device cannot be opened.
class DiskShelf {
 public:
  std::shared_ptr<MemoryDevice> Add(const std::string& path, std::shared_ptr<MemoryDevice> d) {
    disks_[path] = d;
    return d;
  }
  template <typename Device>
  std::shared_ptr<Device> AddDevice(const std::string& path, std::shared_ptr<Device> d) {
    others_[path] = d;
    return d;
  }
  void Install(ReadContext& ctx) {
    ctx.opener = [this](const std::string& path, int* error) -> std::shared_ptr<platform::BlockDevice> {
      if (auto o = others_.find(path); o != others_.end()) return o->second;
      auto it = disks_.find(path);
      if (it == disks_.end() || it->second->gone()) {
        *error = it == disks_.end() ? ENOENT : ENODEV;
        return nullptr;
      }
      return it->second;
    };
  }

 private:
  std::map<std::string, std::shared_ptr<MemoryDevice>> disks_;
  std::map<std::string, std::shared_ptr<platform::BlockDevice>> others_;
};

inline PartInfo RegionOf(const std::string& path, uint64_t sectors) {
  PartInfo p;
  p.devicePath = path;
  p.title = path;
  p.sectorCount = sectors;
  p.deviceSectors = sectors;
  p.sourceKind = kSourceDevice;
  return p;
}

}  // namespace kestrun::test

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace kestrun::test {

// A fixture image file read in place, with some sectors replaced in memory,
// for damaged variants of large images without copying them.
class FileOverlayDevice : public platform::BlockDevice {
 public:
  explicit FileOverlayDevice(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    size_ = fd_ >= 0 ? static_cast<uint64_t>(lseek(fd_, 0, SEEK_END)) : 0;
  }
  ~FileOverlayDevice() override {
    if (fd_ >= 0) close(fd_);
  }
  // The sector's bytes, loaded from the file on first use; change them freely.
  uint8_t* Sector(uint64_t lba) {
    auto it = patches_.find(lba);
    if (it == patches_.end()) {
      std::array<uint8_t, 512> s{};
      if (pread(fd_, s.data(), 512, static_cast<off_t>(lba * 512)) != 512) s.fill(0);
      it = patches_.emplace(lba, s).first;
    }
    return it->second.data();
  }
  // Reads that touch one of these fail, as on a disk with bad sectors.
  std::set<uint64_t> errorLbas;

  platform::IoStatus ReadAt(uint64_t offset, uint32_t bytes, uint8_t* dst) override {
    if (auto bad = errorLbas.lower_bound(offset / 512); bad != errorLbas.end() && *bad < (offset + bytes) / 512)
      return {false, EIO};
    if (offset + bytes > size_ || pread(fd_, dst, bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes))
      return {false, EIO};
    const uint64_t first = offset / 512, last = (offset + bytes) / 512;
    for (auto it = patches_.lower_bound(first); it != patches_.end() && it->first < last; ++it)
      std::memcpy(dst + (it->first - first) * 512, it->second.data(), 512);
    return {true, 0};
  }
  uint64_t SizeBytes() override { return size_; }

 private:
  int fd_;
  uint64_t size_ = 0;
  std::map<uint64_t, std::array<uint8_t, 512>> patches_;
};

// One sector of a fixture image, as a copy.
inline std::vector<uint8_t> FixtureSector(const std::string& fixture, uint64_t lba) {
  FileOverlayDevice dev(FixtureImage(fixture));
  const uint8_t* sector = dev.Sector(lba);
  return std::vector<uint8_t>(sector, sector + 512);
}

}  // namespace kestrun::test
