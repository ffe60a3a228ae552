// What a scan has found so far, as records that a saved scan holds and that
// bring the scan back where it was: the structures met on the medium, the
// signature hits, the index entries of NTFS folders and the video pieces.
// The file format is the scan-save layer's; the hooks only give and take
// records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun {

// One found thing: its kind (a file type below 177, a structure from 200
// on), a status, where it starts, a value and what belongs to it.
struct SectorRecord {
  uint8_t kind = 0;
  uint8_t status = 0;
  uint64_t lba = 0;
  uint64_t value = 0;
  std::vector<uint8_t> payload;
};

// A file named by a folder index whose own record may be gone.
struct SavedNode {
  uint32_t id = 0;
  uint32_t parentId = 0;
  uint64_t firstLba = 0;
  uint64_t size = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
  uint8_t typeId = 234;
  uint16_t flags = 0;
  std::string name;  // UTF-8
};

// Sections in this order: every sector record, every node, every video
// record. False when the record could not be written (the save fails).
class ScanStateWriter {
 public:
  virtual ~ScanStateWriter() = default;
  virtual bool Sector(const SectorRecord& r) = 0;
  virtual bool Node(const SavedNode& n) = 0;
  virtual bool Video(const SectorRecord& r) = 0;
};

// The same sections back; each Next gives false at its section's end, and
// Failed() then tells a damaged or truncated file from a whole one.
class ScanStateReader {
 public:
  virtual ~ScanStateReader() = default;
  virtual bool NextSector(SectorRecord& r) = 0;
  virtual bool NextNode(SavedNode& n) = 0;
  virtual bool NextVideo(SectorRecord& r) = 0;
  virtual bool Failed() const = 0;
  // How many sector records the file holds (for the progress shown).
  virtual uint64_t SectorTotal() const { return 0; }
};

// Where the reading stands: the chunk map (0 not read, 2 processed), the
// cursor and the scanned range's first and last chunk.
struct ScanPosition {
  std::vector<uint8_t> chunkMap;
  uint64_t cursor = 0, scanFirst = 0, scanLast = 0;
};

}  // namespace kestrun
