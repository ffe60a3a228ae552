#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <regex>

#include "io/RegionForPath.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/PartitionTable.h"
#include "support/Fixtures.h"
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
  for (const std::string name : {"mbr_ext", "gpt"}) {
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
  // sector met in a scan still has to show the usual geometry.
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
  boot[24] = 32;
  boot[26] = 64;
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

}  // namespace
}  // namespace kestrun
