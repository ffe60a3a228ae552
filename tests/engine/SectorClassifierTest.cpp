#include <gtest/gtest.h>

#include <cstring>

#include "engine/pipeline/SectorClassifier.h"
#include "support/Fixtures.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

std::vector<uint8_t> SectorOf(const std::string& fixture, uint64_t lba) { return test::FixtureSector(fixture, lba); }

TEST(SectorClassifier, RealStructuresInOrder) {
  struct {
    const char* fixture;
    uint64_t lba;
    uint32_t kind;
  } cases[] = {
      // Tables without boot code start with four zero bytes: left alone.
      {"mbr_ext", 0, kSectorNone},         {"mbr_ext", 124928, kSectorNone},
      {"mbr_ext", 2048, kSectorFat16Boot}, {"mbr_ext", 126976, kSectorFat32Boot},
      {"mbr_ext", 253952, kSectorNtfsBoot}, {"mbr_ext", 378880, kSectorExfatBoot},
      {"gpt", 1, kSectorGptHeader},
  };
  for (const auto& c : cases) {
    auto s = SectorOf(c.fixture, c.lba);
    EXPECT_EQ(ClassifySector(s.data(), c.lba, true), c.kind) << c.fixture << " " << c.lba;
  }
  // "EFI PART" is a GPT header only at LBA 1.
  EXPECT_EQ(ClassifySector(SectorOf("gpt", 1).data(), 2, true), kSectorNone);
}

TEST(SectorClassifier, TablesZerosRecordsAndFolders) {
  // A boot sector with one plausible table entry is a table: an EBR, or the MBR at LBA 0.
  auto boot = SectorOf("mbr_ext", 126976);
  const uint8_t entry[16] = {0x80, 0, 0, 0, 0x0C, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x00, 0x02, 0};
  std::memcpy(boot.data() + 446, entry, 16);
  EXPECT_EQ(ClassifySector(boot.data(), 5000, true), kSectorEbr);
  EXPECT_EQ(ClassifySector(boot.data(), 0, true), kSectorMbr);
  // Four zero bytes first: nothing, even with the boot signature.
  std::vector<uint8_t> zeros(512, 0);
  zeros[510] = 0x55;
  zeros[511] = 0xAA;
  zeros[100] = 1;
  EXPECT_EQ(ClassifySector(zeros.data(), 7, true), kSectorNone);
  // The first FILE record of the NTFS fixture's MFT; a record whose first
  // attribute does not sit at 0x38 is not one.
  test::FileOverlayDevice ntfs(test::FixtureImage("ntfs_basic"));
  uint64_t record = 0;
  for (uint64_t lba = 0; lba < 65536 && !record; ++lba)
    if (std::memcmp(ntfs.Sector(lba), "FILE0", 5) == 0) record = lba;
  ASSERT_NE(record, 0u);
  std::vector<uint8_t> r(ntfs.Sector(record), ntfs.Sector(record) + 512);
  EXPECT_EQ(ClassifySector(r.data(), record, true), kSectorFileRecord);
  r[0x14] = 0x30;
  EXPECT_EQ(ClassifySector(r.data(), record, true), kSectorNone);
  std::memcpy(r.data(), "INDX", 4);
  EXPECT_EQ(ClassifySector(r.data(), record, true), kSectorIndexRecord);
  // The demo card's root folder: a FAT directory sector, when that test is on.
  test::FileOverlayDevice card(test::FixtureImage("demo_card"));
  uint64_t dir = 0;
  for (uint64_t lba = 2048; lba < 8192 && !dir; ++lba)
    if (std::memcmp(card.Sector(lba), "KESTRUNDEMO", 11) == 0 && card.Sector(lba)[11] == 0x08) dir = lba;
  ASSERT_NE(dir, 0u);
  EXPECT_EQ(ClassifySector(card.Sector(dir), dir, true), kSectorFatDir);
  EXPECT_NE(ClassifySector(card.Sector(dir), dir, false), kSectorFatDir);
}

TEST(SectorClassifier, FillByte) {
  std::vector<uint8_t> s(512, 0);
  EXPECT_EQ(SectorFillByte(s.data()), 0);
  s[0] = 1;
  EXPECT_EQ(SectorFillByte(s.data()), 1);
  s[101] = 1;
  EXPECT_EQ(SectorFillByte(s.data()), 51);
  s[511] = 9;
  EXPECT_EQ(SectorFillByte(s.data()), 255);  // 256 words are stored as 255
}

}  // namespace
}  // namespace kestrun
