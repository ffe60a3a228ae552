#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <regex>

#include "io/RegionForPath.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/VolumeTree.h"
#include "support/Fixtures.h"
#include "support/TreeCheck.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

struct Span {
  uint64_t start, sectors;
  bool operator==(const Span&) const = default;
};

// The partitions sfdisk wrote into a fixture (extended containers left out).
std::vector<Span> SfdiskSpans(const std::string& name) {
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/" + name + ".sfdisk.txt");
  std::vector<Span> out;
  std::string line;
  std::regex re(R"(start=\s*(\d+), size=\s*(\d+), type=([0-9A-Fa-f-]+))");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, re) && m[3] != "5" && m[3] != "f")
      out.push_back({std::stoull(m[1]), std::stoull(m[2])});
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  return out;
}

class PartitionTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx.langText = [](const std::string& k) { return k; }; }
  std::vector<PartInfo> List(const std::string& fixture) {
    RegionResult r = RegionForPath(test::FixtureImage(fixture));
    EXPECT_EQ(r.error, RegionError::kNone) << r.message;
    SectorSource s(ctx);
    EXPECT_TRUE(OpenSource(r.region, s));
    return ListPartitions(r.region, s);
  }
  // The fixture in memory, for damaging it.
  std::vector<PartInfo> ListDamaged(const std::string& fixture, const std::function<void(test::FileOverlayDevice&)>& damage) {
    auto dev = std::make_shared<test::FileOverlayDevice>(test::FixtureImage(fixture));
    damage(*dev);
    const uint64_t sectors = dev->SizeBytes() / 512;
    shelf.AddDevice("damaged", dev);
    shelf.Install(ctx);
    PartInfo disk = test::RegionOf("damaged", sectors);
    SectorSource s(ctx);
    EXPECT_TRUE(OpenSource(disk, s));
    return ListPartitions(disk, s);
  }
  static std::vector<Span> FileSystems(const std::vector<PartInfo>& parts) {
    std::vector<Span> out;
    for (const auto& p : parts)
      if (p.fsType != kFsNone) out.push_back({p.startLba, p.RegionSectors()});
    return out;
  }

  ReadContext ctx;
  test::DiskShelf shelf;
};

TEST_F(PartitionTableTest, TablesListWhatSfdiskWrote) {
  // The small ones hold partitions of 50 MiB or less; the hybrid one names
  // two of its GPT partitions in the MBR, its 0xEE entry third.
  for (const std::string name : {"mbr_ext", "gpt", "mbr_small", "gpt_small", "gpt_hybrid"}) {
    SCOPED_TRACE(name);
    auto parts = List(name);
    EXPECT_EQ(FileSystems(parts), SfdiskSpans(name));
  }
}

TEST_F(PartitionTableTest, EntriesCarryTheirFileSystemsLabelsAndFreeSpace) {
  auto parts = List("mbr_ext");
  ASSERT_EQ(parts.size(), 5u);
  struct {
    uint32_t fsType;
    const char* label;
    uint64_t fsSectors;
  } want[] = {{kFsFat16, "MBRFAT16", 122850}, {kFsFat32, "LOGFAT32", 122850}, {kFsNtfs, "LogNtfs", 122879},
              {kFsExfat, "MbrExfat", 122880}, {kFsNone, "", 317440}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(parts[i].fsType, want[i].fsType) << i;
    EXPECT_EQ(parts[i].label, want[i].label) << i;
    EXPECT_EQ(parts[i].sectorCount, want[i].fsSectors) << i;
  }
  EXPECT_EQ(parts[0].bootable, 1u);
  EXPECT_EQ(parts[2].title, "LogNtfs (*: NTFS)");
  EXPECT_EQ(parts[3].title, "MbrExfat");
  EXPECT_EQ(parts[4].sourceKind, kSourceUnknownFs);
  for (int i : {0, 1, 2}) {
    EXPECT_GT(parts[i].freeSectors, parts[i].sectorCount * 9 / 10) << i;  // nearly empty volumes
    EXPECT_LT(parts[i].freeSectors, parts[i].sectorCount) << i;
  }
  EXPECT_EQ(parts[1].volumeSerial, 0x23456789u);
}

TEST_F(PartitionTableTest, SmallPartitionsAreReadWithTheirFiles) {
  struct {
    const char* fixture;
    std::vector<std::pair<uint32_t, std::string>> want;  // file system, a file in it
  } cases[] = {
      {"mbr_small", {{kFsFat16, "/HELLO.TXT"}, {kFsNtfs, "/second.bin"}, {kFsExfat, "/third.bin"}}},
      {"gpt_small", {{kFsFat16, "/HELLO.TXT"}, {kFsNtfs, "/second.bin"}, {kFsExfat, "/third.bin"}}},
      {"gpt_hybrid", {{kFsFat16, "/HELLO.TXT"}, {kFsNtfs, "/second.bin"}, {kFsExfat, "/third.bin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    SectorSource s(ctx);
    std::vector<PartInfo> parts;
    for (auto& p : test::OpenFixture(c.fixture, s))
      if (p.fsType != kFsNone) parts.push_back(p);
    ASSERT_EQ(parts.size(), c.want.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].fsType, c.want[i].first) << i;
      ASSERT_TRUE(ParseVolumeTree(s, parts[i], {"lost"})) << i;
      EXPECT_TRUE(test::Paths(parts[i]).count(c.want[i].second)) << i;
    }
  }
}

TEST_F(PartitionTableTest, MkfsFatGeometryPassesWhenTheRestIsSound) {
  // mkfs.fat writes 32 sectors per track and 8 heads on a 20 MiB volume.
  auto parts = List("mbr_small");
  ASSERT_FALSE(parts.empty());
  ASSERT_EQ(parts[0].fsType, kFsFat16);
  std::array<uint8_t, 512> boot = parts[0].bootSector;
  ASSERT_EQ(boot[24] | boot[25] << 8, 32);
  EXPECT_EQ(ClassifyBootSector(boot.data()), BootSectorKind::kFat16);
  RegionResult r = RegionForPath(test::FixtureImage("mbr_small"));
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(r.region, s));
  PartInfo found;
  ASSERT_TRUE(BuildFromBootSector(s, boot.data(), 2048, found));  // as a deep scan meets it
  EXPECT_EQ(found.fsType, kFsFat16);
  struct {
    uint8_t track, heads;
    int patch;  // a field zeroed, or -1
    bool scanned;
  } cases[] = {{63, 16, -1, true}, {32, 64, -1, true}, {32, 2, -1, true}, {0, 0, -1, false}, {32, 6, -1, false},
               {32, 8, 22, false},   // no sectors per FAT
               {32, 8, 17, false},   // no root directory entries
               {32, 8, 14, false}};  // no reserved sectors
  for (const auto& c : cases) {
    std::array<uint8_t, 512> b = boot;
    b[24] = c.track;
    b[26] = c.heads;
    if (c.patch >= 0) b[c.patch] = b[c.patch + 1] = 0;
    EXPECT_EQ(ClassifyBootSector(b.data()) == BootSectorKind::kFat16, c.scanned)
        << int(c.track) << "/" << int(c.heads) << " " << c.patch;
  }
}

TEST_F(PartitionTableTest, EntriesPastTheDiskEndKeepTheirFileSystems) {
  // 1 GiB disk: FAT32 at 411,648 claims 2,000,000 sectors (its file system
  // has 409,600), NTFS at 1,700,000 claims 409,600 (its file system, 245,759
  // sectors, fits): both are listed, cut at the disk's end.
  auto parts = List("mbr_oversized");
  constexpr uint64_t kDisk = 2097152;
  EXPECT_EQ(FileSystems(parts), (std::vector<Span>{{2048, 409600}, {411648, kDisk - 411648}, {1700000, kDisk - 1700000}}));
  std::vector<std::pair<uint32_t, uint64_t>> fs;
  for (const auto& p : parts)
    if (p.fsType != kFsNone) fs.emplace_back(p.fsType, p.sectorCount);
  EXPECT_EQ(fs, (std::vector<std::pair<uint32_t, uint64_t>>{{kFsNtfs, 409599}, {kFsFat32, 409600}, {kFsNtfs, 245759}}));
  SectorSource s(ctx);
  for (auto& p : test::OpenFixture("mbr_oversized", s)) {
    if (p.fsType == kFsNone) continue;
    SCOPED_TRACE(p.startLba);
    ASSERT_TRUE(ParseVolumeTree(s, p, {"lost"}));
    EXPECT_TRUE(test::Paths(p).count(p.fsType == kFsFat32 ? "/HELLO.TXT" : "/second.bin"));
  }
}

TEST_F(PartitionTableTest, DamagedGptFallsBackToTheBackup) {
  struct {
    const char* what;
    std::function<void(test::FileOverlayDevice&)> damage;
  } cases[] = {
      {"header", [](test::FileOverlayDevice& d) { std::memset(d.Sector(1), 0, 512); }},
      {"entry array zeroed",
       [](test::FileOverlayDevice& d) {
         for (uint64_t lba = 2; lba < 34; ++lba) std::memset(d.Sector(lba), 0, 512);
       }},
      {"one start changed", [](test::FileOverlayDevice& d) { d.Sector(2)[128 + 33] ^= 0x40; }},
      {"header and array",
       [](test::FileOverlayDevice& d) {
         for (uint64_t lba = 1; lba < 34; ++lba) std::memset(d.Sector(lba), 0xE5, 512);
       }},
      {"hybrid MBR, 0xEE last", [](test::FileOverlayDevice& d) {
         uint8_t* e = d.Sector(0) + 446;
         std::memcpy(e + 48, e, 16);  // the protective entry moves to the fourth slot
         std::memset(e, 0, 16);
         e[4] = 0x0C;
         e[8] = 0x00, e[9] = 0x08;  // FAT32 at 2048 (first sector)
         e[12] = 0x00, e[13] = 0xE0, e[14] = 0x01;  // 122,880 sectors
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileSystems(ListDamaged("gpt", c.damage)), SfdiskSpans("gpt"));
  }
}

// A disk partitioned with an MBR over an old GPT keeps the old header at
// LBA 1: without a protective entry, the MBR's partitions are the disk's.
TEST_F(PartitionTableTest, AStaleGptDoesNotHideTheMbr) {
  test::FileOverlayDevice old(test::FixtureImage("gpt"));
  auto parts = ListDamaged("mbr_ext", [&](test::FileOverlayDevice& d) {
    for (uint64_t lba = 1; lba < 34; ++lba) std::memcpy(d.Sector(lba), old.Sector(lba), 512);
  });
  EXPECT_EQ(FileSystems(parts), SfdiskSpans("mbr_ext"));
}

TEST_F(PartitionTableTest, ZeroedBootSectorsFallBackToTheirBackups) {
  struct {
    uint64_t lba;
    uint32_t fsType;
    const char* label;
  } cases[] = {{126976, kFsFat32, "LOGFAT32"}, {253952, kFsNtfs, "LogNtfs"}, {378880, kFsExfat, "MbrExfat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = ListDamaged("mbr_ext", [&](test::FileOverlayDevice& d) { std::memset(d.Sector(c.lba), 0, 512); });
    ASSERT_EQ(FileSystems(parts), SfdiskSpans("mbr_ext"));
    auto it = std::find_if(parts.begin(), parts.end(), [&](const PartInfo& p) { return p.startLba == c.lba; });
    EXPECT_EQ(it->fsType, c.fsType);
    EXPECT_EQ(it->label, c.label);
    SectorSource s(ctx);
    ASSERT_TRUE(OpenSource(test::RegionOf("damaged", 819200), s));
    EXPECT_TRUE(ParseVolumeTree(s, *it, {"lost"}));
  }
}

TEST_F(PartitionTableTest, FreeAndLostRegionsNeverOverlapPartitions) {
  auto entry = [](test::FileOverlayDevice& d, int i) { return d.Sector(0) + 446 + 16 * i; };
  auto put32 = [](uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); };
  struct {
    const char* what;
    std::function<void(test::FileOverlayDevice&)> damage;
  } cases[] = {
      {"as written", [](test::FileOverlayDevice&) {}},
      {"primaries out of order",  // the exFAT entry first: the gap before it covered the MBR and the FAT16
       [&](test::FileOverlayDevice& d) {
         uint8_t tmp[16];
         std::memcpy(tmp, entry(d, 0), 16);
         std::memcpy(entry(d, 0), entry(d, 2), 16);
         std::memcpy(entry(d, 2), tmp, 16);
       }},
      {"primaries overlapping",  // the FAT16 entry reaches into the logical NTFS
       [&](test::FileOverlayDevice& d) { put32(entry(d, 0) + 12, 300000); }},
      {"overlapping, later first",
       [&](test::FileOverlayDevice& d) {
         put32(entry(d, 0) + 12, 300000);
         uint8_t tmp[16];
         std::memcpy(tmp, entry(d, 0), 16);
         std::memcpy(entry(d, 0), entry(d, 2), 16);
         std::memcpy(entry(d, 2), tmp, 16);
       }},
      {"logical link before its partition",  // the EBR lists its link first
       [](test::FileOverlayDevice& d) {
         uint8_t* ebr = d.Sector(124928) + 446;
         uint8_t tmp[16];
         std::memcpy(tmp, ebr, 16);
         std::memcpy(ebr, ebr + 16, 16);
         std::memcpy(ebr + 16, tmp, 16);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parts = ListDamaged("mbr_ext", c.damage);
    EXPECT_EQ(FileSystems(parts).size(), 4u);
    for (const auto& other : parts) {
      if (other.fsType != kFsNone) continue;
      for (const auto& p : parts) {
        if (p.fsType == kFsNone) continue;
        const bool overlap = other.startLba < p.startLba + p.sectorCount && p.startLba < other.startLba + other.RegionSectors();
        EXPECT_FALSE(overlap) << "region at " << other.startLba << " (" << other.title << ") overlaps " << p.startLba;
      }
      EXPECT_NE(other.startLba, 0u) << other.title;
    }
  }
}

TEST_F(PartitionTableTest, DamagedGptHeaderKeepsTheEntryArray) {
  auto parts = ListDamaged("gpt", [](test::FileOverlayDevice& d) { std::memset(d.Sector(1), 0, 512); });
  EXPECT_EQ(FileSystems(parts), SfdiskSpans("gpt"));
}

TEST_F(PartitionTableTest, BrokenAndLoopingEbrChains) {
  // The second EBR loses its signature: the logical partition before it stays.
  auto broken = ListDamaged("mbr_ext", [](test::FileOverlayDevice& d) { d.Sector(253952 - 2048)[511] = 0; });
  auto spans = FileSystems(broken);
  EXPECT_EQ(spans, (std::vector<Span>{{2048, 122880}, {126976, 122880}, {378880, 122880}}));

  // The first EBR links to itself: the walk ends.
  auto looped = ListDamaged("mbr_ext", [](test::FileOverlayDevice& d) {
    uint8_t* link = d.Sector(124928) + 446 + 16;  // second entry: the link
    std::memset(link, 0, 16);
    link[4] = 5;  // points back at the extended partition's start, its own EBR
  });
  EXPECT_EQ(FileSystems(looped), (std::vector<Span>{{2048, 122880}, {126976, 122880}, {378880, 122880}}));
}

TEST_F(PartitionTableTest, VolumesNamedByTheTableNeedNoWindowsGeometry) {
  // mkntfs on a plain file writes 0 sectors/track and 0 heads, mkfs.vfat on a
  // stick 32 and 64: the table names these volumes, so they are listed; a
  // sector met in a scan still has to show a geometry some tool writes.
  for (const auto& [track, heads] : {std::pair{0, 0}, std::pair{32, 64}}) {
    SCOPED_TRACE(track);
    auto parts = ListDamaged("mbr_ext", [&](test::FileOverlayDevice& d) {
      for (uint64_t lba : {uint64_t{2048}, uint64_t{253952}}) {  // FAT16, NTFS
        d.Sector(lba)[24] = static_cast<uint8_t>(track);
        d.Sector(lba)[25] = 0;
        d.Sector(lba)[26] = static_cast<uint8_t>(heads);
        d.Sector(lba)[27] = 0;
      }
    });
    EXPECT_EQ(FileSystems(parts), SfdiskSpans("mbr_ext"));
  }
  auto fat16 = ListDamaged("mbr_ext", [](test::FileOverlayDevice&) {});
  std::array<uint8_t, 512> boot = fat16[0].bootSector;
  boot[24] = 0;
  boot[26] = 0;
  EXPECT_EQ(ClassifyBootSector(boot.data()), BootSectorKind::kNone);
  EXPECT_EQ(ClassifyBootSector(boot.data(), BootSectorOrigin::kNamed), BootSectorKind::kFat16);
}

TEST_F(PartitionTableTest, ConfirmationFindsTheRealStartFromCopies) {
  RegionResult r = RegionForPath(test::FixtureImage("mbr_ext"));
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(r.region, s));
  auto sector = [&](uint64_t lba) {
    std::vector<uint8_t> b(512);
    EXPECT_TRUE(ReadSectors(s, lba, 1, b.data()));
    return b;
  };
  struct {
    uint64_t foundAt, start;
    uint32_t fsType;
  } cases[] = {
      {2048, 2048, kFsFat16},
      {126976, 126976, kFsFat32},
      {126976 + 6, 126976, kFsFat32},          // the FAT32 backup boot sector
      {253952, 253952, kFsNtfs},
      {253952 + 122879, 253952, kFsNtfs},      // the NTFS copy at the volume's end
      {378880, 378880, kFsExfat},
      {378880 + 12, 378880, kFsExfat},         // the exFAT backup boot region
  };
  for (const auto& c : cases) {
    PartInfo p;
    auto boot = sector(c.foundAt);
    ASSERT_TRUE(BuildFromBootSector(s, boot.data(), c.foundAt, p)) << c.foundAt;
    EXPECT_EQ(p.startLba, c.start) << c.foundAt;
    EXPECT_EQ(p.fsType, c.fsType) << c.foundAt;
    EXPECT_FALSE(p.label.empty()) << c.foundAt;
  }
  // A boot sector copied somewhere it does not belong is not confirmed.
  PartInfo p;
  EXPECT_FALSE(BuildFromBootSector(s, sector(126976).data(), 600000, p));
  EXPECT_FALSE(BuildFromBootSector(s, sector(253952).data(), 700000, p));
}

TEST_F(PartitionTableTest, BootSectorAfterAUsbCommandBlockStartsThere) {
  auto disk = shelf.AddDevice("usb", std::make_shared<test::FileOverlayDevice>(test::FixtureImage("mbr_ext")));
  std::vector<uint8_t> boot(disk->Sector(126976), disk->Sector(126976) + 512);
  std::memcpy(disk->Sector(126976), "USBC", 4);  // the reader returns its command block for the boot sector
  shelf.Install(ctx);
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(test::RegionOf("usb", 819200), s));
  PartInfo p;
  ASSERT_TRUE(BuildFromBootSector(s, boot.data(), 126977, p));  // seen one sector late
  EXPECT_EQ(p.startLba, 126976u);
}

TEST(FreeRegions, OnlyGapsAboveTheThresholdRemain) {
  PartInfo disk = test::RegionOf("d", 1000000);
  for (uint64_t gap : {102400u, 102401u}) {
    std::vector<PartInfo> freeRegions{disk};
    freeRegions[0].tableSectors = 1000000;
    PartInfo a = disk, b = disk;
    a.startLba = 0;
    a.sectorCount = 200000;
    b.startLba = 200000 + gap;
    b.sectorCount = 1000000 - b.startLba;
    SplitFreeRegions(disk, freeRegions, {a, b});
    ASSERT_EQ(freeRegions.size(), gap == 102401 ? 1u : 0u) << gap;
    if (!freeRegions.empty()) {
      EXPECT_EQ(freeRegions[0].startLba, 200000u);
      EXPECT_EQ(freeRegions[0].sectorCount, 102401u);
      EXPECT_EQ(freeRegions[0].sourceKind, kSourceUnknownFs);
    }
  }
}

TEST(TableEntries, TypesGiveFileSystems) {
  ReadContext ctx;
  ctx.langText = [](const std::string& k) { return k; };
  test::DiskShelf shelf;
  shelf.AddDevice("m", std::make_shared<test::FileOverlayDevice>(test::FixtureImage("mbr_ext")));
  shelf.Install(ctx);
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(test::RegionOf("m", 819200), s));
  struct {
    uint8_t type;
    uint32_t first;
    uint32_t fsType;
  } cases[] = {{6, 2048, kFsFat16}, {7, 378880, kFsExfat}, {1, 2048, kFsNone}, {0x83, 253952, kFsNtfs}};
  for (const auto& c : cases) {
    TableEntry e;
    e.type = c.type;
    e.firstSector = c.first;
    e.sectorCount = 122880;
    PartInfo p;
    ASSERT_TRUE(BuildFromTableEntry(p, s, e, 0));
    EXPECT_EQ(p.fsType, c.fsType) << int(c.type);
    EXPECT_FALSE(p.label.empty());
  }
}

// Tables written for 4096-byte logical sectors count their LBAs in those
// sectors: every partition lies eight times further in than the same numbers
// read as 512-byte sectors. The device says its sector size; an image file
// with a GPT shows it by the header's place (byte 4096, not 512). The kernel's
// own list (512-byte sectors) counts too, table or no table.
TEST_F(PartitionTableTest, TablesOf4096ByteSectors) {
  struct Case {
    const char* fixture;
    uint32_t logicalSectorSize;  // 0: an image file, nothing known
    std::vector<LbaRun> known;
  } cases[] = {
      {"gpt_4k", 4096, {}},
      {"gpt_4k", 0, {}},
      {"mbr_4k", 4096, {}},
      // The kernel's list stands for a table misread with 512-byte sectors.
      {"mbr_4k", 512, {{2048, 12288}, {16384, 8192}}},
      {"gpt_4k", 512, {{2048, 2}, {2048, 12288}, {16384, 8192}}},
  };
  const std::vector<Span> want{{2048, 12288}, {16384, 8192}};  // NTFS, then the blank partition
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.logicalSectorSize));
    auto dev = std::make_shared<test::FileOverlayDevice>(test::FixtureImage(c.fixture));
    const std::string name = std::string(c.fixture) + std::to_string(c.logicalSectorSize);
    shelf.AddDevice(name, dev);
    shelf.Install(ctx);
    PartInfo disk = test::RegionOf(name, dev->SizeBytes() / 512);
    disk.logicalSectorSize = c.logicalSectorSize;
    SectorSource s(ctx);
    ASSERT_TRUE(OpenSource(disk, s));
    std::vector<Span> got;
    std::vector<uint32_t> types;
    for (const auto& p : ListPartitions(disk, s, c.known)) {
      got.push_back({p.startLba, p.RegionSectors()});
      types.push_back(p.fsType);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(types, (std::vector<uint32_t>{kFsNtfs, kFsNone}));
  }
}

}  // namespace
}  // namespace kestrun

namespace kestrun {
namespace {

// Table sectors that do not read are told apart from a disk without a
// table: each is on the damage list, and what they lead to is not made
// free space. A copy that stands in (the GPT's backup) leaves no damage.
TEST_F(PartitionTableTest, UnreadableTableSectorsAreListedAsDamage) {
  struct {
    const char* fixture;
    std::set<uint64_t> bad;
    std::vector<std::pair<uint64_t, uint64_t>> damage;
    bool allFound;  // every partition sfdisk wrote is still found
  } cases[] = {
      {"mbr_ext", {0}, {{0, 1}}, false},
      {"mbr_ext", {251904}, {{251904, 1}}, false},  // the EBR before the logical NTFS
      {"mbr_ext", {}, {}, true},
      {"gpt", {1}, {}, true},
      {"gpt", {1, 655359}, {{1, 1}, {655359, 1}}, true},  // both headers: the entries at LBA 2 as they stand
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " bad " + (c.bad.empty() ? "none" : std::to_string(*c.bad.begin())));
    auto dev = std::make_shared<test::FileOverlayDevice>(test::FixtureImage(c.fixture));
    dev->errorLbas = c.bad;
    const uint64_t sectors = dev->SizeBytes() / 512;
    test::DiskShelf disks;
    disks.AddDevice("bad", dev);
    disks.Install(ctx);
    const PartInfo disk = test::RegionOf("bad", sectors);
    SectorSource s(ctx);
    ASSERT_TRUE(OpenSource(disk, s));
    std::vector<LbaRun> damage;
    const auto parts = ListPartitions(disk, s, {}, &damage);
    using Runs = std::set<std::pair<uint64_t, uint64_t>>;
    Runs got;
    for (const auto& d : damage) got.insert({d.lba, d.count});
    EXPECT_EQ(got, Runs(c.damage.begin(), c.damage.end()));
    EXPECT_EQ(FileSystems(parts) == SfdiskSpans(c.fixture), c.allFound);
  }
}

// A partition the table names whose file system is not read is a partition
// that says what it holds, never free space.
TEST_F(PartitionTableTest, PartitionsOfOtherFileSystemsAreNamed) {
  const auto parts = List("ext4_first");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].startLba, 2048u);
  EXPECT_EQ(parts[0].fsType, kFsNone);
  EXPECT_EQ(parts[0].sourceKind, kSourcePartition);
  EXPECT_EQ(parts[0].fsName, "Linux ext4");
  EXPECT_EQ(parts[1].fsType, kFsFat16);
}

}  // namespace
}  // namespace kestrun
