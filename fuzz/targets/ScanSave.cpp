// Fuzz entry for saved scans: the data file's parser, then every record it
// gives put back into a video scan's pipeline (structures, signature hits,
// index entries, the MP4 and transport-stream lists), as a load does.
#include <cstddef>
#include <cstdint>

#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "engine/pipeline/ScanPipeline.h"
#include "scansave/ScanSave.h"

using namespace kestrun;

namespace {

class DataReader : public ScanStateReader {
 public:
  explicit DataReader(const ScanSaveData& d) : d_(d) {}
  bool NextSector(SectorRecord& r) override { return Next(d_.sectors, s_, r); }
  bool NextNode(SavedNode& n) override {
    if (n_ >= d_.nodes.size()) return false;
    n = d_.nodes[n_++];
    return true;
  }
  bool NextVideo(SectorRecord& r) override { return Next(d_.videos, v_, r); }
  bool Failed() const override { return false; }

 private:
  static bool Next(const std::vector<SectorRecord>& list, size_t& at, SectorRecord& r) {
    if (at >= list.size()) return false;
    r = list[at++];
    return true;
  }
  const ScanSaveData& d_;
  size_t s_ = 0, n_ = 0, v_ = 0;
};

}  // namespace

int FuzzScanSave(const uint8_t* data, size_t size) {
  ScanSaveData parsed;
  std::string error;
  if (!ParseScanSaveData(ByteView(data, size), parsed, &error)) return 0;
  ScanSaveRecord record;
  DecodeScanSaveRecord(ByteView(data, size), record);
  Engine engine;
  ScanPipeline pipeline;
  engine.hooks = &pipeline;
  PartInfo region;
  region.deviceSectors = region.sectorCount = 1 << 20;
  region.videoKind = kVideoAll;
  ScanJob job(engine, region, kModeVideo);
  pipeline.BeginScan(job);
  DataReader reader(parsed);
  pipeline.LoadState(job, reader);
  return 0;
}
