// SectorSource: an open handle on a disk, a partition, a mounted volume or a
// disk image file, read in 512-byte sectors by 64-bit LBA counted from the
// start of the opened object. Always opened read-only.
//
// ReadContext holds the engine-wide read settings and counters that all
// sources share: MaxSectorsPerRead, LastReadError, ReadErrorSeen, ReadStats,
// CurrentDevice and the read lock that serialises every device request of
// the program. The application makes one per engine; tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io/PartInfo.h"
#include "platform/BlockDevice.h"
#include "platform/TimedDevice.h"

namespace kestrun {

class UserPrompt;
class SectorSource;
struct LbaRun;
struct ReadRun;

constexpr uint32_t kChunkSectors = 16384;  // 8 MiB, the unit of scanning

// Reads as asked by callers (one call is one read, failed when any of its
// sectors could not be read), and the sectors asked of the device in them.
// Reads lost to a vanished device are in none of the figures: they are read
// again after the device is reconnected.
struct ReadPair {
  uint32_t failed = 0;
  uint32_t total = 0;
  uint64_t sectorsRead = 0;
  uint64_t sectorsUnreadable = 0;
};
struct ReadStats {
  ReadPair scan;   // reads of exactly one chunk
  ReadPair other;  // every other read
};

// Opens the object behind a path. Replaceable so tests and fuzzing can serve
// disks from memory or with injected faults.
using DeviceOpener =
    std::function<std::shared_ptr<platform::BlockDevice>(const std::string& path, int* error)>;

// A request below 128 KiB that has not answered in this time has hung.
constexpr uint32_t kSmallReadTimeoutMs = 4000;

class ReadContext {
 public:
  ReadContext();

  std::atomic<uint32_t> MaxSectorsPerRead{256};
  std::atomic<bool> ReadErrorSeen{false};
  uint32_t smallReadTimeoutMs = kSmallReadTimeoutMs;  // requests below 128 KiB
  uint32_t largeReadTimeoutMs = 8000;

  // The figures are published without the read lock: a progress display
  // never waits on a device request.
  uint32_t LastReadError() const;
  ReadStats GetReadStats() const;
  void ResetScanStats();
  void ResetOtherStats();

  PartInfo CurrentDevice() const;
  void SetCurrentDevice(const PartInfo& p);

  DeviceOpener opener;
  UserPrompt* prompt = nullptr;
  std::function<std::string(const std::string&)> langText;
  // Short names and labels on disk are in GBK for the Chinese interface.
  bool chineseCodePage = false;
  std::string Lang(const std::string& key) const { return langText ? langText(key) : key; }

 private:
  friend class SectorReader;
  friend void ReadRunsMapped(SectorSource&, const std::vector<ReadRun>&, platform::ReadTarget&, std::vector<LbaRun>*,
                             std::vector<bool>&);
  struct Counters {
    std::atomic<uint32_t> failed{0}, total{0};
    std::atomic<uint64_t> sectorsRead{0}, sectorsUnreadable{0};
    ReadPair Load() const;
    void Reset();
  };
  mutable std::mutex readLock_;  // every device request
  std::atomic<uint32_t> lastReadError_{0};
  Counters scanCounts_, otherCounts_;
  mutable std::mutex deviceLock_;
  PartInfo currentDevice_;
};

class SectorSource {
 public:
  explicit SectorSource(ReadContext& context) : context_(&context) {}
  ~SectorSource();
  SectorSource(const SectorSource&) = delete;
  SectorSource& operator=(const SectorSource&) = delete;

  ReadContext& context() const { return *context_; }
  bool IsOpen() const { return device_ != nullptr; }
  // Sectors that may be read: [0, LastLba]; none when Empty.
  uint64_t LastLba = 0;
  bool Empty = true;
  bool Cancelled = false;
  std::string title;
  std::string devicePath;
  int lastError = 0;  // error of this source's most recent failed read
  // Asked between the requests of a long read: true ends it early, what was
  // not read yet staying zeros and listed unreadable. A source belongs to
  // one thread at a time; so does this.
  std::function<bool()> stopAsked;

 private:
  friend bool OpenSource(const PartInfo&, SectorSource&);
  friend bool OpenByPath(const std::string&, SectorSource&);
  friend void Close(SectorSource&);
  friend class SectorReader;
  friend void ReadRunsMapped(SectorSource&, const std::vector<ReadRun>&, platform::ReadTarget&, std::vector<LbaRun>*,
                             std::vector<bool>&);
  friend uint64_t QuerySize(SectorSource&);
  friend bool DeviceStillPresent(SectorSource&);
  bool OpenDevice(const std::string& path);

  ReadContext* context_;
  std::unique_ptr<platform::TimedDevice> device_;
};

bool OpenSource(const PartInfo& region, SectorSource& source);
bool OpenByPath(const std::string& path, SectorSource& source);
void Close(SectorSource& source);
// Reads count sectors into buffer (count × 512 bytes). A failed request is
// read again in smaller pieces down to the sector, so every sector that can
// be read is; only those that cannot come back as zeros, and the read then
// returns false (lastError says why). A read that runs past the end of the
// source is short: what lies before the end is read, the rest is zeros, and
// it returns false with lastError ESPIPE.
bool ReadSectors(SectorSource& source, uint64_t lba, uint32_t count, uint8_t* buffer);
// The same, but sectors past the end are expected (the last chunk of a scan):
// zeros, and no failure.
bool ReadSectorsToEnd(SectorSource& source, uint64_t lba, uint32_t count, uint8_t* buffer);
// Sectors [lba, lba + count) of a source.
struct LbaRun {
  uint64_t lba = 0;
  uint64_t count = 0;
};
// ReadSectorsToEnd that also lists the runs of sectors that could not be read
// (zeros in buffer), appended to unreadable when given, in order. True when
// every sector was read.
//
// How a failed read is narrowed, as a careful imaging tool does it: first
// the rest of the read goes on in its usual pieces, stepping over a growing
// distance after each further failure; then every failed area is trimmed
// from both edges (its good sectors read in small aligned pieces up to the
// first bad sector from each side); then what lies between is scraped sector
// by sector. The cost of a dead area is bounded: after kGiveUpRun
// unreadable sectors in a row the scrape only probes single sectors at
// doubling distances (reading back the good sectors before a probe that
// reads), and scrapes the stretches it stepped over last; after
// kMaxFailedRequests failed requests in one read the rest is left unread. A device that has gone, or one whose every helper hangs,
// stops the narrowing at once; what was not read is listed as unreadable.
// With kWholeRequests a failed request is not narrowed: the first pass only,
// for an area already known to be dead (a few requests per read).
enum class Narrowing { kToTheSector, kWholeRequests };
bool ReadSectorsMapped(SectorSource& source, uint64_t lba, uint32_t count, uint8_t* buffer,
                       std::vector<LbaRun>* unreadable, Narrowing how = Narrowing::kToTheSector);
// The same straight into a target's memory (at least count × 512 bytes), with
// no copy. A request that hangs leaves that memory to the device and the
// target is renewed: its data() may differ afterwards (null when no memory
// was left; the read then fails with ENOMEM).
bool ReadSectorsMapped(SectorSource& source, uint64_t lba, uint32_t count, platform::ReadTarget& target,
                       std::vector<LbaRun>* unreadable, Narrowing how = Narrowing::kToTheSector);
// Runs of sectors read into one target, each at its own offset (bytes).
struct ReadRun {
  uint64_t lba = 0;
  uint32_t count = 0;
  size_t offset = 0;
};
// Reads many runs (the extents of many small files) with their requests
// together in one batch on the device; a run whose request failed is read
// again on its own, narrowed down to the sector as ReadSectorsMapped does,
// its unreadable sectors appended to unreadable. done[i] tells whether run i
// was read; it is false for the runs not reached when the device went, the
// memory ran out or stopAsked said so. Runs must lie within the source.
void ReadRunsMapped(SectorSource& source, const std::vector<ReadRun>& runs, platform::ReadTarget& target,
                    std::vector<LbaRun>* unreadable, std::vector<bool>& done);
constexpr uint32_t kGiveUpRun = 32;
constexpr uint32_t kMaxFailedRequests = 128;
// ReadSectors plus the reconnect question when the device has gone.
bool ReadSectorsPrompt(const PartInfo& region, SectorSource& source, uint64_t lba, uint32_t count, uint8_t* buffer);
// OpenSource plus the reconnect question for USB regions.
bool OpenSourcePrompt(const PartInfo& region, SectorSource& source);
// A USB bridge sometimes returns its command wrapper ("USBC") instead of a
// sector; these step past it. For file-system structures: sectors past the
// end of the source read as zeros.
bool ReadSkipUsbWrapper(SectorSource& source, uint64_t lba, uint32_t count, uint8_t* buffer);
bool IsUsbWrapperSector(SectorSource& source, uint64_t lba);
uint64_t QuerySize(SectorSource& source);
bool DeviceStillPresent(SectorSource& source);


}  // namespace kestrun
