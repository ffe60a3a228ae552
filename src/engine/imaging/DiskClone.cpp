#include "engine/imaging/DiskClone.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/Trace.h"
#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "engine/imaging/ImageParams.h"
#include "engine/imaging/RescueMap.h"
#include "platform/ImageFile.h"
#include "platform/SystemInfo.h"
#include "platform/TimedDevice.h"

namespace kestrun {
namespace {

// A map file larger than this is not a map.
constexpr size_t kMaxMapFileBytes = 256u << 20;
constexpr auto kMapSaveInterval = std::chrono::seconds(30);

struct Pass {
  uint32_t number;
  const char* statuses;  // what this pass reads
  uint32_t pieceSectors;  // largest read, aligned to its own size
  uint32_t requestSectors;
  char failedStatus;  // what a sector it could not read becomes
};
constexpr Pass kPasses[] = {
    {1, "?", kChunkSectors, 2048, kMapNonTrimmed},
    {2, "*", 64, 64, kMapNonScraped},
    {3, "/", 1, 1, kMapBadSector},
};

class Imager {
 public:
  explicit Imager(ScanJob& job)
      : job_(job), engine_(job.engine()), settings_(engine_.imaging), outcome_(engine_.imagingOutcome),
        source_(engine_.read) {}

  bool Run() {
    outcome_ = ImagingOutcome{};
    const PartInfo& region = job_.region();
    start_ = region.startLba;
    const uint64_t onDevice = region.deviceSectors > start_ ? region.deviceSectors - start_ : 0;
    sectors_ = std::min(region.sectorCount, onDevice);
    if (const uint64_t cap = ImageSizeCap(settings_.sizeChoice)) sectors_ = std::min(sectors_, cap);
    total_ = sectors_ * kSectorSize;
    outcome_.bytesTotal = total_;
    if (settings_.imagePath.empty() || sectors_ == 0) return Refuse(engine_.Lang("ImageNoFolder"));
    if (!LoadMap()) return false;
    int err = 0;
    image_ = platform::ImageFile::Open(settings_.imagePath, resumed_, &err);
    if (!image_) return Refuse(FormatText(engine_.Lang("ImageOpenFailed"), {platform::ErrorText(err)}) + " " +
                               settings_.imagePath);
    if (!buffer_.Reserve(static_cast<size_t>(kChunkSectors) * kSectorSize)) return Refuse(engine_.Lang("AllocMemFailed"));
    outcome_.ran = true;
    durable_ = map_;
    lastSave_ = std::chrono::steady_clock::now();
    job_.clock().SetProcessedAtStart((map_.Bytes(kMapFinished) + FailedBytes()) / kSectorSize);
    Publish();

    const uint32_t savedRequest = engine_.read.MaxSectorsPerRead.load();
    bool stopped = false;
    for (const Pass& pass : kPasses) {
      if (!RunPass(pass)) {
        stopped = true;
        break;
      }
    }
    engine_.read.MaxSectorsPerRead = savedRequest;
    Close(source_);
    outcome_.stopped = stopped && !outcome_.writeFailed;
    Finish();
    return true;
  }

 private:
  uint64_t FailedBytes() const {
    return map_.Bytes(kMapNonTrimmed) + map_.Bytes(kMapNonScraped) + map_.Bytes(kMapBadSector);
  }

  bool Refuse(const std::string& why) {
    outcome_.error = why;
    engine_.ShowMessage(why);
    return false;
  }

  // The map of a resumed run; a new one otherwise.
  bool LoadMap() {
    map_ = RescueMap(total_);
    resumed_ = false;
    const std::string mapPath = MapPathOf(settings_.imagePath);
    if (!settings_.resume || !platform::FileExists(mapPath)) return true;
    std::string text, why;
    int err = 0;
    if (!platform::ReadSmallFile(mapPath, kMaxMapFileBytes, text, &err))
      return Refuse(FormatText(engine_.Lang("ImageMapRefused"), {platform::ErrorText(err)}) + " " + mapPath);
    if (!RescueMap::Parse(text, total_, map_, why))
      return Refuse(FormatText(engine_.Lang("ImageMapRefused"), {why}) + " " + mapPath);
    // A map written for another device would mix two devices in one image.
    const std::string mine = SourceComment();
    const size_t at = text.rfind("# Source: ", 0) == 0 ? 0 : text.find("\n# Source: ");
    const size_t line = at == 0 ? 0 : at + 1;
    if (at != std::string::npos && text.compare(line, mine.size(), mine) != 0)
      return Refuse(FormatText(engine_.Lang("ImageMapRefused"), {std::string("it was written for another device")}) +
                    " " + mapPath);
    // Everything not finished is read again: the bad sectors too, one by
    // one (a device can read better another time).
    for (const MapBlock& b : map_.BlocksWith("-")) map_.Set(b.pos, b.size, kMapNonScraped);
    resumed_ = true;
    return true;
  }

  std::string SourceComment() const {
    return StrFormat("# Source: %s from sector %llu, %llu bytes", job_.region().devicePath.c_str(),
                     static_cast<unsigned long long>(start_), static_cast<unsigned long long>(total_));
  }

  std::string MapText(const RescueMap& m) const {
    std::string text = m.Format(settings_.commandLine);
    // The source line goes after the first two comment lines.
    size_t at = text.find('\n');
    at = text.find('\n', at + 1);
    text.insert(at + 1, SourceComment() + "\n");
    return text;
  }

  // The map on disk only ever says "finished" of data that reached the
  // image's disk: the image is flushed first, and when that fails the map
  // of the last good flush is written instead.
  void SaveMap() {
    if (image_ && image_->Sync()) durable_ = map_;
    int err = 0;
    if (!platform::WriteFileAtomically(MapPathOf(settings_.imagePath), MapText(durable_), &err))
      TraceLine("Rescue map not written: " + platform::ErrorText(err));
    lastSave_ = std::chrono::steady_clock::now();
  }

  // False when the job was stopped.
  bool WaitWhilePaused() {
    while (job_.JobState() == kJobPaused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return job_.JobState() != kJobStop;
  }

  enum class Copied { kDone, kGone, kStopped, kFailed };

  // Reads [sector, sector + count) of the region, writes it to the image at
  // its own offset (zeros where it could not be read) and marks the map.
  Copied Copy(uint64_t sector, uint32_t count, const Pass& pass) {
    if (!source_.IsOpen() && !OpenSource(engine_.read.CurrentDevice(), source_)) return Copied::kGone;
    engine_.read.MaxSectorsPerRead = pass.requestSectors;
    unreadable_.clear();
    source_.stopAsked = [this] { return job_.JobState() == kJobStop; };
    const bool ok =
        ReadSectorsMapped(source_, start_ + sector, count, buffer_, &unreadable_, Narrowing::kWholeRequests);
    source_.stopAsked = nullptr;
    if (!ok && platform::IsDeviceGoneError(source_.lastError)) return Copied::kGone;
    // Stopped inside the read: nothing of it counts; it is read on a resume.
    if (!ok && job_.JobState() == kJobStop) return Copied::kStopped;
    if (!buffer_.data()) {
      outcome_.error = engine_.Lang("AllocMemFailed");
      return Copied::kFailed;
    }
    if (!image_->WriteAt(sector * kSectorSize, buffer_.data(), static_cast<size_t>(count) * kSectorSize)) {
      outcome_.writeFailed = true;
      outcome_.error = FormatText(engine_.Lang("ImageWriteFailed"), {platform::ErrorText(image_->error())});
      return Copied::kFailed;
    }
    map_.Set(sector * kSectorSize, static_cast<uint64_t>(count) * kSectorSize, kMapFinished);
    for (const LbaRun& r : unreadable_)
      if (r.lba >= start_) map_.Set((r.lba - start_) * kSectorSize, r.count * kSectorSize, pass.failedStatus);
    return Copied::kDone;
  }

  // False when the job was stopped or imaging cannot go on.
  bool RunPass(const Pass& pass) {
    map_.currentStatus = pass.statuses[0];
    uint64_t pos = 0;
    MapBlock b;
    while (map_.NextWith(pass.statuses, pos, b)) {
      if (!WaitWhilePaused()) return false;
      const uint64_t sector = b.pos / kSectorSize;
      const uint64_t room = pass.pieceSectors - sector % pass.pieceSectors;
      const uint32_t count = static_cast<uint32_t>(std::min(b.size / kSectorSize, room));
      map_.currentPos = b.pos;
      switch (Copy(sector, count, pass)) {
        case Copied::kDone:
          pos = (sector + count) * kSectorSize;
          break;
        case Copied::kGone: {
          // Ask to reconnect; the same piece is read again once the device
          // is back (after Retry, or once it opens while the job waits).
          Close(source_);
          engine_.Events().DeviceLost(job_);
          if (job_.JobState() == kJobStop) return false;
          continue;
        }
        case Copied::kStopped:
          return false;
        case Copied::kFailed:
          return false;
      }
      Publish();
      if (std::chrono::steady_clock::now() - lastSave_ >= kMapSaveInterval) SaveMap();
    }
    return true;
  }

  void Publish() {
    ScanProgress r;
    r.kind = kProgressImaging;
    r.ImageBytesTotal = total_;
    r.ImageBytesOk = map_.Bytes(kMapFinished);
    r.ImageBytesFailed = FailedBytes();
    const uint64_t chunk = static_cast<uint64_t>(kChunkDataBytes);
    r.ChunksTotal = static_cast<uint32_t>((total_ + chunk - 1) / chunk);
    r.ChunksOk = static_cast<uint32_t>(r.ImageBytesOk / chunk);
    r.ChunksFailed = static_cast<uint32_t>((r.ImageBytesFailed + chunk - 1) / chunk);
    r.imagingPass = static_cast<uint32_t>(map_.currentStatus == '?' ? 1 : map_.currentStatus == '*' ? 2 : 3);
    r.TotalSectors = total_ / kSectorSize;
    r.DoneSectors = (r.ImageBytesOk + r.ImageBytesFailed) / kSectorSize;
    engine_.progress.Publish(r);
  }

  void Finish() {
    // The image is the region's size, never more, whatever it held before.
    if (!outcome_.writeFailed && !image_->SetSize(total_)) {
      outcome_.writeFailed = true;
      outcome_.error = FormatText(engine_.Lang("ImageWriteFailed"), {platform::ErrorText(image_->error())});
    }
    if (map_.Bytes(kMapNonTried) == 0 && FailedBytes() == 0) map_.currentStatus = kMapFinished;
    map_.currentPos = 0;
    SaveMap();
    if (!image_->Close() && !outcome_.writeFailed) {
      outcome_.writeFailed = true;
      outcome_.error = FormatText(engine_.Lang("ImageWriteFailed"), {platform::ErrorText(image_->error())});
    }
    Publish();
    // What the map on disk says is what the outcome says.
    outcome_.bytesFinished = durable_.Bytes(kMapFinished);
    outcome_.bytesBad = durable_.Bytes(kMapNonTrimmed) + durable_.Bytes(kMapNonScraped) + durable_.Bytes(kMapBadSector);
    outcome_.bytesNotTried = durable_.Bytes(kMapNonTried);
    const ImagingFigures f{outcome_.bytesFinished, outcome_.bytesBad, total_};
    int err = 0;
    if (!platform::WriteFileAtomically(LogPathOf(settings_.imagePath), ImageStatistics(f), &err))
      TraceLine("Imaging statistics not written: " + platform::ErrorText(err));
    const bool ended = !outcome_.stopped && !outcome_.writeFailed;
    std::string msg = engine_.Lang(ended ? "ImageDone" : "ImageStopped") + "\n";
    if (outcome_.writeFailed) msg += outcome_.error + "\n";
    msg += ImageSummary(f, engine_.Lang("ImageSummary")) + "\n";
    msg += FormatText(engine_.Lang("ImageUseHint"), {settings_.programName}) + " " + settings_.imagePath;
    outcome_.message = msg;
    if (settings_.showFinalMessage) engine_.ShowMessage(msg);
  }

  ScanJob& job_;
  Engine& engine_;
  const ImageSettings& settings_;
  ImagingOutcome& outcome_;
  SectorSource source_;
  std::unique_ptr<platform::ImageFile> image_;
  platform::AlignedBuffer buffer_;
  std::vector<LbaRun> unreadable_;
  RescueMap map_, durable_;
  bool resumed_ = false;
  uint64_t start_ = 0, sectors_ = 0, total_ = 0;
  std::chrono::steady_clock::time_point lastSave_;
};

}  // namespace

bool DiskCloneHandThread(ScanJob& job) {
  Imager imager(job);
  return imager.Run();
}

}  // namespace kestrun
