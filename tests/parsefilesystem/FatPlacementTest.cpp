// Where the bytes of FAT and exFAT files are taken from, and whether that
// place is known or a guess. The oracle is the original files' SHA-256: a
// file whose bytes read from its extents differ from the original must say
// so (a guess mark before its end, or extents short of its size).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "io/RegionForPath.h"
#include "base/ByteView.h"
#include "parsefilesystem/ClusterMarks.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/parseexfat/ExfatTree.h"
#include "parsefilesystem/parsefat/FatTree.h"
#include "support/Fixtures.h"
#include "support/OverlayVolume.h"
#include "support/TreeCheck.h"

namespace kestrun {
namespace {

bool ParseVolume(SectorSource& s, PartInfo& p) {
  if (p.fsType == kFsExfat) return ParseExfatPartition(s, p, ExfatTreeContext{});
  if (p.fsType == kFsFat16 || p.fsType == kFsFat32) return ParseFatPartition(s, p, FatTreeContext{});
  return false;
}

uint64_t ExtentBytes(SectorSource& s, const PartInfo& p, uint32_t id) {
  uint64_t bytes = 0;
  for (const auto& f : GetFileFrags(p, id, &s)) bytes += f.sectorCount * 512;
  return bytes;
}

// What a node says of its own bytes.
enum class Said { kCertain, kGuessed, kShort };
Said WhatItSays(SectorSource& s, const PartInfo& p, const FileNode& n) {
  if (ExtentBytes(s, p, n.id) < n.size) return Said::kShort;
  return GuessedFrom(n) < n.size ? Said::kGuessed : Said::kCertain;
}

// Every FAT and exFAT fixture: no file whose extents give other bytes than
// the original's is left looking certain.
TEST(FatPlacement, NoWrongBytesLookCertain) {
  const std::string dir = std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures";
  int volumes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = ".manifest.tsv";
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string fixture = file.substr(0, file.size() - suffix.size());
    if (fixture.rfind("fat", 0) != 0 && fixture.rfind("exfat", 0) != 0) continue;
    SCOPED_TRACE(fixture);
    ReadContext ctx;
    SectorSource s(ctx);
    for (PartInfo p : test::OpenFixture(fixture, s)) {
      if (!ParseVolume(s, p)) continue;
      ++volumes;
      const auto paths = test::Paths(p);
      for (const auto& m : test::Manifest(fixture)) {
        auto it = paths.find(m.path);
        if (it == paths.end()) continue;
        const FileNode* n = GetNode(p, it->second.first);
        if (!n || !n->IsFile() || n->size != m.size) continue;
        if (test::Sha256(test::Content(s, p, *n)) != m.sha256) {
          EXPECT_NE(WhatItSays(s, p, *n), Said::kCertain) << m.path << " has other bytes than the original";
        }
      }
    }
  }
  EXPECT_GT(volumes, 10);
}

// The fixtures whose files cannot all be placed for certain: what each file
// must say, and that its bytes are the original's wherever it is said to be
// certain or its guess skipped the clusters other files own.
TEST(FatPlacement, GuessedAndUnknownPlacesAreSaid) {
  struct Case {
    const char* fixture;
    const char* path;
    Said said;
    bool bytesRight;  // the bytes read are the original's
  } cases[] = {
      // Deleted, fragmented around a live file: read on through free
      // clusters, skipping the live file's, and marked as guessed.
      {"fat16_guessed_places", "/gap filler.bin", Said::kGuessed, true},
      {"fat32_guessed_places", "/gap filler.bin", Said::kGuessed, true},
      {"exfat_guessed_places", "/gone.bin", Said::kGuessed, true},
      // Deleted, contiguous over free clusters: the standard place.
      {"fat16_guessed_places", "/written last.bin", Said::kCertain, true},
      {"fat32_guessed_places", "/written last.bin", Said::kCertain, true},
      {"exfat_guessed_places", "/solo.bin", Said::kCertain, true},
      // In use, followed through their chains.
      {"fat16_guessed_places", "/c.bin", Said::kCertain, true},
      {"exfat_guessed_places", "/live.bin", Said::kCertain, true},
      {"exfat_guessed_places", "/pair.bin", Said::kCertain, true},
      // In use, its chain cut after its first piece, another file's
      // cluster next: where the rest lies is unknown.
      {"exfat_guessed_places", "/cut.bin", Said::kShort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + c.path);
    ReadContext ctx;
    SectorSource s(ctx);
    auto parts = test::OpenFixture(c.fixture, s);
    ASSERT_EQ(parts.size(), 1u);
    PartInfo p = parts[0];
    ASSERT_TRUE(ParseVolume(s, p));
    const auto paths = test::Paths(p);
    ASSERT_EQ(paths.count(c.path), 1u);
    const FileNode* n = GetNode(p, paths.at(c.path).first);
    EXPECT_EQ(WhatItSays(s, p, *n), c.said);
    std::string sha;
    for (const auto& m : test::Manifest(c.fixture))
      if (m.path == c.path) sha = m.sha256;
    ASSERT_FALSE(sha.empty());
    EXPECT_EQ(test::Sha256(test::Content(s, p, *n)) == sha, c.bytesRight);
    // The place shown is the place read.
    const auto frags = GetFileFrags(p, n->id, &s);
    ASSERT_FALSE(frags.empty());
    EXPECT_EQ(n->firstLba, frags.front().firstLba);
  }
}


// A FAT32 file in use whose chain ends after its first cluster (a FAT entry
// set to the end mark): with the rest of its chain cleared it is read on
// over the free clusters after it, and that is a guess; with the rest still
// given to a file, where the rest lies is unknown.
TEST(FatPlacement, AChainThatEndsTooSoon) {
  for (const bool restCleared : {true, false}) {
    SCOPED_TRACE(restCleared ? "rest of the chain cleared" : "rest of the chain allocated");
    uint32_t first = 0, reserved = 0, clusters = 0;
    {
      ReadContext ctx;
      SectorSource s(ctx);
      PartInfo p = test::OpenFixture("fat32_guessed_places", s)[0];
      ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
      const FileNode* n = GetNode(p, test::Paths(p).at("/c.bin").first);
      first = FatFirstCluster(p, *n);
      reserved = FatLayoutOf(p).reserved;
      clusters = static_cast<uint32_t>((n->size + 511) / 512);
    }
    auto dev = std::make_shared<test::FileOverlayDevice>(test::FixtureImage("fat32_guessed_places"));
    auto entry = [&](uint32_t k) { return dev->Sector(reserved + k * 4 / 512) + k * 4 % 512; };
    PutU32(entry(first), 0x0FFFFFFF);
    for (uint32_t k = first + 1; restCleared && k < first + clusters; ++k) PutU32(entry(k), 0);
    test::OverlayVolume v(dev);
    ASSERT_TRUE(v.Open());
    ASSERT_TRUE(ParseFatPartition(v.source, v.volume, FatTreeContext{}));
    const FileNode* n = GetNode(v.volume, test::Paths(v.volume).at("/c.bin").first);
    EXPECT_EQ(WhatItSays(v.source, v.volume, *n), restCleared ? Said::kGuessed : Said::kShort);
    if (restCleared) {
      EXPECT_EQ(GuessedFrom(*n), 512u);
      for (const auto& m : test::Manifest("fat32_guessed_places"))
        if (m.path == "/c.bin") {
          EXPECT_EQ(test::Sha256(test::Content(v.source, v.volume, *n)), m.sha256);
        }
    }
  }
}

// A path with the first character of each part left out: a deleted short
// name lost its first letter to the deletion mark.
std::string WithoutFirstLetters(const std::string& path) {
  std::string out;
  for (size_t at = 0; at < path.size(); ++at)
    if (!(at > 0 && path[at - 1] == '/')) out += path[at];
  return out;
}

// Deleted FAT32 files across cluster 65,536: 160 folders of 20 files made
// by mkfs.fat + mtools from a seed, every other folder deleted. mtools keeps
// the high halves of the deleted entries: every deleted file listed comes
// back from its own place, certain. With the high halves cleared the files
// are moved by what their places hold, and none of the moved ones is left
// looking certain.
TEST(FatPlacement, DeletedFat32FilesAcrossTheHighHalf) {
  for (const bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "high halves cleared" : "high halves kept");
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kestrun-high-halves-" + std::to_string(getpid()));
    const std::string command = std::string(KESTRUN_SOURCE_DIR) + "/tools/fixtures/make_fat32_high_halves.sh '" +
                                dir.string() + "' 7" + (cleared ? " --clear-high" : "") + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    struct Cleanup {
      fs::path d;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(d, ec);
      }
    } cleanup{dir};
    RegionResult r = RegionForPath((dir / "fat32_high_halves.img").string());
    ASSERT_EQ(r.error, RegionError::kNone) << r.message;
    ReadContext ctx;
    SectorSource s(ctx);
    ASSERT_TRUE(OpenSource(r.region, s));
    auto parts = ListPartitions(r.region, s);
    ASSERT_EQ(parts.size(), 1u);
    PartInfo p = parts[0];
    ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
    std::map<std::string, uint32_t> byPath;
    for (const auto& [path, node] : test::Paths(p)) byPath[WithoutFirstLetters(path)] = node.first;
    std::ifstream in((dir / "fat32_high_halves.manifest.tsv").string());
    std::vector<test::ManifestEntry> manifest;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      test::ManifestEntry e;
      std::string size;
      std::getline(f, e.path, '\t');
      std::getline(f, size, '\t');
      std::getline(f, e.sha256, '\t');
      std::getline(f, e.state, '\t');
      e.size = std::stoull(size);
      manifest.push_back(e);
    }
    ASSERT_EQ(manifest.size(), 3200u);
    int deletedListed = 0, deletedRight = 0, deletedCertain = 0;
    for (const auto& m : manifest) {
      auto it = byPath.find(WithoutFirstLetters(m.path));
      if (m.state == "live") {
        ASSERT_NE(it, byPath.end()) << m.path;
      }
      if (it == byPath.end()) continue;  // listed in a later cluster of a deleted folder: gone
      const FileNode* n = GetNode(p, it->second);
      ASSERT_EQ(n->size, m.size) << m.path;
      const bool right = test::Sha256(test::Content(s, p, *n)) == m.sha256;
      const Said said = WhatItSays(s, p, *n);
      if (!right) {
        EXPECT_NE(said, Said::kCertain) << m.path << " has other bytes than the original";
      }
      if (m.state == "live") continue;
      ++deletedListed;
      deletedRight += right;
      deletedCertain += said == Said::kCertain;
    }
    // 80 deleted folders, 14 entries in each one's first cluster.
    EXPECT_EQ(deletedListed, 1120);
    if (!cleared) {
      EXPECT_EQ(deletedRight, deletedListed);
      EXPECT_EQ(deletedCertain, deletedListed);
    } else {
      EXPECT_GE(deletedRight, deletedListed - 10);
    }
  }
}

// A hand-built FAT32 volume of 512-byte clusters whose one file claims 4 GB
// over a chain through every cluster: its extents stop where the volume (or
// the chain's loop) does, and a volume that claims more clusters than its
// table holds gives the rest as one run, not one extent or step a cluster.
TEST(FatPlacement, ChainClaimingFourGigabytesIsBounded) {
  constexpr uint32_t kFatSectors = 1024, kEntries = kFatSectors * 128, kReserved = 32;
  constexpr uint64_t kClusters = kEntries - 2;  // clusters 2 .. kEntries - 1
  constexpr uint64_t kDataStart = kReserved + 2 * kFatSectors;
  auto volume = [&](uint32_t totalSectors) {
    PartInfo p;
    p.fsType = kFsFat32;
    uint8_t* b = p.bootSector.data();
    PutU16(b + 11, 512);
    b[13] = 1;
    PutU16(b + 14, kReserved);
    b[16] = 2;
    PutU32(b + 32, totalSectors);
    PutU32(b + 36, kFatSectors);
    PutU32(b + 44, 2);
    p.fatTable = std::make_shared<std::vector<uint8_t>>(kEntries * 4, 0);
    return p;
  };
  auto chain = [](PartInfo& p, uint32_t last) {
    uint8_t* f = p.fatTable->data();
    PutU32(f, 0x0FFFFFF8);
    PutU32(f + 4, 0x0FFFFFFF);
    for (uint32_t k = 2; k + 1 < kEntries; ++k) PutU32(f + k * 4, k + 1);
    PutU32(f + (kEntries - 1) * 4, last);
  };
  auto file = [](bool inUse) {
    FileNode n;
    n.size = 0xFFFFFFFF;
    n.flags = inUse ? kNodeInUse : 0;
    n.blob.resize(4);
    PutU32(n.blob.data(), 2);
    return n;
  };
  auto sectors = [](const std::vector<FileFrag>& frags) {
    uint64_t total = 0;
    for (const auto& f : frags) total += f.sectorCount;
    return total;
  };
  const uint32_t exact = static_cast<uint32_t>(kDataStart + kClusters);
  struct {
    const char* what;
    uint32_t totalSectors, last;
    bool inUse;
    uint64_t wantSectors, wantGuessedFrom;
    size_t wantFrags;
  } cases[] = {
      // The chain comes back to its start: the file ends there, short of its size.
      {"looping chain", exact, 2, true, kClusters, ~0ull, 1},
      // The chain runs to the last cluster: nothing lies past it.
      {"chain to the volume's end", exact, 0x0FFFFFFF, true, kClusters, ~0ull, 1},
      // The boot sector claims 2 TB: past the table's clusters the file reads on (a
      // guess), and the chain's end mark is not taken for a cluster that far out.
      {"volume claiming more than its table", 0xFFFFFFFF, 0x0FFFFFFF, true, 0x800000, kClusters * 512, 1},
      // Deleted: its start, the clusters others own skipped, then the rest in one run.
      {"deleted over a volume claiming more", 0xFFFFFFFF, 0x0FFFFFFF, false, 0x800000, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartInfo p = volume(c.totalSectors);
    chain(p, c.last);
    std::vector<FileFrag> frags;
    uint64_t guessedFrom = 0;
    ASSERT_TRUE(FatFilePlacement(p, file(c.inUse), frags, guessedFrom));
    EXPECT_EQ(frags.size(), c.wantFrags);
    EXPECT_EQ(sectors(frags), c.wantSectors);
    EXPECT_EQ(guessedFrom, c.wantGuessedFrom);
    EXPECT_EQ(frags.front().firstLba, kDataStart);
  }
}

// A chain in many pieces that loops into one of them ends at the loop, the
// same whether its clusters are still few runs or already one bit each; and
// the marks carried from one walk to the next do not leak into it.
TEST(FatPlacement, ScatteredLoopingChainEndsAtTheLoop) {
  PartInfo p;
  p.fsType = kFsFat32;
  uint8_t* b = p.bootSector.data();
  PutU16(b + 11, 512);
  b[13] = 1;
  PutU16(b + 14, 32);
  b[16] = 2;
  PutU32(b + 32, 32 + 2 * 8 + 1000);
  PutU32(b + 36, 8);
  PutU32(b + 44, 2);
  p.fatTable = std::make_shared<std::vector<uint8_t>>(8 * 512, 0);
  ClusterMarks marks;
  for (const uint32_t pieces : {5u, 40u, 5u}) {
    SCOPED_TRACE(pieces);
    std::fill(p.fatTable->begin(), p.fatTable->end(), 0);
    uint8_t* f = p.fatTable->data();
    // Every other cluster from 2, the last pointing back at the third.
    for (uint32_t i = 0; i + 1 < pieces; ++i) PutU32(f + (2 + 2 * i) * 4, 2 + 2 * (i + 1));
    PutU32(f + (2 + 2 * (pieces - 1)) * 4, 6);
    FileNode n;
    n.size = 1000 * 512;
    n.flags = kNodeInUse;
    n.blob.resize(4);
    PutU32(n.blob.data(), 2);
    std::vector<FileFrag> frags;
    uint64_t guessedFrom = 0;
    ASSERT_TRUE(FatFilePlacement(p, n, frags, guessedFrom, &marks));
    EXPECT_EQ(frags.size(), pieces);
    EXPECT_EQ(frags.back().firstLba, 32 + 16 + 2 * (pieces - 1));
    EXPECT_EQ(guessedFrom, ~0ull);
  }
}

}  // namespace
}  // namespace kestrun
