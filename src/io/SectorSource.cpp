#include "io/SectorSource.h"

#include <cstring>
#include <vector>

#include "base/UserPrompt.h"
#include "platform/DeviceInfo.h"

namespace kestrun {

ReadContext::ReadContext() {
  opener = [](const std::string& path, int* error) -> std::shared_ptr<platform::BlockDevice> {
    return platform::OpenLinuxDevice(path, error);
  };
}

uint32_t ReadContext::LastReadError() const {
  std::lock_guard<std::mutex> g(readLock_);
  return lastReadError_;
}

ReadStats ReadContext::GetReadStats() const {
  std::lock_guard<std::mutex> g(readLock_);
  return stats_;
}

void ReadContext::ResetScanStats() {
  std::lock_guard<std::mutex> g(readLock_);
  stats_.scan = {};
}

void ReadContext::ResetOtherStats() {
  std::lock_guard<std::mutex> g(readLock_);
  stats_.other = {};
}

PartInfo ReadContext::CurrentDevice() const {
  std::lock_guard<std::mutex> g(deviceLock_);
  return currentDevice_;
}

void ReadContext::SetCurrentDevice(const PartInfo& p) {
  std::lock_guard<std::mutex> g(deviceLock_);
  currentDevice_ = p;
}

SectorSource::~SectorSource() { Close(*this); }

bool SectorSource::OpenDevice(const std::string& path) {
  device_.reset();
  int error = 0;
  std::shared_ptr<platform::BlockDevice> dev = context_->opener ? context_->opener(path, &error) : nullptr;
  if (!dev) {
    lastError = error ? error : ENOENT;
    return false;
  }
  device_ = std::make_unique<platform::TimedDevice>(std::move(dev));
  return true;
}

bool OpenSource(const PartInfo& region, SectorSource& s) {
  if (!s.OpenDevice(region.devicePath)) return false;
  const uint64_t end = region.sectorCount > UINT64_MAX - region.startLba ? UINT64_MAX : region.startLba + region.sectorCount;
  uint64_t limit = end;                                       // sectors readable: [0, limit)
  if (region.deviceSectors > limit) limit = region.deviceSectors;
  if (region.OpenEnded()) limit = kNowhereLba;
  const uint64_t size = QuerySize(s);
  if (size != 0 && limit > size / kSectorSize) limit = size / kSectorSize;
  s.Empty = limit == 0;
  s.LastLba = limit ? limit - 1 : 0;
  s.title = region.title;
  s.devicePath = region.devicePath;
  s.Cancelled = false;
  return true;
}

bool OpenByPath(const std::string& path, SectorSource& s) {
  if (!s.OpenDevice(path)) return false;
  const uint64_t sectors = QuerySize(s) / kSectorSize;
  s.Empty = sectors == 0;
  s.LastLba = sectors ? sectors - 1 : 0;
  s.title = path;
  s.devicePath = path;
  s.Cancelled = false;
  return true;
}

void Close(SectorSource& s) { s.device_.reset(); }

uint64_t QuerySize(SectorSource& s) { return s.device_ ? s.device_->SizeBytes() : 0; }

bool DeviceStillPresent(SectorSource& s) { return s.device_ && s.device_->StillPresent(); }

// Reads count sectors at lba. Sectors past the end of the source are never
// asked of the device; they come back as zeros, and unless toEnd allows it
// the read is short and says so (false, ESPIPE).
bool ReadSectorsUpTo(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer, bool toEnd) {
  if (count == 0) return true;
  const size_t asked = static_cast<size_t>(count) * kSectorSize;
  if (lba >= kNowhereLba) {
    std::memset(buffer, 0, asked);  // a hole: nothing is stored there
    return true;
  }
  ReadContext& ctx = s.context();
  std::lock_guard<std::mutex> g(ctx.readLock_);
  if (!s.device_) {
    // A closed source is a failed read like any other, and counted.
    std::memset(buffer, 0, asked);
    s.lastError = EBADF;
    ReadPair& pair = count == kChunkSectors ? ctx.stats_.scan : ctx.stats_.other;
    ++pair.total;
    ++pair.failed;
    return false;
  }
  if (s.Empty || lba > s.LastLba) {
    std::memset(buffer, 0, asked);
    s.lastError = ESPIPE;  // nothing there to ask the device for
    return false;
  }
  const bool crossesEnd = count - 1 > s.LastLba - lba;
  if (crossesEnd) count = static_cast<uint32_t>(s.LastLba - lba + 1);
  const uint32_t step = std::max<uint32_t>(1, ctx.MaxSectorsPerRead.load());
  std::vector<platform::ReadPiece> pieces;
  pieces.reserve(count / step + 1);
  for (uint32_t done = 0; done < count; done += step) {
    const uint32_t n = std::min(step, count - done);
    const uint32_t bytes = n * kSectorSize;
    pieces.push_back({(lba + done) * kSectorSize, bytes, static_cast<size_t>(done) * kSectorSize,
                      bytes < 0x20000 ? ctx.smallReadTimeoutMs : ctx.largeReadTimeoutMs});
  }
  platform::BatchResult r = s.device_->ReadBatch(pieces, buffer);
  // Whatever was not read comes back as zeros.
  const size_t readBytes = r.piecesRead < pieces.size() ? pieces[r.piecesRead].bufferOffset : static_cast<size_t>(count) * kSectorSize;
  std::memset(buffer + readBytes, 0, asked - readBytes);
  const bool ok = r.status.ok;
  const int error = ok ? 0 : (r.status.error ? r.status.error : EIO);
  if (!ok) {
    ctx.lastReadError_ = static_cast<uint32_t>(error);
    ctx.ReadErrorSeen = true;
    s.lastError = error;
  }
  // Reads that failed because the device vanished are not counted: the
  // chunk is read again after the user reconnects it.
  if (ok || !platform::IsDeviceGoneError(error)) {
    ReadPair& pair = count == kChunkSectors ? ctx.stats_.scan : ctx.stats_.other;
    ++pair.total;
    if (!ok) ++pair.failed;
  }
  if (ok && crossesEnd && !toEnd) {
    s.lastError = ESPIPE;
    return false;
  }
  return ok;
}

bool ReadSectors(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer) {
  return ReadSectorsUpTo(s, lba, count, buffer, false);
}

bool ReadSectorsToEnd(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer) {
  return ReadSectorsUpTo(s, lba, count, buffer, true);
}

bool ReadSectorsMapped(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer, std::vector<LbaRun>* unreadable) {
  if (ReadSectorsToEnd(s, lba, count, buffer)) return true;
  if (platform::IsDeviceGoneError(s.lastError) || !s.IsOpen()) {
    if (unreadable) unreadable->push_back({lba, count});
    return false;
  }
  // Sector by sector; neighbouring bad sectors make one run.
  bool all = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (ReadSectorsToEnd(s, lba + i, 1, buffer + static_cast<size_t>(i) * kSectorSize)) continue;
    all = false;
    if (unreadable) {
      if (!unreadable->empty() && unreadable->back().lba + unreadable->back().count == lba + i)
        ++unreadable->back().count;
      else
        unreadable->push_back({lba + i, 1});
    }
    if (platform::IsDeviceGoneError(s.lastError)) {
      if (unreadable) unreadable->back().count += count - i - 1;
      std::memset(buffer + static_cast<size_t>(i) * kSectorSize, 0, static_cast<size_t>(count - i) * kSectorSize);
      return false;
    }
  }
  return all;
}

namespace {

bool AskReconnect(ReadContext& ctx, const PartInfo& region) {
  if (!ctx.prompt) return false;
  return ctx.prompt->AskUser(ctx.Lang("UsbNeedRetry") + " " + region.title, ctx.Lang("Retry"), ctx.Lang("Cancel"));
}

}  // namespace

bool ReadSectorsPrompt(const PartInfo& region, SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer) {
  ReadContext& ctx = s.context();
  for (;;) {
    if (s.Cancelled) return false;
    if (ReadSectors(s, lba, count, buffer)) return true;
    if (!platform::IsDeviceGoneError(s.lastError)) return false;
    for (;;) {
      if (!AskReconnect(ctx, region)) {
        s.Cancelled = true;
        return false;
      }
      Close(s);
      if (OpenSource(ctx.CurrentDevice(), s)) break;
    }
  }
}

bool OpenSourcePrompt(const PartInfo& region, SectorSource& s) {
  for (;;) {
    if (OpenSource(region, s)) return true;
    if (!region.removable || !AskReconnect(s.context(), region)) return false;
  }
}

bool ReadSkipUsbWrapper(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer) {
  // File-system structures: what lies before the end of the source counts.
  if (!ReadSectorsToEnd(s, lba, count, buffer)) return false;
  if (std::memcmp(buffer, "USBC", 4) == 0) return ReadSectorsToEnd(s, lba + 1, count, buffer);
  return true;
}

bool IsUsbWrapperSector(SectorSource& s, uint64_t lba) {
  uint8_t sector[kSectorSize];
  return ReadSectors(s, lba, 1, sector) && std::memcmp(sector, "USBC", 4) == 0;
}

}  // namespace kestrun
