/*
 * Checks how the list of scannable regions is put together from disks and volumes. Most inputs are
 * plain PartInfo values; where sectors must be read, an in-memory or fixture-backed device is put
 * on a shelf and found by its name. Table walking comes first, whole disks fill in afterwards, and
 * the filter marks what is shown.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/devices/DeviceEnumeration.h"
#include "support/Fixtures.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

// The names "disk0", "disk1" and so on are the keys under which a test must put the matching
// device on the shelf.
PartInfo Disk(uint32_t number, uint64_t sectors, bool usb = false) {
  PartInfo d = test::RegionOf("disk" + std::to_string(number), sectors);
  d.diskNumber = number;
  d.diskName = "Disk " + std::to_string(number);
  d.removable = usb;
  return d;
}

PartInfo Volume(uint32_t disk, uint64_t start, uint64_t sectors) {
  PartInfo v;
  v.sourceKind = kSourceVolume;
  v.isVolume = 1;
  v.diskNumber = disk;
  v.diskStartLba = start;
  v.sectorCount = sectors;
  v.volumePath = "/dev/vol";
  return v;
}

TEST(DeviceEnumeration, FreeRegionsBetweenVolumes) {
  const PartInfo disk = Disk(0, 10000000);
  std::vector<PartInfo> out;
  // The volume runs from 2048 to 10000000, the end of the disk. The 2048 sectors in front of it
  // are not reported as free.
  FreeRegions(disk, {Volume(0, 2048, 10000000 - 2048)}, out);
  EXPECT_TRUE(out.empty());
  // The volume now ends at 2048 + 9797952 = 9800000, so the last 200000 sectors are free. The
  // volume on disk 1 must not affect disk 0.
  FreeRegions(disk, {Volume(0, 2048, 10000000 - 2048 - 200000), Volume(1, 0, 5)}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].startLba, 10000000u - 200000);
  EXPECT_EQ(out[0].sectorCount, 200000u);
  EXPECT_EQ(out[0].sourceKind, kSourceUnknownFs);
}

TEST(DeviceEnumeration, SmallUsbSticksAreListedWithoutWalkingTheirTables) {
  Engine engine;
  test::DiskShelf shelf;
  shelf.AddDevice("disk0", std::make_shared<test::FileOverlayDevice>(test::FixtureImage("mbr_ext")));
  shelf.Install(engine.read);
  std::vector<PartInfo> regions;
  AddTableRegions(engine, {Disk(0, 819200, true)}, regions);  // a USB stick: not walked
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].sectorCount, 819200u);
  EXPECT_EQ(regions[0].sourceKind, kSourceUnknownFs);

  regions.clear();
  AddTableRegions(engine, {Disk(0, 819200, false)}, regions);  // a fixed disk: walked
  ASSERT_EQ(regions.size(), 5u);
  EXPECT_EQ(regions[2].fsType, kFsNtfs);
  // Disk 0 already has five regions and is passed over; only disk 1, which has none, is added
  // whole.
  AddWholeDisks({Disk(0, 819200), Disk(1, 5000)}, regions);
  ASSERT_EQ(regions.size(), 6u);
  EXPECT_EQ(regions.back().diskNumber, 1u);
}

TEST(DeviceEnumeration, RawVolumeWithOnlyItsNtfsBackupBootSector) {
  auto src = std::make_shared<test::FileOverlayDevice>(test::FixtureImage("mbr_ext"));
  // A 122880-sector volume: blank first sector, the NTFS copy in its last.
  auto vol = std::make_shared<test::MemoryDevice>(uint64_t{122880});
  std::memcpy(vol->bytes().data() + 122879ull * 512, src->Sector(253952), 512);
  ReadContext ctx;
  test::DiskShelf shelf;
  shelf.Add("vol", vol);
  shelf.Install(ctx);
  SectorSource s(ctx);
  PartInfo region = test::RegionOf("vol", 122880);
  ASSERT_TRUE(OpenSource(region, s));
  uint32_t fsType = 0;
  ASSERT_TRUE(DetectFileSystem(s, region, fsType));
  EXPECT_EQ(fsType, kFsNtfs);
  // Detection also leaves the sector it recognised in the region, here the copy from the end.
  EXPECT_EQ(0, std::memcmp(region.bootSector.data() + 3, "NTFS", 4));
}

TEST(DeviceEnumeration, ListFiltersAndVolumesInARegion) {
  PartInfo usbVolume = Volume(1, 2048, 1000000);
  usbVolume.removable = 1;
  PartInfo freeSpace = Disk(0, 500000);
  freeSpace.sourceKind = kSourceUnknownFs;
  const std::vector<PartInfo> regions{Volume(0, 2048, 3000000), usbVolume, freeSpace};
  PartInfo usbDisk = Disk(1, 2000000, true);
  const std::vector<PartInfo> devices{Disk(0, 4000000), usbDisk};
  std::vector<PartInfo> out;
  auto listed = [&] {
    std::vector<int> l;
    for (const auto& p : out) l.push_back(static_cast<int>(p.listed));
    return l;
  };
  // The output holds the three regions and then the two devices; filtering sets their listed flag
  // and removes nothing. Filter 0 shows the regions, 3 the removable entries of both kinds, 1 the
  // volumes and 2 the space without a known file system.
  EXPECT_TRUE(FilterRegions(regions, devices, 0, kModeDeep, out));
  EXPECT_EQ(listed(), (std::vector<int>{1, 1, 1, 0, 0}));
  EXPECT_TRUE(FilterRegions(regions, devices, 3, kModeDeep, out));
  EXPECT_EQ(listed(), (std::vector<int>{0, 1, 0, 0, 1}));
  EXPECT_TRUE(FilterRegions(regions, devices, 1, kModeDeep, out));
  EXPECT_EQ(listed(), (std::vector<int>{1, 1, 0, 0, 0}));
  EXPECT_TRUE(FilterRegions(regions, devices, 2, kModeDeep, out));
  EXPECT_EQ(listed(), (std::vector<int>{0, 0, 1, 0, 0}));

  std::vector<PartInfo> inside;
  VolumesInRegion(regions, 0, 0, 4000000, Disk(0, 4000000), inside);
  EXPECT_EQ(inside.size(), 1u);
  // The volume starts at 2048, before 4000, so it is not inside. The earlier hit is gone as well,
  // because the call empties its output first.
  VolumesInRegion(regions, 0, 4000, 4000000, Disk(0, 4000000), inside);
  EXPECT_TRUE(inside.empty());
}

}  // namespace
}  // namespace kestrun
