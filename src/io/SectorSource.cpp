#include "io/SectorSource.h"

#include <algorithm>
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

ReadPair ReadContext::Counters::Load() const {
  // failed before total, sectors unreadable before read: a reader never
  // sees more failures than reads (the writer counts in the other order).
  ReadPair p;
  p.failed = failed.load();
  p.total = total.load();
  p.sectorsUnreadable = sectorsUnreadable.load();
  p.sectorsRead = sectorsRead.load();
  return p;
}

void ReadContext::Counters::Reset() {
  failed = 0;
  total = 0;
  sectorsRead = 0;
  sectorsUnreadable = 0;
}

uint32_t ReadContext::LastReadError() const { return lastReadError_.load(); }

ReadStats ReadContext::GetReadStats() const { return {scanCounts_.Load(), otherCounts_.Load()}; }

void ReadContext::ResetScanStats() { scanCounts_.Reset(); }

void ReadContext::ResetOtherStats() { otherCounts_.Reset(); }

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

// One read of a source: the first requests, and the narrowing of those that
// fail. Works on sectors relative to the read's start; state_ says for each
// whether it was read. Whatever was not read is zeros at the end.
class SectorReader {
 public:
  SectorReader(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer, platform::ReadTarget* target)
      : s_(s), ctx_(s.context()), lba_(lba), count_(count), buffer_(buffer), target_(target), state_(count, kUnread),
        step_(std::max<uint32_t>(1, ctx_.MaxSectorsPerRead.load())) {}

  // Into plain memory (buffer), or straight into a target's memory, which a
  // hung request may renew (target, buffer null).
  static bool Read(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer, platform::ReadTarget* target,
                   bool toEnd, std::vector<LbaRun>* unreadable, Narrowing how = Narrowing::kToTheSector);

 private:
  enum : uint8_t { kUnread, kRead, kBad };
  struct Area {
    uint32_t first, end;
  };

  // Asks the device for [first, first + n) in pieces of at most step_
  // sectors; true when all of it was read. The pieces read before a failure
  // are kept.
  bool Request(uint32_t first, uint32_t n, uint32_t* readOut = nullptr) {
    if (!stopped_ && s_.stopAsked && s_.stopAsked()) stopped_ = true;
    if (stopped_) return false;
    std::vector<platform::ReadPiece>& pieces = pieces_;
    pieces.clear();
    for (uint32_t done = 0; done < n; done += step_) {
      const uint32_t k = std::min(step_, n - done);
      const uint32_t bytes = k * kSectorSize;
      pieces.push_back({(lba_ + first + done) * kSectorSize, bytes, static_cast<size_t>(first + done) * kSectorSize,
                        bytes < 0x20000 ? ctx_.smallReadTimeoutMs : ctx_.largeReadTimeoutMs});
    }
    platform::BatchResult r;
    {
      // One request at a time on the device, but not one whole narrowing:
      // another thread's reads (a folder of the volume being shown) go on
      // between the requests of a long one.
      std::lock_guard<std::mutex> g(ctx_.readLock_);
      r = target_ ? s_.device_->ReadBatch(pieces, *target_) : s_.device_->ReadBatch(pieces, buffer_);
    }
    const uint32_t read = r.piecesRead < pieces.size()
                              ? static_cast<uint32_t>((pieces[r.piecesRead].bufferOffset / kSectorSize) - first)
                              : n;
    std::fill(state_.begin() + first, state_.begin() + first + read, kRead);
    if (readOut) *readOut = read;
    if (r.status.ok) return true;
    error_ = r.status.error ? r.status.error : EIO;
    ++failedRequests_;
    // A device that has gone, or whose every helper is held by a hung
    // request, is not asked again in this read.
    if (platform::IsDeviceGoneError(error_)) {
      gone_ = true;
      stopped_ = true;
    }
    if (r.refused || failedRequests_ >= kMaxFailedRequests) stopped_ = true;
    if (target_ && !target_->data()) stopped_ = true;  // no memory left to read into
    return false;
  }
  bool RequestOne(uint32_t at) { return Request(at, 1); }

  // Aligned to 4 KiB on the device where a piece is longer than a sector: a
  // bad physical sector of a 4K disk then fails one piece.
  uint32_t AlignedLength(uint32_t at, uint32_t size, uint32_t room) const {
    uint32_t n = std::min(size, room);
    const uint32_t misalign = static_cast<uint32_t>((lba_ + at) % 8);
    if (n > 1 && misalign) n = std::min(n, 8 - misalign);
    return n;
  }
  uint32_t GrowFrom(uint32_t size) const { return std::min(step_, size * 2); }
  // A request that hung holds a helper until the device returns it: after a
  // time-out the area is read sector by sector at once, so that only one
  // more request can hang there.
  uint32_t ShrinkFrom(uint32_t size) const { return size > 8 && error_ != ETIMEDOUT ? 8 : 1; }

  // Reads [first, end) forward until the first sector that cannot be read,
  // which it returns (end when all was read, or the narrowing stopped).
  uint32_t TrimForward(uint32_t first, uint32_t end, uint32_t size) {
    uint32_t at = first;
    while (at < end && !stopped_) {
      const uint32_t n = AlignedLength(at, size, end - at);
      if (Request(at, n)) {
        at += n;
        size = GrowFrom(size);
      } else if (n == 1) {
        state_[at] = kBad;
        return at;
      } else {
        size = ShrinkFrom(n);
      }
    }
    return end;
  }

  // Reads [first, end) backward from its end until a sector cannot be read;
  // returns one past that sector (first when all was read).
  uint32_t TrimBackward(uint32_t first, uint32_t end, uint32_t size) {
    uint32_t stop = end;
    while (stop > first && !stopped_) {
      uint32_t n = std::min(size, stop - first);
      const uint32_t misalign = static_cast<uint32_t>((lba_ + stop) % 8);
      if (n > 1 && misalign) n = std::min(n, misalign);
      if (Request(stop - n, n)) {
        stop -= n;
        size = GrowFrom(size);
      } else if (n == 1) {
        state_[stop - 1] = kBad;
        return stop;
      } else {
        size = ShrinkFrom(n);
      }
    }
    return first;
  }

  // Sector by sector through [first, end), which follows a bad sector.
  void Scrape(uint32_t first, uint32_t end) {
    uint32_t at = first;
    uint32_t run = 1;  // bad sectors in a row so far
    uint32_t skip = kGiveUpRun;
    while (at < end && !stopped_) {
      if (run >= kGiveUpRun) {
        // A dead area: probe a single sector further on (at most the last
        // one). When the probe reads, the good sectors just before it are
        // read back. What was stepped over is scraped once this pass is
        // over, as long as the read's failed requests allow.
        const uint32_t p = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(at) + skip, end - 1));
        skip = skip > UINT32_MAX / 2 ? skip : skip * 2;
        if (!RequestOne(p)) {
          state_[p] = kBad;
          if (p > at) unknown_.push_back({at, p});
          at = p + 1;
          continue;
        }
        const uint32_t back = TrimBackward(at, p, 1);  // one past the bad sector it met, or at
        if (back > at + 1) unknown_.push_back({at, back - 1});
        at = p + 1;
        run = 0;
        skip = kGiveUpRun;
        continue;
      }
      const uint32_t bad = TrimForward(at, end, run ? 1 : 8);
      if (bad >= end) return;
      run = bad == at && run ? run + 1 : 1;
      at = bad + 1;
    }
  }

  void ReadAll(Narrowing how) {
    // The whole read in its usual pieces; after each further failure in a
    // row the next request starts a growing distance on.
    std::vector<Area> failed;
    uint32_t at = 0;
    uint32_t inRow = 0;
    while (at < count_ && !stopped_) {
      uint32_t read = 0;
      if (Request(at, count_ - at, &read)) break;
      at += read;
      inRow = read ? 1 : inRow + 1;
      const uint64_t span = static_cast<uint64_t>(step_) << std::min<uint32_t>(inRow - 1, 16);
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(count_, at + span));
      if (!failed.empty() && failed.back().end == at)
        failed.back().end = end;
      else
        failed.push_back({at, end});
      at = end;
    }
    if (how == Narrowing::kWholeRequests) return;
    // The good sectors at both edges of each failed area, then the rest.
    std::vector<Area> middles;
    for (const Area& a : failed) {
      if (stopped_) break;
      const uint32_t bad = TrimForward(a.first, a.end, 8);
      if (bad >= a.end) continue;  // it read this time
      const uint32_t after = TrimBackward(bad + 1, a.end, 8);
      const uint32_t middleEnd = after > bad + 1 ? after - 1 : bad + 1;
      if (middleEnd > bad + 1) middles.push_back({bad + 1, middleEnd});
    }
    for (const Area& m : middles) Scrape(m.first, m.end);
    // Stretches a dead area's probing stepped over: each follows a bad
    // sector and ends before one.
    while (!unknown_.empty() && !stopped_) {
      const Area a = unknown_.back();
      unknown_.pop_back();
      Scrape(a.first, a.end);
    }
  }

  SectorSource& s_;
  ReadContext& ctx_;
  uint64_t lba_;
  uint32_t count_;
  uint8_t* Data() { return target_ ? target_->data() : buffer_; }

  uint8_t* buffer_;
  platform::ReadTarget* target_;
  std::vector<uint8_t> state_;
  std::vector<platform::ReadPiece> pieces_;
  std::vector<Area> unknown_;  // not tried yet, between bad sectors
  uint32_t step_;
  int error_ = 0;
  uint32_t failedRequests_ = 0;
  bool stopped_ = false;
  bool gone_ = false;
};

// Sectors past the end of the source are never asked of the device; they
// come back as zeros, and unless toEnd allows it the read is short and says
// so (false, ESPIPE).
bool SectorReader::Read(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer, platform::ReadTarget* target,
                        bool toEnd, std::vector<LbaRun>* unreadable, Narrowing how) {
  if (count == 0) return true;
  const size_t asked = static_cast<size_t>(count) * kSectorSize;
  if (target) {
    buffer = target->data();
    if (!buffer || target->size() < asked) {
      s.lastError = buffer ? EINVAL : ENOMEM;
      if (unreadable) unreadable->push_back({lba, count});
      return false;
    }
  }
  if (lba >= kNowhereLba) {
    std::memset(buffer, 0, asked);  // a hole: nothing is stored there
    return true;
  }
  ReadContext& ctx = s.context();
  if (!s.device_) {
    ReadContext::Counters& counts = count == kChunkSectors ? ctx.scanCounts_ : ctx.otherCounts_;
    // A closed source is a failed read like any other, and counted.
    std::memset(buffer, 0, asked);
    s.lastError = EBADF;
    ++counts.total;
    ++counts.failed;
    if (unreadable) unreadable->push_back({lba, count});
    return false;
  }
  if (s.Empty || lba > s.LastLba) {
    std::memset(buffer, 0, asked);
    s.lastError = ESPIPE;  // nothing there to ask the device for
    return false;
  }
  const bool crossesEnd = count - 1 > s.LastLba - lba;
  const uint32_t inside = crossesEnd ? static_cast<uint32_t>(s.LastLba - lba + 1) : count;
  ReadContext::Counters& counts = inside == kChunkSectors ? ctx.scanCounts_ : ctx.otherCounts_;
  SectorReader r(s, lba, inside, target ? nullptr : buffer, target);
  r.ReadAll(how);
  // A request that hung may have moved the read into new memory; with none
  // left, nothing of the read is there.
  buffer = r.Data();
  if (!buffer) std::fill(r.state_.begin(), r.state_.end(), kUnread);

  // Whatever was not read comes back as zeros, and is listed.
  uint64_t read = 0;
  for (uint32_t i = 0; i < inside;) {
    uint32_t j = i;
    const bool ok = r.state_[i] == kRead;
    while (j < inside && (r.state_[j] == kRead) == ok) ++j;
    if (ok) {
      read += j - i;
    } else {
      if (buffer) std::memset(buffer + static_cast<size_t>(i) * kSectorSize, 0, static_cast<size_t>(j - i) * kSectorSize);
      if (unreadable) {
        if (!unreadable->empty() && unreadable->back().lba + unreadable->back().count == lba + i)
          unreadable->back().count += j - i;
        else
          unreadable->push_back({lba + i, j - i});
      }
    }
    i = j;
  }
  if (buffer)
    std::memset(buffer + static_cast<size_t>(inside) * kSectorSize, 0, asked - static_cast<size_t>(inside) * kSectorSize);

  const bool ok = read == inside;
  if (!ok) {
    const int error = !buffer ? ENOMEM : r.gone_ ? r.error_ : (r.error_ ? r.error_ : EIO);
    ctx.lastReadError_ = static_cast<uint32_t>(error);
    ctx.ReadErrorSeen = true;
    s.lastError = error;
  }
  // Reads that failed because the device vanished are not counted: they
  // are read again after the user reconnects it.
  if (!r.gone_) {
    counts.total += 1;
    counts.sectorsRead += read;
    if (!ok) {
      counts.failed += 1;
      counts.sectorsUnreadable += inside - read;
    }
  }
  if (ok && crossesEnd && !toEnd) {
    s.lastError = ESPIPE;
    return false;
  }
  return ok;
}

bool ReadSectors(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer) {
  return SectorReader::Read(s, lba, count, buffer, nullptr, false, nullptr);
}

bool ReadSectorsToEnd(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer) {
  return SectorReader::Read(s, lba, count, buffer, nullptr, true, nullptr);
}

bool ReadSectorsMapped(SectorSource& s, uint64_t lba, uint32_t count, uint8_t* buffer, std::vector<LbaRun>* unreadable,
                       Narrowing how) {
  return SectorReader::Read(s, lba, count, buffer, nullptr, true, unreadable, how);
}

bool ReadSectorsMapped(SectorSource& s, uint64_t lba, uint32_t count, platform::ReadTarget& target,
                       std::vector<LbaRun>* unreadable, Narrowing how) {
  return SectorReader::Read(s, lba, count, nullptr, &target, true, unreadable, how);
}

namespace {

// A part of another target: the bytes [offset, offset + size) of it.
class PartOfTarget final : public platform::ReadTarget {
 public:
  PartOfTarget(platform::ReadTarget& whole, size_t offset, size_t size) : whole_(whole), offset_(offset), size_(size) {}
  uint8_t* data() override { return whole_.data() ? whole_.data() + offset_ : nullptr; }
  size_t size() const override { return size_; }
  bool Renew(std::shared_ptr<void>& old) override {
    // The rest of the whole moves along; only this part has requests on it.
    const uint8_t* before = whole_.data();
    const size_t total = whole_.size();
    if (!whole_.Renew(old)) return false;
    std::memcpy(whole_.data(), before, offset_);
    std::memcpy(whole_.data() + offset_ + size_, before + offset_ + size_, total - offset_ - size_);
    return true;
  }

 private:
  platform::ReadTarget& whole_;
  size_t offset_, size_;
};

}  // namespace

void ReadRunsMapped(SectorSource& s, const std::vector<ReadRun>& runs, platform::ReadTarget& target,
                    std::vector<LbaRun>* unreadable, std::vector<bool>& done) {
  done.assign(runs.size(), false);
  if (!s.device_ || s.Empty || runs.empty()) return;
  ReadContext& ctx = s.context();
  const uint32_t step = std::max<uint32_t>(1, ctx.MaxSectorsPerRead.load());
  std::vector<platform::ReadPiece> pieces;
  std::vector<size_t> endPiece(runs.size());  // one past each run's last piece
  for (size_t i = 0; i < runs.size(); ++i) {
    const ReadRun& r = runs[i];
    const bool inside = r.count && r.lba <= s.LastLba && r.count - 1 <= s.LastLba - r.lba &&
                        r.offset + static_cast<size_t>(r.count) * kSectorSize <= target.size();
    for (uint32_t at = 0; inside && at < r.count; at += step) {
      const uint32_t bytes = std::min(step, r.count - at) * kSectorSize;
      pieces.push_back({(r.lba + at) * kSectorSize, bytes, r.offset + static_cast<size_t>(at) * kSectorSize,
                        bytes < 0x20000 ? ctx.smallReadTimeoutMs : ctx.largeReadTimeoutMs});
    }
    endPiece[i] = inside ? pieces.size() : SIZE_MAX;  // a run outside is never read here
  }
  if (s.stopAsked && s.stopAsked()) return;
  platform::BatchResult b;
  {
    std::lock_guard<std::mutex> g(ctx.readLock_);
    b = s.device_->ReadBatch(pieces, target);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (endPiece[i] > b.piecesRead) continue;
    done[i] = true;
    ctx.otherCounts_.total += 1;
    ctx.otherCounts_.sectorsRead += runs[i].count;
  }
  if (b.status.ok || !target.data() || platform::IsDeviceGoneError(b.status.error)) return;
  // From the first failed request on, each run on its own.
  for (size_t i = 0; i < runs.size(); ++i) {
    if (done[i] || endPiece[i] == SIZE_MAX) continue;
    if (s.stopAsked && s.stopAsked()) return;
    PartOfTarget part(target, runs[i].offset, static_cast<size_t>(runs[i].count) * kSectorSize);
    std::vector<LbaRun> bad;
    const bool ok = SectorReader::Read(s, runs[i].lba, runs[i].count, nullptr, &part, true, &bad);
    if (!target.data()) return;
    if (!ok && (platform::IsDeviceGoneError(s.lastError) || (s.stopAsked && s.stopAsked()))) return;
    done[i] = true;
    if (unreadable) unreadable->insert(unreadable->end(), bad.begin(), bad.end());
  }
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
