// Fuzz entries for carving: every validator over a window of bytes (first
// byte picks the type), and the per-sector scan step (signatures with their
// validations resumed across two blocks, then the structure classifier and
// what it attaches to its hits).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "content/Carving.h"
#include "content/Documents.h"
#include "content/FileTypes.h"
#include "content/TextScan.h"
#include "engine/pipeline/SectorClassifier.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "parsefilesystem/parsefat/FatRebuild.h"
#include "parsefilesystem/parsentfs/NtfsIndex.h"
#include "parsefilesystem/parsentfs/NtfsFileRecord.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"

using namespace kestrun;

namespace {

constexpr uint32_t kTypes[] = {36, 37, 39, 41, 46, 48, 51, 54, 61, 62, 64, 66, 67, 72, 75, 82, 86, 108, 146, 147, 202,
                               40, 44, 45, 60, 55, 57, 79, 84, 163, 164};

}  // namespace

int FuzzCarveValidators(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  std::vector<uint8_t> window(data + 1, data + size);  // exactly the bytes given
  MetaStore metas;
  CarveContext c;
  c.type = type;
  c.startLba = 0;
  const uint64_t sectors = (window.size() + 511) / 512;
  // The medium ends with the bytes, or goes on past them (the validator then waits).
  for (uint64_t end : {sectors, sectors + 100}) {
    CarveContext d = c;
    CarveWindow w{window.data(), 0, window.size(), end, &metas};
    if (ValidateHit(d, w) == kCarveMore) ValidateHit(d, w);
  }
  // The same bytes as two pieces (kept bytes, then a block), split at a sector.
  const size_t split = window.size() / 1024 * 512;
  if (split > 0 && split < window.size()) {
    std::vector<uint8_t> first(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(split));
    std::vector<uint8_t> second(window.begin() + static_cast<std::ptrdiff_t>(split), window.end());
    std::vector<uint8_t> scratch;
    CarveContext d = c;
    CarveWindow w{first.data(), 0, first.size(), sectors, &metas, second.data(), second.size(), &scratch};
    ValidateHit(d, w);
  }
  return 0;
}

int FuzzSectorScan(const uint8_t* data, size_t size) {
  const size_t sectors = size / 512;
  if (sectors == 0) return 0;
  std::vector<uint8_t> disk(data, data + sectors * 512);
  CarveSession session(StructureTests{IsFat32TableStart, IsValidEntrySetSector});
  session.Begin(sectors);
  const uint32_t first = static_cast<uint32_t>(sectors / 2);
  session.ProcessBlock(disk.data(), 0, first);
  session.ProcessBlock(disk.data() + size_t(first) * 512, first, static_cast<uint32_t>(sectors - first));
  std::vector<FileTag> tags = session.Tags();
  FinishTags(tags, nullptr);
  session.End();
  for (size_t i = 0; i < sectors; ++i) {
    const uint8_t* s = disk.data() + i * 512;
    SectorFillByte(s);
    // Text runs: the sector test, and naming the bytes from here on.
    if (SectorText(s) & kSectorTextRunStart) {
      const ByteView run(s, disk.size() - i * 512);
      TextRunLooksWritten(run);
      TextRunType(run, (i & 1) != 0);
    }
    switch (ClassifySector(s, i, true)) {
      case kSectorFileRecord:
        if (i + 1 < sectors) {
          std::vector<uint8_t> rec(s, s + 1024);
          ApplyFixedUpdateSequence(rec.data());
          FileRecordSummary summary;
          SummariseFileRecord(ByteView(rec.data(), rec.size()), summary);
        }
        break;
      case kSectorIndexRecord:
        if (i + 8 <= sectors) {
          std::vector<FileNode> nodes;
          ParseIndexBlock(ByteView(s, 4096), nodes);
        }
        break;
      case kSectorFatDir: {
        FatDirDigest d;
        MakeFatDirDigest(s, d);
        break;
      }
      default: break;
    }
  }
  return 0;
}

int FuzzDocuments(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr uint32_t kDocTypes[] = {36, 37, 38, 87, 89, 90};
  const uint32_t type = kDocTypes[data[0] % 6];
  std::vector<uint8_t> bytes(data + 1, data + size);
  FileMetaBlock m;
  DocumentMetaBlock(type, ByteView(bytes.data(), bytes.size()), m);
  OleFile ole(ByteView(bytes.data(), bytes.size()));
  OleKindFromDirectory(ole.Directory());
  return 0;
}
