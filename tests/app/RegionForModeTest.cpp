#include <gtest/gtest.h>

#include "app/Session.h"

namespace kestrun {
namespace {

// The modes that scan like a deep scan take only the regions they are meant
// for, as the device page offers them; a refusal says why.
TEST(RegionForMode, ModesTakeTheRegionsTheyAreMeantFor) {
  PartInfo image;
  image.sourceKind = kSourceImageFile;
  PartInfo volume;  // a mounted partition of a fixed disk
  volume.sourceKind = kSourceVolume;
  volume.devicePath = volume.volumePath = "/dev/sda1";
  volume.mountPoint = "/home";
  PartInfo card = volume;  // a mounted memory card
  card.devicePath = card.volumePath = "/dev/sdc1";
  card.mountPoint = "/media/card";
  card.removable = 1;
  PartInfo partition;  // a partition nothing has mounted
  partition.sourceKind = kSourcePartition;
  partition.devicePath = "/dev/sdb2";
  PartInfo stick;  // a whole USB stick
  stick.sourceKind = kSourceDevice;
  stick.devicePath = "/dev/sdd";
  stick.removable = 1;
  struct Case {
    const PartInfo* region;
    int mode;
    const char* why;  // empty: taken
  } cases[] = {
      {&image, kModeFormatted, ""},          {&image, kModeUsb, ""},
      {&image, kModeLostPartitions, ""},     {&volume, kModeFormatted, ""},
      {&volume, kModeUsb, "not on a USB device"},
      {&volume, kModeLostPartitions, "mounted at /home"},
      {&card, kModeUsb, ""},                 {&card, kModeFormatted, ""},
      {&partition, kModeFormatted, "not mounted"},
      {&partition, kModeLostPartitions, ""}, {&partition, kModeUsb, "not on a USB device"},
      {&stick, kModeUsb, ""},                {&stick, kModeLostPartitions, ""},
      {&stick, kModeFormatted, "not mounted"},
      // Modes that read differently take what they are given.
      {&partition, kModeDeep, ""},           {&partition, kModeDeleted, ""},
      {&volume, kModeRecycleEmptied, ""},
  };
  AppServices app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region->devicePath + " mode " + std::to_string(c.mode));
    std::string why;
    EXPECT_EQ(RegionFitsMode(app, *c.region, c.mode, why), *c.why == 0);
    EXPECT_EQ(why, c.why);
  }
  // A program set to show USB devices only offers them in every mode.
  AppServices usbOnly;
  usbOnly.config.LoadConfigLines({"Default-ShowUsbDev:1"});
  EXPECT_EQ(RegionFilterForMode(usbOnly, kModeFormatted), 3);
  std::string why;
  EXPECT_FALSE(RegionFitsMode(usbOnly, partition, kModeLostPartitions, why));
  EXPECT_TRUE(RegionFitsMode(usbOnly, card, kModeLostPartitions, why));
}

}  // namespace
}  // namespace kestrun
