/*
 * Checks device opening and reading, the parsing of memory figures and the path comparisons used
 * to judge destinations. The fixture writes a temporary image in which each whole sector begins
 * with its own index, so a read from the wrong offset shows up as a wrong number. The tests open
 * that image through OpenLinuxDevice under different conditions: unaligned requests, a tmpfs copy,
 * and a process without permission. The last case depends on order: the descriptor is handed over
 * before the fork, used in the child and forgotten in the parent.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/BlockDevice.h"
#include "platform/DeviceStack.h"
#include "platform/SystemInfo.h"

namespace kestrun {
namespace {

class LinuxDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing an image.
    path = std::filesystem::temp_directory_path() / ("kestrun_dev_" + std::to_string(getpid()) + ".img");
    std::ofstream out(path, std::ios::binary);
    for (uint32_t lba = 0; lba < 40; ++lba) {
      char sector[512] = {};
      std::memcpy(sector, &lba, 4);
      out.write(sector, 512);
    }
    // The size becomes 40 * 512 + 4 = 20484 bytes, which is no multiple of 512.
    out.write("tail", 4);  // not a whole sector
  }
  void TearDown() override { std::filesystem::remove(path); }
  std::filesystem::path path;
};

TEST_F(LinuxDeviceTest, ReadsAnyWholeSectorsOfAnImage) {
  int error = 0;
  auto dev = platform::OpenLinuxDevice(path, &error);
  ASSERT_TRUE(dev) << error;
  EXPECT_EQ(dev->SizeBytes(), 40u * 512 + 4);
  // Offsets and buffers that direct I/O cannot take as they are.
  std::vector<uint8_t> buf(512 * 3 + 1);
  // Starts 3 and 7 are bytes 1536 and 3584, not multiples of 4096; start 37 covers sectors 37 to
  // 39, the last whole ones. The + 1 makes the buffer address odd.
  for (uint32_t first : {0u, 3u, 7u, 37u}) {
    ASSERT_TRUE(dev->ReadAt(first * 512ull, 512 * 3, buf.data() + 1).ok) << first;
    for (uint32_t i = 0; i < 3; ++i) {
      uint32_t lba = 0;
      std::memcpy(&lba, buf.data() + 1 + i * 512, 4);
      EXPECT_EQ(lba, first + i);
    }
  }
  // Sector 39 starts at byte 19968, so 1024 bytes would end at 20992, past the 20484 there are. A
  // partly filled buffer must count as an error.
  platform::IoStatus past = dev->ReadAt(39 * 512ull, 1024, buf.data());
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.error, EIO);
  EXPECT_TRUE(dev->StillPresent());
  // The device object is still alive here; presence follows the path.
  std::filesystem::remove(path);
  EXPECT_FALSE(dev->StillPresent());
}

TEST_F(LinuxDeviceTest, MissingAndDirectoryPathsFailToOpen) {
  int error = 0;
  EXPECT_FALSE(platform::OpenLinuxDevice("/nonexistent/disk.img", &error));
  EXPECT_EQ(error, ENOENT);
  // A plain read-only open of a directory succeeds on Linux, so this refusal needs a further
  // check.
  EXPECT_FALSE(platform::OpenLinuxDevice("/tmp", &error));
  EXPECT_EQ(error, EISDIR);
}

TEST(SystemInfo, MemInfoParsing) {
  // The kB figures are divided by 1024: 16384000 gives 16000 and 4096000 gives 4000. MemFree
  // differs widely from MemAvailable, so mixing them up would fail.
  auto st = platform::ParseMemInfo("MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    4096000 kB\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->totalMiB, 16000u);
  EXPECT_EQ(st->availableMiB, 4000u);
  // Without MemAvailable there is no result, not one with a zero in it.
  EXPECT_FALSE(platform::ParseMemInfo("MemTotal: 5 kB\n"));
}

}  // namespace
}  // namespace kestrun

namespace kestrun {
namespace {

TEST(DeviceStack, InsideIsByWholeComponents) {
  // "/mnt/ab" begins with the text "/mnt/a" but is another component, and "/mnt/a/../b" must be
  // resolved to "/mnt/b" before comparing.
  struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {{"/mnt/a", "/mnt/a", true},        {"/mnt/a/b/c", "/mnt/a", true}, {"/mnt/ab", "/mnt/a", false},
               {"/mnt/a/../b", "/mnt/a", false},   {"/mnt/a/", "/mnt/a", true},    {"/mnt", "/mnt/a", false},
               {"/mnt/a/b", "/mnt/a/", true}};
  for (const auto& c : cases) EXPECT_EQ(platform::PathIsInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(DeviceStack, AnImageFileIsOverlappedOnlyByItselfAndWhatLiesInIt) {
  const std::string image = ::testing::TempDir() + "kestrun_stack.img";
  { std::ofstream(image) << "x"; }
  EXPECT_TRUE(platform::DestinationOverlapsSource(image, image));
  EXPECT_FALSE(platform::DestinationOverlapsSource(image, ::testing::TempDir() + "out"));
  EXPECT_FALSE(platform::DestinationOverlapsSource("", "/tmp"));
  std::remove(image.c_str());
}

// A file system that refuses direct I/O: the descriptor opened buffered
// serves every read.
TEST_F(LinuxDeviceTest, ReadsWhereDirectIoIsRefused) {
  const std::filesystem::path shm = "/dev/shm";
  if (!std::filesystem::is_directory(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const auto copy = shm / path.filename();
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  int error = 0;
  auto dev = platform::OpenLinuxDevice(copy, &error);
  ASSERT_TRUE(dev) << error;
  uint8_t buf[512];
  EXPECT_TRUE(dev->ReadAt(5 * 512, 512, buf).ok);
  uint32_t lba = 0;
  std::memcpy(&lba, buf, 4);
  EXPECT_EQ(lba, 5u);
  std::filesystem::remove(copy);
}

// A device the process may not open itself is read through the descriptor
// handed over for it; other paths are not affected.
TEST_F(LinuxDeviceTest, RefusedOpenUsesTheHandedOverDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to drop to another user";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Handed over before the fork so that the child inherits both the descriptor and its
  // registration.
  platform::AdoptOpenedDevice(path, open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(platform::HasAdoptedDevice(path));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code, since a failed expectation in it would not reach the parent's
  // results. _exit skips the exit handlers inherited from the parent.
  if (child == 0) {
    if (seteuid(65534) != 0) _exit(10);
    int error = 0;
    if (platform::OpenLinuxDevice(path.string() + ".other", &error)) _exit(11);
    auto dev = platform::OpenLinuxDevice(path, &error);
    if (!dev) _exit(12);
    uint8_t buf[1024];
    uint32_t lba = 0;
    // The read starts at sector 7, so the second half of the buffer must carry index 8.
    const auto st = dev->ReadAt(7 * 512, 1024, buf);
    if (!st.ok) { fprintf(stderr, "read error %d\n", st.error); _exit(13); }
    std::memcpy(&lba, buf + 512, 4);
    _exit(lba == 8 ? 0 : 14);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The registration belongs to the process and would otherwise outlast this test.
  platform::ForgetAdoptedDevices();
  EXPECT_FALSE(platform::HasAdoptedDevice(path));
}

}  // namespace
}  // namespace kestrun
