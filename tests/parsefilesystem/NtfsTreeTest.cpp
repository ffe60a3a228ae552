#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/StrFormat.h"
#include "io/RegionForPath.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "parsefilesystem/parsentfs/NtfsTree.h"
#include "support/MemoryDevice.h"
#include "support/OverlayVolume.h"
#include "support/Fixtures.h"
#include "support/TreeCheck.h"

namespace kestrun {
namespace {

using test::Content;
using test::Manifest;
using test::Paths;
using test::Sha256;

TEST(NtfsTree, TheParsedTreeMatchesWhatWasWritten) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("ntfs_basic", s);
  ASSERT_EQ(parts.size(), 1u);
  PartInfo p = parts[0];
  ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
  test::ExpectTreeMatchesManifest(s, p, "ntfs_basic");
  // The interleaved writes left both files in several pieces.
  auto paths = Paths(p);
  EXPECT_GT(GetFileFrags(p, paths["/frag_a.bin"].first).size(), 1u);
  EXPECT_EQ(p.label, "KESTRUN_NTFS");
}

// Files whose records overflowed into extension records (ntfs-3g moves the
// extra names of hard links out first, and keeps the data in the base).
TEST(NtfsTree, AttributeListsKeepTheDataOfTheBaseRecord) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("ntfs_attrlist", s);
  ASSERT_EQ(parts.size(), 1u);
  PartInfo p = parts[0];
  ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
  // vdl.bin's initialized size was cut to 500: the rest reads as zeros.
  test::ExpectTreeMatchesManifest(s, p, "ntfs_attrlist");
  // The extension records holding the link names are no files of their own.
  for (const auto& [path, node] : Paths(p)) EXPECT_EQ(path.find("/links/"), std::string::npos) << path;
  const auto paths = Paths(p);
  std::vector<uint8_t> data;
  ASSERT_TRUE(ReadNodeData(s, p, paths.at("/vdl.bin").first, 1 << 20, data));
  EXPECT_EQ(data.size(), 150000u);
  EXPECT_TRUE(std::all_of(data.begin() + 500, data.end(), [](uint8_t b) { return b == 0; }));
}

// Free space cut into 4 KiB holes: big1.bin's run list and the MFT's own
// continue in extension records, and the fill folder's name lies in one.
TEST(NtfsTree, ExtensionRecordsOfFilesAndOfTheMft) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("ntfs_fragmented_mft", s);
  ASSERT_EQ(parts.size(), 1u);
  PartInfo p = parts[0];
  ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
  EXPECT_GT(p.mftExtents->size(), 100u);  // the whole MFT, through its attribute list
  test::ExpectTreeMatchesManifest(s, p, "ntfs_fragmented_mft");
  std::map<std::string, uint32_t> live;
  for (const auto& [path, node] : Paths(p))
    if (const FileNode* n = GetNode(p, node.first); n && n->IsFile() && n->InUse())
      ++live[path.substr(0, path.rfind('/'))];
  std::ifstream counts(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/ntfs_fragmented_mft.counts.tsv");
  std::string folder;
  uint32_t expected = 0;
  int lines = 0;
  while (counts >> folder >> expected) {
    EXPECT_EQ(live[folder], expected) << folder;
    ++lines;
  }
  EXPECT_EQ(lines, 2);
}

// Sparse files through ntfs-3g on 512-byte clusters: holes at the start, in
// the middle, at the end, and a file that is all hole. A hole reads as zeros
// through the shared head reader, and is nowhere on the disk.
TEST(NtfsTree, SparseFilesReadTheirHolesAsZeros) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("ntfs_sparse", s);
  ASSERT_EQ(parts.size(), 1u);
  PartInfo p = parts[0];
  ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
  test::ExpectTreeMatchesManifest(s, p, "ntfs_sparse");
  const auto paths = Paths(p);
  for (const auto& m : Manifest("ntfs_sparse")) {
    SCOPED_TRACE(m.path);
    const FileNode* n = GetNode(p, paths.at(m.path).first);
    ASSERT_TRUE(n);
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadNodeData(s, p, n->id, n->size, data));
    EXPECT_EQ(Sha256(data), m.sha256);
    const auto frags = GetFileFrags(p, n->id, &s);
    EXPECT_TRUE(std::any_of(frags.begin(), frags.end(), [](const FileFrag& f) { return f.firstLba >= kNowhereLba; }));
    // Where the data starts is a sector of the volume, or nowhere at all.
    EXPECT_LT(n->firstLba, p.startLba + p.sectorCount);
    EXPECT_EQ(n->firstLba == 0, m.path == "/sparse/all_hole.bin");
  }
}

// 512-byte clusters and 1 KiB records: the MFT's first run ends mid-record,
// as do about thirty of its other runs. Those records are read from both
// runs, and the records after them are where their byte offset puts them.
TEST(NtfsTree, RecordsThatStraddleTwoMftRunsAreRead) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("ntfs_mft_straddle", s);
  ASSERT_EQ(parts.size(), 1u);
  PartInfo p = parts[0];
  ASSERT_EQ(NtfsClusterSectors(p.bootSector.data()), 1u);
  ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
  std::vector<SectorExtent> mft;
  uint64_t records = 0;
  for (const auto& e : *p.mftExtents) {
    mft.push_back({e.firstSector, e.sectorCount});
    records += e.sectorCount;
  }
  records /= 2;
  ASSERT_EQ(mft[0].sectorCount % 2, 1u);  // the fixture shows the case
  uint32_t straddling = 0, straddlingFiles = 0;
  std::set<uint64_t> residentRecords;  // first sectors of the records of small files
  for (const auto& [path, node] : Paths(p))
    if (const FileNode* n = GetNode(p, node.first); n && (n->flags & kNodeResident)) residentRecords.insert(n->firstLba);
  for (uint64_t r = 0; r < records; ++r) {
    const auto pieces = MftRecordPieces(mft, r, 2);
    if (pieces.size() < 2) continue;
    ++straddling;
    straddlingFiles += residentRecords.count(pieces[0].firstLba);
  }
  EXPECT_GE(straddling, 20u);
  EXPECT_GE(straddlingFiles, 10u);  // small files, their data in the record itself
  // Every file in use, small ones read from their own record, comes back whole.
  test::ExpectTreeMatchesManifest(s, p, "ntfs_mft_straddle");
  uint32_t files = 0;
  for (const auto& [path, node] : Paths(p))
    if (!node.second && (path.rfind("/fill/", 0) == 0 || path.rfind("/late/", 0) == 0)) ++files;
  EXPECT_EQ(files, Manifest("ntfs_mft_straddle").size());
}

// 2 MiB clusters (sectors per cluster written as a negative power of two),
// 512-byte clusters (the record size counted in clusters), 4 KiB sectors
// (4 KiB records and index blocks), and compressed files.
TEST(NtfsTree, VolumesOfEveryGeometryAreRead) {
  struct {
    const char* fixture;
    uint32_t clusterSectors;
  } cases[] = {{"ntfs_c2m", 4096}, {"ntfs_c512", 1}, {"ntfs_s4k", 8}, {"ntfs_compressed", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ReadContext ctx;
    SectorSource s(ctx);
    auto parts = test::OpenFixture(c.fixture, s);
    ASSERT_EQ(parts.size(), 1u);
    PartInfo p = parts[0];
    EXPECT_EQ(p.fsType, kFsNtfs);
    EXPECT_EQ(NtfsClusterSectors(p.bootSector.data()), c.clusterSectors);
    // The backup boot sector is the volume's last sector, whatever its size.
    EXPECT_EQ((p.sectorCount + NtfsBytesPerSector(p.bootSector.data()) / 512) * 512,
              std::filesystem::file_size(test::FixtureImage(c.fixture)));
    EXPECT_EQ(p.label, std::string(c.fixture) == "ntfs_compressed" ? "PACKED" : c.fixture);
    EXPECT_GT(p.freeSectors, 0u);  // the volumes are about half full
    ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
    test::ExpectTreeMatchesManifest(s, p, c.fixture);
  }
}

// A compression unit that does not decompress is reported, never passed on
// as content (nor as the stored bytes).
TEST(NtfsTree, ACompressionUnitThatCannotBeDecodedIsDamage) {
  auto dev = std::make_shared<test::FileOverlayDevice>(test::FixtureImage("ntfs_compressed"));
  test::OverlayVolume v(dev);
  ASSERT_TRUE(v.Open());
  PartInfo& p = v.volume;
  SectorSource& s = v.source;
  ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
  const FileNode* n = GetNode(p, Paths(p)["/Packed/report.txt"].first);
  ASSERT_TRUE(n && (n->flags & kNodeCompressed));
  const auto frags = GetFileFrags(p, n->id, &s);
  ASSERT_FALSE(frags.empty());
  // The first token of the first chunk becomes a reference with nothing before it.
  dev->Sector(frags[0].firstLba)[2] |= 0x01;
  std::vector<uint8_t> data;
  EXPECT_FALSE(ReadNodeData(s, p, n->id, n->size, data));
  std::vector<std::string> damage;
  uint64_t bytes = 0;
  ReadDecodedData(s, p, *n, [&](const uint8_t*, size_t len, const char* why) {
    damage.push_back(why ? why : "");
    bytes += len;
    return true;
  });
  ASSERT_GE(damage.size(), 2u);
  EXPECT_EQ(damage[0], "a compression unit that cannot be decompressed");
  EXPECT_EQ(damage[1], "");  // the next unit is good again
  EXPECT_EQ(bytes, n->size);
}

}  // namespace
}  // namespace kestrun

#include "parsefilesystem/parsentfs/NtfsFragments.h"

namespace kestrun {
namespace {

// Old MFT records beside a new volume's (quick format, at sector 0 and inside
// a partition table; a few dozen of them), or a volume whose boot sector and
// backup are both gone: start and cluster size come from the records and
// the folders' index blocks, and every old file comes back whole.
TEST(NtfsFragments, VolumesComeBackFromTheirRecordsAlone) {
  struct {
    const char* fixture;
    uint64_t start;
  } cases[] = {{"ntfs_reformatted", 0}, {"ntfs_reformatted_mbr", 2048}, {"ntfs_noboot", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ReadContext ctx;
    RegionResult r = RegionForPath(test::FixtureImage(c.fixture));
    ASSERT_EQ(r.error, RegionError::kNone);
    SectorSource s(ctx);
    ASSERT_TRUE(OpenSource(r.region, s));
    // The volumes a boot sector still names (the new, empty ones) know none
    // of the old files; their own MFT records are no fragment.
    std::vector<PartInfo> found;
    for (auto& p : ListPartitions(r.region, s)) {
      if (p.fsType != kFsNtfs) continue;  // the wiped volume: no file system named
      ASSERT_TRUE(RebuildDir(s, p, NtfsTreeContext{}));
      EXPECT_EQ(Paths(p).count(Manifest(c.fixture)[0].path), 0u);
      found.push_back(std::move(p));
    }
    const size_t volumes = found.size();
    std::vector<FoundFileRecord> records, loose;
    std::vector<FoundIndexBlock> blocks;
    CollectNtfsStructures(s, 0, r.region.deviceSectors, records, blocks);
    for (auto& rec : records) {
      bool known = false;
      for (const auto& p : found)
        for (const auto& e : *p.mftExtents) known = known || (rec.lba >= e.firstSector && rec.lba - e.firstSector < e.sectorCount);
      if (!known) loose.push_back(std::move(rec));
    }
    FindFileByFragFileSys(s, r.region.devicePath, found, loose, blocks, "Lost");
    ASSERT_EQ(found.size(), volumes + 1);
    PartInfo& old = found.back();
    EXPECT_EQ(old.startLba, c.start);
    EXPECT_EQ(NtfsClusterSectors(old.bootSector.data()), 8u);
    auto paths = Paths(old);
    size_t intact = 0;
    const auto manifest = Manifest(c.fixture);
    for (const auto& m : manifest) {
      auto it = paths.find(m.path);
      if (it == paths.end()) continue;
      const FileNode* n = GetNode(old, it->second.first);
      if (n->size == m.size && Sha256(Content(s, old, *n)) == m.sha256) ++intact;
    }
    EXPECT_EQ(intact, manifest.size());
  }
}

// The allocated size of non-resident data is whole clusters, as many as its
// runs cover: that answer holds where the slack at the ends of files is
// too small to hint at the cluster size. A run list continued elsewhere
// (allocated size beyond its runs) is outvoted.
TEST(NtfsFragments, ClusterSizeIsWhatAllocatedSizesAndRunsState) {
  for (uint32_t clusterSectors : {1u, 8u, 128u, 4096u}) {
    SCOPED_TRACE(clusterSectors);
    std::vector<FoundFileRecord> records(60);
    for (size_t i = 0; i < records.size(); ++i) {
      auto& s = records[i].summary;
      records[i].lba = 1000 + 2 * i;
      records[i].usable = true;
      s.recordNumber = static_cast<uint32_t>(64 + i);
      s.flags = 1;
      const uint64_t clusters = 1 + i % 3;
      s.allocated = clusters * clusterSectors * 512;
      s.size = s.allocated - 100;  // under one sector of slack
      // One run of `clusters` clusters at cluster 16 + i; the third record
      // holds only the first of its two runs.
      const uint64_t stated = i == 2 ? 1 : clusters;
      s.runList = {0x21, static_cast<uint8_t>(stated), static_cast<uint8_t>(16 + i), 0x00, 0x00};
      if (i == 2) s.allocated = 2ull * clusterSectors * 512;
    }
    EXPECT_EQ(GuessClusterSize(records, MftFragment{0, records.size()}), clusterSectors);
  }
}

TEST(NtfsFragments, FragmentsNeedMoreThanFiftyBackToBackRecords) {
  for (size_t count : {50u, 51u}) {
    std::vector<FoundFileRecord> records(count);
    for (size_t i = 0; i < count; ++i) {
      records[i].lba = 1000 + 2 * i;
      records[i].usable = true;
      records[i].summary.recordNumber = static_cast<uint32_t>(100 + i);
    }
    size_t cursor = 0;
    EXPECT_EQ(FindMftFragment(records, cursor).has_value(), count == 51) << count;
  }
}

}  // namespace
}  // namespace kestrun
