#include "io/RegionForPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/Fixtures.h"

namespace kestrun {
namespace {
namespace fs = std::filesystem;

TEST(FsTypeFromSystem, NamesAndVagueNames) {
  std::array<uint8_t, 512> ntfs{}, exfat{}, fat32{}, fat16{};
  std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
  std::memcpy(exfat.data() + 3, "EXFAT   ", 8);
  std::memcpy(fat32.data() + 82, "FAT32   ", 8);
  std::memcpy(fat16.data() + 54, "FAT16   ", 8);
  struct {
    const char* type;
    const uint8_t* sector0;
    uint32_t want;
  } cases[] = {
      {"ntfs3", nullptr, kFsNtfs},       {"ntfs", exfat.data(), kFsNtfs},  // the system's name stands
      {"exfat", ntfs.data(), kFsExfat},  {"vfat", fat32.data(), kFsFat32},
      {"vfat", fat16.data(), kFsFat16},  {"msdos", nullptr, kFsFat16},
      {"fuseblk", ntfs.data(), kFsNtfs}, {"fuseblk", exfat.data(), kFsExfat},
      {"fuseblk", fat32.data(), kFsNone}, {"fuseblk", nullptr, kFsNone},
      {"ext4", ntfs.data(), kFsNone},
  };
  for (const auto& c : cases) EXPECT_EQ(FsTypeFromSystem(c.type, c.sector0), c.want) << c.type;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A disk of 4096-byte sectors on a loop device: a GPT naming an NTFS at
// 4K-LBA 256 and a blank partition at 4K-LBA 2048 (gpt_4k.img), each region
// as a path names it. Needs root (loop devices, a FUSE mount).
class RegionForPathOnLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    if (Shell("for t in losetup ntfs-3g partx; do command -v $t; done | wc -l") != "3") GTEST_SKIP() << "needs losetup, partx and ntfs-3g";
    dir = fs::temp_directory_path() / ("kestrun_region_" + std::to_string(getpid()));
    fs::create_directories(dir / "mnt");
    image = (dir / "disk.img").string();
    fs::copy_file(test::FixtureImage("gpt_4k"), image);
    loop = Shell("losetup -P --sector-size 4096 -f --show '" + image + "' 2>/dev/null");
    if (loop.empty()) GTEST_SKIP() << "no loop device to be had";
    // Some kernels do not read the table of a loop device: name the partitions.
    if (!fs::exists(loop + "p1")) Shell("partx -a " + loop + " 2>/dev/null");
    if (!fs::exists(loop + "p2")) GTEST_SKIP() << "the partitions of " << loop << " did not appear";
  }
  void TearDown() override {
    if (mounted) Shell("umount '" + (dir / "mnt").string() + "'");
    if (!loop.empty()) Shell("partx -d " + loop + " 2>/dev/null; losetup -d " + loop);
    if (!dir.empty()) fs::remove_all(dir);
  }

  fs::path dir;
  std::string image, loop;
  bool mounted = false;
};

TEST_F(RegionForPathOnLoop, EachPathAsWhatItIs) {
  struct Case {
    std::string path;
    bool mount;
    uint32_t sourceKind, isVolume, fsType, logicalSectorSize;
    uint64_t diskStartLba, sectorCount;
  };
  const Case cases[] = {
      {image, false, kSourceImageFile, 0, kFsNone, 0, 0, 32768},
      {loop, false, kSourceDevice, 0, kFsNone, 4096, 0, 32768},
      // A boot sector at its start, or nothing at all.
      {loop + "p1", false, kSourcePartition, 0, kFsNone, 4096, 0, 12288},
      {loop + "p2", false, kSourceUnknownFs, 0, kFsNone, 4096, 0, 8192},
      // Mounted: a volume, where it lies on its disk, its type from the system.
      {loop + "p1", true, kSourceVolume, 1, kFsNtfs, 4096, 2048, 12288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.mount ? " mounted" : ""));
    if (c.mount && !mounted) {
      ASSERT_EQ(std::system(("ntfs-3g -o ro " + c.path + " '" + (dir / "mnt").string() + "'").c_str()), 0);
      mounted = true;
    }
    const RegionResult r = RegionForPath(c.path);
    ASSERT_EQ(r.error, RegionError::kNone) << r.message;
    const PartInfo& p = r.region;
    EXPECT_EQ(p.sourceKind, c.sourceKind);
    EXPECT_EQ(p.isVolume, c.isVolume);
    EXPECT_EQ(p.fsType, c.fsType);
    EXPECT_EQ(p.logicalSectorSize, c.logicalSectorSize);
    EXPECT_EQ(p.startLba, 0u);
    EXPECT_EQ(p.diskStartLba, c.diskStartLba);
    EXPECT_EQ(p.sectorCount, c.sectorCount);
    if (c.mount) {
      EXPECT_EQ(p.mountPoint, (dir / "mnt").string());
      EXPECT_EQ(p.volumePath, c.path);
      EXPECT_EQ(std::memcmp(p.bootSector.data() + 3, "NTFS", 4), 0);
      EXPECT_EQ(p.fsName, "NTFS");
    }
  }
  // The whole disk's partitions as the kernel lists them, in 512-byte sectors.
  PartInfo disk = RegionForPath(loop).region;
  const auto known = KnownPartitions(disk);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].lba, 2048u);
  EXPECT_EQ(known[0].count, 12288u);
  EXPECT_EQ(known[1].lba, 16384u);
}

}  // namespace
}  // namespace kestrun
