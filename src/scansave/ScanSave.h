// Saved scans: a data file per save ("Save_YYYYMMDD_hhmmss.dat") holding
// where the reading stood and everything found so far, and one index
// ("ScanSave.idx") listing the saves with enough of their region to find
// them again. Numbers little-endian, texts UTF-16LE.
//
// Both files are written beside their final name, flushed and then renamed
// into place, the data file first: a crash or a full disk never leaves an
// index entry that points at a broken save, nor a damaged index. A save
// file is outside input when it is read back: every count is checked
// against the bytes that are there before anything is allocated for it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ByteView.h"
#include "engine/ScanState.h"
#include "io/PartInfo.h"

namespace kestrun {

class ScanJob;

inline constexpr size_t kScanSaveRecordBytes = 2184;
inline constexpr char kScanSaveIndexName[] = "ScanSave.idx";

struct ScanSaveRecord {
  uint32_t mode = 0;
  uint64_t scanFirst = 0;
  uint64_t scanLength = 0;  // last chunk's start minus the first's
  uint64_t deviceSectors = 0;
  std::string readSuccess;   // "97%"
  std::string scannedShare;  // "40%"
  std::string savedAt;       // "2024-03-05 07:08:09", local time
  std::string title, diskName, volumePath, devicePath;
  uint32_t sourceKind = 0;
  std::string scopePath;
  std::string dataPath;
  uint32_t videoKind = 0;
};

std::vector<uint8_t> EncodeScanSaveRecord(const ScanSaveRecord& r);
bool DecodeScanSaveRecord(ByteView bytes, ScanSaveRecord& r);

// "Save_20240305_070809.dat" and "2024-03-05 07:08:09".
std::string ScanSaveFileName(const std::tm& t);
std::string ScanSaveTimeText(const std::tm& t);
// "97%": (all - failed) * 100 / all, 100 when nothing was read.
std::string SuccessRateText(uint64_t all, uint64_t failed);
// The share of the range's chunks that were processed, as "40%".
std::string ScannedShareText(const ScanPosition& p);

// The records of an index file's bytes; none when they are not an index.
std::vector<ScanSaveRecord> ParseScanSaveIndex(ByteView bytes);

// A data file read into a job-free form (tests, the fuzz target).
struct ScanSaveData {
  std::string deviceName;
  ScanPosition position;
  std::vector<SectorRecord> sectors;
  std::vector<SavedNode> nodes;
  std::vector<SectorRecord> videos;
};
// False with the reason when the bytes are not a whole save.
bool ParseScanSaveData(ByteView bytes, ScanSaveData& out, std::string* error);

class ScanSaves {
 public:
  // The folder of the saves and their index; made when the first save is.
  explicit ScanSaves(std::string folder);
  const std::string& folder() const { return folder_; }
  std::string IndexPath() const;
  // Local time of a save; tests set their own.
  std::function<std::tm()> now;

  // Every record of the index in file order (readError: the index exists
  // but could not be read); those whose data file exists.
  std::vector<ScanSaveRecord> ReadAllRecords(bool* readError = nullptr) const;
  std::vector<ScanSaveRecord> ReadIndex() const;
  // The newest save of the region in the mode (and video kind), if any.
  std::optional<ScanSaveRecord> FindSaveForRegion(const PartInfo& region, int mode, uint32_t videoKind) const;

  // Saves the job (its worker thread, between chunks): the data file, then
  // its record appended to the index. False with the reason in *error; the
  // index is then as it was.
  bool SaveScan(ScanJob& job, std::string* dataPath, std::string* error);
  // Loads a data file into a job that has not read a chunk yet.
  bool LoadScanFile(ScanJob& job, const std::string& path, std::string* error);
  // Deletes the data file and the record (matched by its data file); a path
  // that is not a save's is refused.
  bool DeleteScanSave(const ScanSaveRecord& r);
  // Moves a save to another region (its device got a new name or path): a
  // new data file with the region's name, the record rebuilt for it.
  bool MoveScanSave(const ScanSaveRecord& r, const PartInfo& region, ScanSaveRecord* moved = nullptr);

 private:
  bool WriteIndex(const std::vector<ScanSaveRecord>& records, std::string* error) const;
  std::string NewDataPath(std::tm* when) const;
  std::string folder_;
};

}  // namespace kestrun
