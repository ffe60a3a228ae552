// Videos put back together from pieces found on the medium: MP4/MOV clips
// from their sample tables, MTS/M2TS recordings from runs of transport
// stream packets. Both scanners see every chunk of the scan in address
// order and, at the end, give the files they could build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrun {

class SectorSource;

// One piece of a video on the medium, in whole sectors.
struct VideoExtent {
  uint64_t lba = 0;
  uint64_t sectors = 0;
};

struct VideoFile {
  std::string name;                  // file name only, no folder
  uint32_t typeId = 0;               // kTypeMp4, kTypeMov, kTypeMts
  uint64_t size = 0;                 // bytes; the extents hold at least this many
  std::vector<VideoExtent> extents;  // in file order
  uint32_t created = 0;              // packed time, 0 when not known
  bool partial = false;              // parts could not be found: the name says so
  uint64_t guessedFrom = ~0ull;      // the bytes from here on are a best guess
};

// Progress of the building step: done of total, called on the worker thread.
using VideoProgress = std::function<void(uint64_t done, uint64_t total)>;

// MPEG transport stream runs (192-byte packets with a time code, or plain
// 188-byte packets), joined by their continuity counters.
class MtsFragmentScanner {
 public:
  MtsFragmentScanner();
  ~MtsFragmentScanner();
  // Chunks come in address order; a chunk that could not be read, or one
  // that does not follow the previous one, ends the run in progress.
  void ScanChunk(const uint8_t* data, size_t bytes, uint64_t firstLba);
  void ChunkMissing(uint64_t firstLba);
  // Ends the run in progress (the end of the scanned range).
  void Finish();
  uint32_t FragmentCount() const;  // any thread
  // Saving and loading a scan: the first byte from which what was found is
  // not whole yet (a run in progress, or one that crosses `limit`), at most
  // limit; what lies before a cut as words, and back.
  uint64_t SaveCut(uint64_t limit) const;
  void SaveState(uint64_t cutByte, std::vector<uint32_t>& words) const;
  bool LoadState(const uint32_t* words, size_t count);
  // The recordings; `stopped` returning true ends the work early.
  std::vector<VideoFile> BuildFiles(const VideoProgress& progress, const std::function<bool()>& stopped);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// MP4/MOV: ftyp, moov and mdat atoms and the starts of H.264/H.265 samples
// found in every chunk; the clips rebuilt from their moov after the scan.
class Mp4VideoScanner {
 public:
  Mp4VideoScanner();
  ~Mp4VideoScanner();
  void ScanChunk(const uint8_t* data, size_t bytes, uint64_t firstLba);
  uint32_t MoovCount() const;  // any thread
  // Saving and loading a scan: the hits before a byte position as words, and back.
  void SaveState(uint64_t cutByte, std::vector<uint32_t>& words) const;
  bool LoadState(const uint32_t* words, size_t count);
  std::vector<VideoFile> BuildFiles(SectorSource& source, const VideoProgress& progress,
                                    const std::function<bool()>& stopped);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the body of a moov atom (after its 8-byte header) says of its clip.
struct MoovSummary {
  bool valid = false;           // a video track whose tables agree
  uint64_t samples = 0;         // pictures one by one, sound a chunk at a time
  uint64_t videoSamples = 0;
  uint64_t dataEnd = 0;         // file offset after the last sample
  uint32_t created = 0;         // packed local time, 0 when not known
  bool checkable = false;       // the pictures are NAL units with lengths
  std::string model;            // the camera, where the clip names it
};
MoovSummary SummariseMoov(const uint8_t* body, size_t size);

// A video's file name from its packed creation time and first sector:
// "2019-05-04_1307_5678.mp4" (zeros when the time is not known);
// "_partial" before the extension when the video could not be completed
// with certainty.
std::string VideoFileName(uint32_t packedTime, uint64_t firstLba, const std::string& extension, bool partial);

}  // namespace kestrun
