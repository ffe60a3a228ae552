// ResultStore: the partitions a scan found, as the browser shows them and
// the recovery writer reads them. Slots 0-2 stand for the three
// classification views (by type, by creation date, by modification date);
// real partitions start at slot 3. A slot value with bit 0x10000 set
// addresses a view.
//
// The worker thread adds partitions (AddPartition appends, then announces);
// the user-interface thread browses. Browsing never reads a slot that is
// still being filled; check states change on the user-interface thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io/PartInfo.h"
#include "results/NodeTable.h"

namespace kestrun {

class FileTypeCatalogue;

constexpr uint32_t kMaxStoreSlots = 1024;
constexpr uint32_t kFirstPartitionSlot = 3;  // slots 0-2 are the classification views
constexpr uint32_t kViewSlotBit = 0x10000;

// A node of a classification view: a folder (with a name) or a reference
// to a file node of a partition in the store.
struct ViewNode {
  uint32_t id = 0;
  uint32_t parentId = 0;
  std::vector<uint32_t> children;
  std::string name;  // folders only
  int32_t sourceSlot = -1;
  uint32_t sourceId = 0;
};

struct ClassView {
  PartInfo info;                // fsType 13, label "Virtual"
  std::vector<ViewNode> nodes;  // indexed by id
  uint32_t fileCount = 0;
};

struct FileFrag {
  int64_t runOffset = 0;
  uint64_t runLength = 0;
  uint64_t firstLba = 0;
  uint64_t sectorCount = 0;
};

class SectorSource;

// Extents of a node for the file systems whose chains and run lists live in
// their parsers (FAT, exFAT, NTFS); registered by those parsers. The source
// is null when none is open (data that needs reading then gives false).
using FragResolver = std::function<bool(const PartInfo&, const FileNode&, SectorSource*, std::vector<FileFrag>&)>;
// The data of a file kept inside the file system's own record (NTFS resident
// data), registered by that file system's parser.
using ResidentReader = std::function<bool(SectorSource&, const PartInfo&, const FileNode&, std::vector<uint8_t>&)>;

// The content of a file whose stored bytes must be decoded first (NTFS
// compressed files, kNodeCompressed), registered by its parser. The reader
// hands the content to the sink in order from the start, in pieces; a piece
// that cannot be read or decoded comes as zeros with `damage` saying why
// (null for a good piece). The sink returns false to stop; so does the reader
// then, and when the source is gone.
using DecodedSink = std::function<bool(const uint8_t* data, size_t bytes, const char* damage)>;
using DecodedReader = std::function<bool(SectorSource&, const PartInfo&, const FileNode&, const DecodedSink&)>;

class ResultStore {
 public:
  struct Settings {
    bool classifyFiles = true;   // "ClassifyFile"
    bool keepFileData = true;    // the scan kept file data in memory
    std::function<std::string(const std::string&)> lang;
    const FileTypeCatalogue* catalogue = nullptr;
    std::function<void(uint32_t slot)> announce;
  };

  ResultStore();
  void Configure(Settings s) { settings_ = std::move(s); }

  // Appends a parsed partition (slots 0-2 are placeholders filled first).
  void AddPartition(PartInfo part, bool announce);
  uint32_t Count() const { return static_cast<uint32_t>(slots_.size()); }
  PartInfo& Slot(uint32_t slot) { return slots_[slot]; }
  const PartInfo& Slot(uint32_t slot) const { return slots_[slot]; }
  ClassView& View(int v) { return views_[static_cast<size_t>(v)]; }
  void Clear();

  // The file node behind (slot, id), following view references; null when
  // not visible (invalid, removed, filtered out, or childless when needed).
  const FileNode* GetStoreNode(uint32_t slot, uint32_t id, bool needChildren = false) const;
  // The partition slot and id a node of a slot stands for (a grouped view's
  // node, its partition's); false when it stands for none.
  bool SourceOf(uint32_t slot, uint32_t id, uint32_t& realSlot, uint32_t& realId) const;
  FileNode* GetStoreNode(uint32_t slot, uint32_t id, bool needChildren = false);
  // Visible children of a node (never the root).
  std::vector<uint32_t> ListChildren(uint32_t slot, uint32_t id) const;
  // A file's name; a directory's "name     (N files)".
  std::string NodeText(uint32_t slot, uint32_t id, uint16_t* checkState = nullptr) const;

  uint16_t GetCheckState(uint32_t slot, uint32_t id) const;
  void SetCheckState(uint32_t slot, uint32_t id, uint16_t state, bool recursive);
  void UpdateParentCheckState(uint32_t slot, uint32_t id);

  int32_t filter = -1;  // -1: no search filter is active

 private:
  void MergeIntoViews(uint32_t slot);
  uint32_t AddViewNode(ClassView& v, ViewNode n);
  std::string RootItemText(uint32_t slot) const;
  std::string Lang(const std::string& k) const { return settings_.lang ? settings_.lang(k) : k; }
  bool Visible(const FileNode& n) const;

  Settings settings_;
  std::vector<PartInfo> slots_;
  std::array<ClassView, 3> views_;
};

// The node's extents; empty when it has no readable data. Files whose NTFS
// attribute list is itself stored outside the record need the source.
std::vector<FileFrag> GetFileFrags(const PartInfo& p, uint32_t id, SectorSource* source = nullptr);
void RegisterFragResolver(uint32_t fsType, FragResolver resolver);
// An extent list (kNodeExtentList) may end with a record (kGuessMark, offset):
// the file's bytes from that offset on were put together by a best guess.
constexpr uint64_t kGuessMark = ~0ull;
// That offset; ~0 when the whole file is certain.
uint64_t GuessedFrom(const FileNode& n);
// Makes frags the node's extent list (kNodeExtentList, firstLba at the
// first), with the guess record when guessedFrom is below the file's size.
void SetExtentList(FileNode& n, const std::vector<FileFrag>& frags, uint64_t guessedFrom = ~0ull);
void RegisterResidentReader(uint32_t fsType, ResidentReader reader);
// Zeros over the bytes of buf (file bytes [offset, offset + length)) that
// lie past the node's valid size.
void ZeroPastValidSize(const FileNode& n, uint64_t offset, uint8_t* buf, uint64_t length);
void RegisterDecodedReader(uint32_t fsType, DecodedReader reader);
// The content of a kNodeCompressed file through its parser's reader; false
// when none is registered or the reader stopped.
bool ReadDecodedData(SectorSource& source, const PartInfo& p, const FileNode& n, const DecodedSink& sink);
// Data kept in the file system's record (kNodeResident); false when it cannot be read.
bool ReadResidentData(SectorSource& source, const PartInfo& p, const FileNode& n, std::vector<uint8_t>& out);
// The data of a file node, at most maxBytes of it (resident data, or the
// sectors of its extents); false when it cannot be read whole.
bool ReadNodeData(SectorSource& source, const PartInfo& partition, uint32_t id, uint64_t maxBytes,
                  std::vector<uint8_t>& out);
// The same into a buffer of `length` bytes: the bytes read (the file's
// size when it is smaller), or 0 when they cannot all be read.
uint64_t ReadNodeHead(SectorSource& source, const PartInfo& partition, uint32_t id, uint8_t* buffer, uint64_t length);

}  // namespace kestrun
