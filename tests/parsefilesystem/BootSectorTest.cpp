#include <gtest/gtest.h>

#include <cstring>

#include "io/RegionForPath.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "support/Fixtures.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

std::vector<uint8_t> SectorOf(const std::string& fixture, uint64_t lba) { return test::FixtureSector(fixture, lba); }

TEST(BootSector, RealBootSectorsAreRecognisedAsWhatTheyAre) {
  struct {
    const char* fixture;
    uint64_t lba;
    BootSectorKind kind;
  } cases[] = {
      {"mbr_ext", 2048, BootSectorKind::kFat16},   {"mbr_ext", 126976, BootSectorKind::kFat32},
      {"mbr_ext", 253952, BootSectorKind::kNtfs},  {"mbr_ext", 378880, BootSectorKind::kExfat},
      {"mbr_ext", 126982, BootSectorKind::kFat32},  // the FAT32 backup, six sectors in
      {"mbr_ext", 0, BootSectorKind::kNone},       {"gpt", 1, BootSectorKind::kNone},
  };
  for (const auto& c : cases) {
    auto s = SectorOf(c.fixture, c.lba);
    EXPECT_EQ(ClassifyBootSector(s.data()), c.kind) << c.fixture << " " << c.lba;
  }
  EXPECT_TRUE(IsPartitionTableSector(SectorOf("mbr_ext", 0).data()));
  EXPECT_TRUE(IsPartitionTableSector(SectorOf("mbr_ext", 124928).data()));  // the first EBR
  EXPECT_FALSE(IsPartitionTableSector(SectorOf("mbr_ext", 2048).data()));
}

TEST(BootSector, NearMissesAreRefused) {
  auto fat16 = SectorOf("mbr_ext", 2048);
  auto fat12 = fat16;
  std::memcpy(fat12.data() + 54, "FAT12", 5);
  EXPECT_EQ(ClassifyBootSector(fat12.data()), BootSectorKind::kNone);

  auto ntfs = SectorOf("mbr_ext", 253952);
  ntfs[64] = 0xF7;  // records other than 1 KiB
  EXPECT_FALSE(IsNtfsBootSector(ntfs.data()));

  auto exfat = SectorOf("mbr_ext", 378880);
  exfat[108] = 12;  // 4 KiB sectors
  EXPECT_FALSE(IsExfatBootSector(exfat.data()));

  auto noSig = fat16;
  noSig[511] = 0;
  EXPECT_FALSE(IsFat16BootSector(noSig.data()));
  auto zeroCluster = SectorOf("mbr_ext", 126976);
  zeroCluster[13] = 3;
  EXPECT_FALSE(IsFat32BootSector(zeroCluster.data()));
  for (int c : {1, 2, 4, 8, 16, 32, 64, 128}) EXPECT_TRUE(IsPowerOfTwoCluster(static_cast<uint8_t>(c)));
  for (int c : {0, 3, 6, 255}) EXPECT_FALSE(IsPowerOfTwoCluster(static_cast<uint8_t>(c)));
}

// The cluster and record sizes of NTFS in both of their encodings.
TEST(BootSector, NtfsSizeEncodings) {
  const auto base = SectorOf("ntfs_c2m", 0);  // 512-byte sectors, 2 MiB clusters
  struct {
    uint16_t bytesPerSector;
    uint8_t clusterByte, recordByte;
    uint32_t clusterSectors, recordBytes;  // 0: refused
  } cases[] = {
      {512, 0xF4, 0xF6, 4096, 1024},  // 2^12 sectors: 2 MiB, as Windows writes it
      {512, 0xF8, 0xF6, 256, 1024},   // 128 KiB
      {512, 0x80, 0xF6, 128, 1024},   // 64 KiB, still a count
      {512, 0xF3, 0xF6, 0, 0},        // 4 MiB: more than NTFS has
      {512, 0x81, 0xF6, 0, 0},        // neither a power of two nor a negative one
      {512, 0x01, 0x02, 1, 1024},     // 512-byte clusters: two clusters a record
      {512, 0x02, 0x01, 2, 1024},     // 1 KiB clusters: one cluster a record
      {512, 0x01, 0x01, 1, 0},        // 512-byte records do not exist
      {4096, 0x01, 0x01, 8, 4096},    // 4 KiB sectors: 4 KiB clusters and records
      {4096, 0xF4, 0xF4, 0, 0},       // 16 MiB clusters
  };
  for (const auto& c : cases) {
    auto s = base;
    s[11] = static_cast<uint8_t>(c.bytesPerSector);
    s[12] = static_cast<uint8_t>(c.bytesPerSector >> 8);
    s[13] = c.clusterByte;
    s[64] = c.recordByte;
    SCOPED_TRACE(testing::Message() << c.bytesPerSector << " " << int(c.clusterByte) << " " << int(c.recordByte));
    EXPECT_EQ(NtfsClusterSectors(s.data()), c.clusterSectors);
    EXPECT_EQ(c.clusterSectors ? NtfsRecordBytes(s.data()) : 0u, c.recordBytes);
    EXPECT_EQ(IsNtfsBootSector(s.data(), BootSectorOrigin::kNamed), c.recordBytes != 0);
  }
}

TEST(BootSector, UsbRepairOfAFat32Buffer) {
  auto fat = SectorOf("mbr_ext", 126976 + 32);  // reserved sectors: 32
  ASSERT_TRUE(IsFat32TableStart(fat.data()));
  std::vector<uint8_t> shifted(1024);
  std::memcpy(shifted.data(), "USBC", 4);
  std::memcpy(shifted.data() + 512, fat.data(), 512);
  RepairUsbFatBuffer(shifted.data(), shifted.size());
  EXPECT_EQ(0, std::memcmp(shifted.data(), fat.data(), 512));  // moved down a sector

  std::vector<uint8_t> lost(1024);
  std::memcpy(lost.data(), "USBC", 4);
  RepairUsbFatBuffer(lost.data(), lost.size());
  EXPECT_TRUE(IsFat32TableStart(lost.data()));  // a standard start in place of the block
}

TEST(ExfatEntrySet, RootDirectorySectorsAndDamagedSets) {
  // The root directory of the fixture's exFAT volume.
  auto boot = SectorOf("mbr_ext", 378880);
  const uint32_t heap = boot[88] | (boot[89] << 8) | (boot[90] << 16) | (uint32_t(boot[91]) << 24);
  const uint32_t root = boot[96] | (boot[97] << 8) | (boot[98] << 16) | (uint32_t(boot[99]) << 24);
  auto dir = SectorOf("mbr_ext", 378880 + heap + (uint64_t(root - 2) << boot[109]));
  EXPECT_TRUE(IsValidVolumeLabelEntry(dir.data()));
  EXPECT_EQ(dir[32], 0x81);
  EXPECT_EQ(dir[64], 0x82);

  std::vector<uint8_t> s(512, 0);
  auto entry = [&](int i, uint8_t type, uint8_t second = 0) {
    s[32 * i] = type;
    s[32 * i + 1] = second;
  };
  entry(0, 0x85, 2);  // a file with a stream and one name
  entry(1, 0xC0);
  entry(2, 0xC1);
  EXPECT_TRUE(IsValidEntrySetSector(s.data(), 0));
  entry(1, 0xC1);  // the name before the stream
  EXPECT_FALSE(IsValidEntrySetSector(s.data(), 0));
  entry(1, 0xC0);
  entry(3, 0x99);  // an unknown type
  EXPECT_FALSE(IsValidEntrySetSector(s.data(), 0));
  // A set that runs on into the next sector.
  std::fill(s.begin(), s.end(), 0);
  entry(0, 0x85, 17);
  entry(1, 0xC0);
  for (int i = 2; i < 16; ++i) entry(i, 0xC1);
  EXPECT_TRUE(IsValidEntrySetSector(s.data(), 0));
  entry(9, 0x85, 2);
  EXPECT_FALSE(IsValidEntrySetSector(s.data(), 0));
}

}  // namespace
}  // namespace kestrun
