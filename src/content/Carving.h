// Signature carving: the records of a signature hit, the validation context
// that a per-type validator keeps between blocks, the reading window that a
// validator reads the file's bytes through, and the carving session that runs
// recognition and validation over the blocks of a scan.
//
// A validator walks the file's own structure from its first sector. What it
// needs beyond the bytes in memory makes it return kCarveMore with the range
// it needs; the session keeps the context and validates it again once later
// blocks hold that range. Everything here runs on the scan's worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/ByteView.h"

namespace kestrun {

class FileTypeCatalogue;

enum CarveStatus : uint32_t {
  kCarveNoValidator = 0,
  kCarveRead = 1,
  kCarveMore = 3,
  kCarveValid = 4,
  kCarveFailed = 5,
};

constexpr uint64_t kCarveReadLimit = 50331648;      // 48 MiB per request
constexpr uint64_t kCarveFarSectors = 134217728;    // requests starting further ahead fail
constexpr uint64_t kCarveBlockSectors = 16384;
constexpr uint32_t kCarveWindowBlocks = 6;

// Four texts of a carved file: make/artist, model, title, date.
struct FileMetaBlock {
  std::string field1, field2, field3, field4;  // UTF-8, cut to 32, 32, 64 and 10 characters
};
// The block for four texts, or false when they are all empty.
bool MakeFileMetaBlock(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                       FileMetaBlock& out);

// Attached metadata; handle 0 means none.
class MetaStore {
 public:
  uint32_t Add(const FileMetaBlock& m) {
    blocks_.push_back(m);
    return static_cast<uint32_t>(blocks_.size());
  }
  const FileMetaBlock* Get(uint32_t handle) const {
    return handle && handle <= blocks_.size() ? &blocks_[handle - 1] : nullptr;
  }
  void Clear() { blocks_.clear(); }

 private:
  std::vector<FileMetaBlock> blocks_;
};

// One signature hit. Scan-save files store it as a packed 22-byte record
// (type, status, LBA, size, metadata handle); in memory it is kept aligned.
struct FileTag {
  uint8_t type = 0;
  uint8_t status = 0;
  uint64_t lba = 0;
  uint64_t size = 0;
  uint32_t meta = 0;
};

struct CarveContext {
  uint32_t type = 0;
  uint32_t status = 0;
  uint64_t startLba = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // where the walk stands, bytes from the file start
  uint32_t readLength = 0;
  uint64_t pendingFirst = 0;
  uint64_t pendingLast = 0;
  uint64_t words[4] = {};
  uint32_t meta = 0;
  size_t tagIndex = SIZE_MAX;  // the tag that receives the result
};

// The bytes in memory: consecutive sectors from firstLba, in one piece or in
// two (bytes kept from earlier blocks, then the block being scanned, which
// is never copied). A read across the two pieces is copied into scratch.
// endLba is one past the medium's last sector; reads are cut there, so a
// file that ends with the medium is still measured.
struct CarveWindow {
  const uint8_t* data = nullptr;
  uint64_t firstLba = 0;
  uint64_t length = 0;  // of the first piece; a multiple of 512 when a second follows
  uint64_t endLba = UINT64_MAX;
  MetaStore* metas = nullptr;
  const uint8_t* data2 = nullptr;  // the second piece, right after the first
  uint64_t length2 = 0;
  std::vector<uint8_t>* scratch = nullptr;
  uint64_t Length() const { return length + length2; }
};

// len bytes at the file's offset `at`: kCarveRead with `out` over them (shorter
// only where the medium ends), kCarveMore with the pending range set, or
// kCarveFailed (length 0 or above 48 MiB, data already gone, or too far ahead).
uint32_t CarveRead(CarveContext& c, const CarveWindow& w, uint64_t at, uint64_t len, ByteView& out);
// Up to maxLen bytes at `at`, as many as the window holds (at least one).
uint32_t CarveReadSome(CarveContext& c, const CarveWindow& w, uint64_t at, uint64_t maxLen, ByteView& out);

// Runs the validator of the context's type; 0 for types without one, and for
// a hit whose end a validator that only looks for ends could not find (the
// hit then runs to the next one, as unmeasured types do).
uint32_t ValidateHit(CarveContext& c, const CarveWindow& w);

// The structure tests of recognition rules 46-48, supplied by the file-system
// layer (FAT32 table start, exFAT entry-set sector from an entry).
struct StructureTests {
  bool (*fat32TableStart)(const uint8_t* sector) = nullptr;
  bool (*exfatEntrySetSector)(const uint8_t* sector, int firstEntry) = nullptr;
};

// Signature recognition of one sector; keeps the LBA remembered by the exFAT
// directory rules, so one recogniser serves one scan.
class SignatureRecogniser {
 public:
  explicit SignatureRecogniser(StructureTests tests = {}) : tests_(tests) {}
  // The type of the file (or structure) starting at this sector, or 234.
  uint32_t Recognise(const uint8_t* sector, uint64_t lba);
  void Reset() { lastExfatLba_ = UINT64_MAX - 1; }
  // The last exFAT directory sector seen (a run of them starts one group).
  uint64_t LastExfatLba() const { return lastExfatLba_; }
  void SetLastExfatLba(uint64_t lba) { lastExfatLba_ = lba; }

 private:
  // The rules after the file headers: FAT32 tables, exFAT directories, web pages.
  uint32_t Structures(const uint8_t* sector, uint64_t lba);
  StructureTests tests_;
  uint64_t lastExfatLba_ = UINT64_MAX - 1;
};

// Carving over the blocks of one scan.
class CarveSession {
 public:
  explicit CarveSession(StructureTests tests = {}) : recogniser_(tests) {}
  // A fresh scan of a medium whose sectors end before endLba.
  void Begin(uint64_t endLba);
  // A block of up to 16384 sectors: pending validations first, then every
  // sector's signature. structureHits receives types above 176 that no
  // validator measured (their LBAs), for the structure collectors.
  void ProcessBlock(const uint8_t* data, uint64_t firstLba, uint32_t sectors);
  // The same in steps, for a caller that walks the sectors itself:
  // BeginBlock resumes the pending validations, OfferSector recognises and
  // validates sector i (returns its type, 234 for none; types above 176 are
  // left to the caller), EndBlock keeps the block when a new hit waits for
  // more data.
  void BeginBlock(const uint8_t* data, uint64_t firstLba, uint32_t sectors);
  uint32_t OfferSector(uint32_t index);
  void EndBlock();
  // A block that could not be read: pending reads that need it fail.
  void SkipBlock(uint64_t firstLba, uint32_t sectors);
  std::vector<FileTag>& Tags() { return tags_; }
  MetaStore& Metas() { return metas_; }
  size_t PendingCount() const { return pending_.size(); }
  // Saving and loading a scan: where the first validation still waiting
  // for data began (UINT64_MAX: none); a tag found before, put back.
  uint64_t FirstPendingLba() const;
  SignatureRecogniser& Recogniser() { return recogniser_; }
  void RestoreTag(FileTag t, const FileMetaBlock* meta);
  uint64_t FilesFound() const { return filesFound_.load(std::memory_order_relaxed); }
  // Releases the window and the pending list (the tags stay).
  void End();

 private:
  // Keeps the bytes from the first sector a waiting validation needs up to
  // the end of the current block (at most 48 MiB).
  void KeepForPending();
  void Settle(const CarveContext& c);

  const uint8_t* block_ = nullptr;
  uint64_t blockLba_ = 0;
  uint32_t blockSectors_ = 0;
  bool newPending_ = false;

  SignatureRecogniser recogniser_;
  std::vector<FileTag> tags_;
  MetaStore metas_;
  std::vector<CarveContext> pending_;
  std::vector<uint8_t> held_;  // sectors kept from earlier blocks
  uint64_t heldFirst_ = 0;
  std::vector<uint8_t> scratch_;
  uint64_t endLba_ = UINT64_MAX;
  std::atomic<uint64_t> filesFound_{0};  // counted by the worker, read by the progress display
};

// Containment, removal of failed tags and of unselected types. Tags are
// sorted by LBA first.
void FinishTags(std::vector<FileTag>& tags, const FileTypeCatalogue* catalogue);

// "1a2f00.jpg", with metadata prefixes for documents and MP3; empty for
// types that make no file (74).
std::string CarvedFileName(uint32_t type, uint64_t lba, const FileMetaBlock* meta, const FileTypeCatalogue& catalogue);

}  // namespace kestrun
