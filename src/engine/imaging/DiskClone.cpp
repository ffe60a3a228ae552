#include "engine/imaging/DiskClone.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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
#include "platform/SafeFile.h"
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
    {1, "?", kChunkSectors, kChunkSectors, kMapNonTrimmed},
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
    // The device is only read: none of the files written here may be it,
    // whatever path (a hard link, another mount) names it.
    for (const std::string& out : {settings_.imagePath, MapPathOf(settings_.imagePath), settings_.imagePath + ".log"})
      if (platform::SameFile(out, region.devicePath))
        return Refuse(FormatText(engine_.Lang("ImageOpenFailed"), {std::string("it is the device being imaged")}) + " " + out);
    // Nor a link, a device, a FIFO or a folder put in a file's place.
    for (const std::string& out : {settings_.imagePath, MapPathOf(settings_.imagePath), LogPathOf(settings_.imagePath)})
      if (const std::string why = platform::OutputRefusal(out); !why.empty())
        return Refuse(FormatText(engine_.Lang("ImageOpenFailed"), {why}) + " " + out);
    if (!LoadMap()) return false;
    int err = 0;
    // A new image: its map says "nothing read" before the old image is
    // emptied, so an old map can never vouch for bytes that are gone.
    if (!resumed_ && !platform::WriteFileAtomically(MapPathOf(settings_.imagePath), MapText(map_), &err))
      return Refuse(FormatText(engine_.Lang("ImageOpenFailed"), {platform::ErrorText(err)}) + " " +
                    MapPathOf(settings_.imagePath));
    image_ = platform::ImageFile::Open(settings_.imagePath, resumed_, &err);
    if (!image_) return Refuse(FormatText(engine_.Lang("ImageOpenFailed"), {platform::ErrorText(err)}) + " " +
                               settings_.imagePath);
    if (resumed_) ReadAgainWhatTheImageLacks();
    buffers_.resize(kBuffers);
    for (size_t i = 0; i < kBuffers; ++i) {
      if (!buffers_[i].Reserve(static_cast<size_t>(kChunkSectors) * kSectorSize)) return Refuse(engine_.Lang("AllocMemFailed"));
      free_.push_back(i);
    }
    outcome_.ran = true;
    durable_ = map_;
    lastSave_ = std::chrono::steady_clock::now();
    job_.clock().SetProcessedAtStart((map_.Bytes(kMapFinished) + FailedBytes()) / kSectorSize);
    Publish();

    const uint32_t savedRequest = engine_.read.MaxSectorsPerRead.load();
    bool stopped = false;
    std::thread writer([this] { WriteLoop(); });
    for (const Pass& pass : kPasses) {
      if (!RunPass(pass)) {
        stopped = true;
        break;
      }
    }
    Drain();
    {
      std::lock_guard<std::mutex> g(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    writer.join();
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
    if (!settings_.resume) return true;
    const bool imageThere = platform::FileExists(settings_.imagePath);
    if (!platform::FileExists(mapPath)) {
      // Without its map nobody can tell what an image holds; it is not thrown away on a guess.
      if (imageThere && platform::FileSizeOf(settings_.imagePath) > 0)
        return Refuse(FormatText(engine_.Lang("ImageMapRefused"), {std::string("the map of this image is missing")}) +
                      " " + mapPath);
      return true;
    }
    // A map vouches for the bytes of its image: without the image it says nothing.
    if (!imageThere)
      return Refuse(FormatText(engine_.Lang("ImageMapRefused"), {std::string("its image is missing")}) + " " +
                    settings_.imagePath);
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

  // A map vouches only for bytes its image still holds: what it calls
  // finished past the end of an image cut short (or emptied) is read again,
  // never left as zeros. Sizes are taken from the open file, not the path.
  void ReadAgainWhatTheImageLacks() {
    const uint64_t held = std::min(image_->Size(), total_) / kSectorSize * kSectorSize;
    uint64_t lost = 0;
    for (const MapBlock& b : map_.BlocksWith(std::string(1, kMapFinished))) {
      const uint64_t end = b.pos + b.size;
      if (end <= held) continue;
      const uint64_t from = std::max(b.pos, held);
      map_.Set(from, end - from, kMapNonTried);
      lost += end - from;
    }
    if (lost)
      engine_.ShowMessage(FormatText(engine_.Lang("ImageReadAgain"), {SizeText(held), SizeText(lost)}) + " " +
                          settings_.imagePath);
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
    RescueMap now;
    {
      std::lock_guard<std::mutex> g(lock_);
      now = map_;
    }
    // Everything marked in `now` was written before it was marked.
    if (image_ && image_->Sync()) {
      durable_ = std::move(now);
    } else if (image_) {
      // The image's disk failed a flush: what was written cannot be vouched
      // for any more. Imaging stops; the map keeps the last good flush.
      std::lock_guard<std::mutex> g(lock_);
      if (!writeFailed_) {
        writeFailed_ = true;
        outcome_.writeFailed = true;
        outcome_.error = FormatText(engine_.Lang("ImageWriteFailed"), {platform::ErrorText(image_->error())});
      }
    }
    int err = 0;
    if (!platform::WriteFileAtomically(MapPathOf(settings_.imagePath), MapText(durable_), &err)) {
      TraceLine("Rescue map not written: " + platform::ErrorText(err));
      std::lock_guard<std::mutex> g(lock_);
      outcome_.mapNotWritten = true;
    }
    lastSave_ = std::chrono::steady_clock::now();
  }

  // False when the job was stopped.
  bool WaitWhilePaused() {
    while (job_.JobState() == kJobPaused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return job_.JobState() != kJobStop;
  }

  enum class Copied { kDone, kGone, kStopped, kFailed };

  // Reads [sector, sector + count) of the region into a free buffer and
  // hands it to the writer, which writes it to the image at its own offset
  // (zeros where it could not be read) and then marks the map.
  Copied Copy(uint64_t sector, uint32_t count, const Pass& pass) {
    if (!source_.IsOpen() && !OpenSource(engine_.read.CurrentDevice(), source_)) return Copied::kGone;
    size_t slot = 0;
    {
      std::unique_lock<std::mutex> g(lock_);
      changed_.wait(g, [&] { return !free_.empty() || writeFailed_; });
      if (writeFailed_) return Copied::kFailed;
      slot = free_.back();
      free_.pop_back();
    }
    auto giveBack = [&] {
      std::lock_guard<std::mutex> g(lock_);
      free_.push_back(slot);
      changed_.notify_all();
    };
    platform::AlignedBuffer& buffer = buffers_[slot];
    engine_.read.MaxSectorsPerRead = pass.requestSectors;
    Piece piece{sector, count, pass.failedStatus, slot, {}};
    source_.stopAsked = [this] { return job_.JobState() == kJobStop; };
    const bool ok = ReadSectorsMapped(source_, start_ + sector, count, buffer, &piece.unreadable, Narrowing::kWholeRequests);
    source_.stopAsked = nullptr;
    if (!ok && platform::IsDeviceGoneError(source_.lastError)) {
      giveBack();
      return Copied::kGone;
    }
    // Stopped inside the read: nothing of it counts; it is read on a resume.
    if (!ok && job_.JobState() == kJobStop) {
      giveBack();
      return Copied::kStopped;
    }
    // What the source no longer holds (a device that came back smaller) and
    // a read that failed without saying where were not read: never finished.
    const uint64_t first = start_ + sector, end = first + count;
    const uint64_t sourceEnd = source_.Empty ? 0 : source_.LastLba + 1;
    if (end > sourceEnd) piece.unreadable.push_back({std::max(first, sourceEnd), end - std::max(first, sourceEnd)});
    if (!ok && piece.unreadable.empty()) piece.unreadable.push_back({first, count});
    if (!buffer.data()) {
      giveBack();
      std::lock_guard<std::mutex> g(lock_);
      outcome_.error = engine_.Lang("AllocMemFailed");
      return Copied::kFailed;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      pending_.push_back(std::move(piece));
    }
    changed_.notify_all();
    return Copied::kDone;
  }

  // The writer thread: writes the pieces in the order they were read.
  void WriteLoop() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [&] { return !pending_.empty() || quit_; });
        if (pending_.empty()) return;
        piece = std::move(pending_.front());
        pending_.pop_front();
        ++writing_;
      }
      const uint64_t off = piece.sector * kSectorSize, len = static_cast<uint64_t>(piece.count) * kSectorSize;
      bool written = false;
      if (!writeFailed_) {
        written = image_->WriteAt(off, buffers_[piece.slot].data(), static_cast<size_t>(len));
        // Large pieces stream to the disk while the next ones are read; the
        // piece two back is waited for, which bounds what waits in memory.
        if (written && piece.count >= 2 * 64) {
          image_->StartWriteBack(off, len);
          if (behind_[0].second && !image_->FinishWriteBack(behind_[0].first, behind_[0].second)) written = false;
          behind_[0] = behind_[1];
          behind_[1] = {off, len};
        }
      }
      std::lock_guard<std::mutex> g(lock_);
      if (written) {
        map_.Set(off, len, kMapFinished);
        for (const LbaRun& r : piece.unreadable)
          if (r.lba >= start_) map_.Set((r.lba - start_) * kSectorSize, r.count * kSectorSize, piece.failedStatus);
      } else if (!writeFailed_) {
        writeFailed_ = true;
        outcome_.writeFailed = true;
        outcome_.error = FormatText(engine_.Lang("ImageWriteFailed"), {platform::ErrorText(image_->error())});
      }
      free_.push_back(piece.slot);
      --writing_;
      changed_.notify_all();
    }
  }

  // Waits until every piece handed over has been written (or dropped after
  // a failed write).
  void Drain() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return pending_.empty() && writing_ == 0; });
  }

  // False when the job was stopped or imaging cannot go on.
  bool RunPass(const Pass& pass) {
    const bool done = ReadPass(pass);
    // A pass starts from what the one before found: every piece written.
    Drain();
    return done && !writeFailed_;
  }

  bool NextPiece(const Pass& pass, uint64_t pos, MapBlock& b) {
    std::lock_guard<std::mutex> g(lock_);
    map_.currentStatus = pass.statuses[0];
    if (!map_.NextWith(pass.statuses, pos, b)) return false;
    map_.currentPos = b.pos;
    return true;
  }

  bool ReadPass(const Pass& pass) {
    uint64_t pos = 0;
    MapBlock b;
    while (NextPiece(pass, pos, b)) {
      if (!WaitWhilePaused()) return false;
      const uint64_t sector = b.pos / kSectorSize;
      const uint64_t room = pass.pieceSectors - sector % pass.pieceSectors;
      const uint32_t count = static_cast<uint32_t>(std::min(b.size / kSectorSize, room));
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
    std::lock_guard<std::mutex> g(lock_);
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
  // A piece read and waiting to be written.
  struct Piece {
    uint64_t sector = 0;
    uint32_t count = 0;
    char failedStatus = kMapNonTrimmed;
    size_t slot = 0;
    std::vector<LbaRun> unreadable;
  };
  // Reading goes on into one buffer while another is written.
  static constexpr size_t kBuffers = 3;
  std::vector<platform::AlignedBuffer> buffers_;
  // The lock guards the map, the outcome's error, the queue and the free buffers.
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Piece> pending_;
  std::vector<size_t> free_;
  int writing_ = 0;
  bool quit_ = false;
  std::atomic<bool> writeFailed_{false};
  RescueMap map_, durable_;
  std::pair<uint64_t, uint64_t> behind_[2] = {};  // the last two pieces sent to the disk (offset, bytes)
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
