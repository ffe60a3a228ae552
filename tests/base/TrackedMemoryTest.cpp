/*
 * Exercises an allocator that puts a marked header and trailer around each block, counts the bytes
 * in use and reports damage, over-long copies and high usage. The fixture replaces its heap,
 * prompt, memory figures and fatal end through hooks, so a test can make a request fail and then
 * read what was asked or reported. The last test runs without those hooks, where a failed request
 * simply returns null.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <map>

#include "base/TrackedMemory.h"
#include "base/UserPrompt.h"

namespace kestrun {
namespace {

struct FatalEnd {};

// An accountant whose heap is address space only (large blocks cost no
// memory) and whose fatal end throws instead of ending the test process.
class AccountantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MemoryAccountant::Hooks h;
    h.prompt = &prompt;
    h.langText = [](const std::string& k) { return k; };
    h.heapAlloc = [this](size_t n) -> void* {
      // Refusals count down, so a test can fail one request and let the retry of the same request
      // succeed.
      if (failNext > 0) {
        --failNext;
        return nullptr;
      }
      void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      // munmap needs the length, but the free hook receives only the address, so the length is
      // kept here.
      sizes[p] = n;
      return p;
    };
    h.heapFree = [this](void* p) {
      munmap(p, sizes[p]);
      sizes.erase(p);
    };
    // Read at the time of each call, so a test may set the status after the hooks are installed.
    h.memoryStatus = [this] { return status; };
    h.fatalExit = [](int, const std::string&) { throw FatalEnd{}; };
    acc.SetHooks(h);
  }
  std::vector<EventReport> Reports(uint32_t code) {
    std::vector<EventReport> out;
    for (auto& r : reporter.Snapshot())
      if (r.code == code) out.push_back(r);
    return out;
  }

  // Declared before the accountant that takes its address, so it is built first and destroyed
  // last.
  EventReporter reporter;
  MemoryAccountant acc{&reporter};
  ScriptedPrompt prompt;
  std::map<void*, size_t> sizes;
  int failNext = 0;
  std::optional<MemoryStatus> status;
};

TEST_F(AccountantTest, FreshBlockLayoutAndAccounting) {
  uint8_t* p = acc.TrackedAlloc(16, 77);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(p[-8], 0x43);
  EXPECT_EQ(p[-7], 0x4B);
  EXPECT_EQ(MemoryAccountant::TrackedTag(p), 77);
  EXPECT_EQ(MemoryAccountant::TrackedSize(p), 16u);
  EXPECT_EQ(p[16], 0x4B);
  // 16 bytes asked for plus 9 of overhead: 8 in front, where the two mark bytes begin, and 1
  // trailer byte behind.
  EXPECT_EQ(acc.AccountedBytes(), 25u);
  EXPECT_TRUE(acc.TrackedFree(p));
  EXPECT_EQ(acc.AccountedBytes(), 0u);
  EXPECT_TRUE(acc.TrackedFree(nullptr));
  EXPECT_EQ(reporter.Count(), 0u);
}

TEST_F(AccountantTest, DamagedBlocksAreReportedOncePerTag) {
  uint8_t* a = acc.TrackedAlloc(16, 5);
  uint8_t* b = acc.TrackedAlloc(16, 5);
  a[16] = 0;  // overrun the trailer
  b[16] = 0;
  // A damaged trailer still counts as a successful free, unlike the missing header mark below,
  // which makes the free return false.
  EXPECT_TRUE(acc.TrackedFree(a));
  EXPECT_TRUE(acc.TrackedFree(b));
  auto end = Reports(kMemBadTrailer);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].text, "Mem end err: 5  ");
  EXPECT_EQ(acc.AccountedBytes(), 50u);  // the damaged blocks stay counted

  // Passing fake + 8 keeps the header read inside the array. Its zeros hold no mark, and the
  // report carries 999 instead of a tag.
  uint8_t fake[32] = {};
  EXPECT_FALSE(acc.TrackedFree(fake + 8));  // not a tracked block: not released
  ASSERT_EQ(Reports(kMemBadHeader).size(), 1u);
  EXPECT_EQ(Reports(kMemBadHeader)[0].text, "Mem begin err: 999  ");
}

TEST_F(AccountantTest, CopiesAreCutToTheBlock) {
  uint8_t* p = acc.TrackedAlloc(24, 9);
  uint8_t src[20];
  std::memset(src, 0xAB, sizeof src);
  // 10 + 20 = 30 exceeds the 24-byte block, so only the 14 bytes from 10 to 23 are written.
  acc.TrackedCopyAt(p, 10, src, 20, 9);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], i < 10 ? 0 : 0xAB) << i;
  EXPECT_EQ(p[24], 0x4B);  // the trailer survived
  acc.TrackedCopyAt(p, 30, src, 4, 9);  // wholly outside: nothing copied
  // 20 bytes fit, so this copy adds no report. The two over-long copies before it share tag 9 and
  // give a single one.
  acc.TrackedCopy(p, src, 20, 9);
  ASSERT_EQ(Reports(kMemCopyTooLong).size(), 1u);
  EXPECT_EQ(Reports(kMemCopyTooLong)[0].text, "Mem oper: 9  ");
  uint8_t big[40] = {};
  // The tag passed with the copy, not the block's own tag 9, decides whether this is a new report.
  acc.TrackedCopy(p, big, 40, 10);
  EXPECT_EQ(p[24], 0x4B);
  EXPECT_EQ(Reports(kMemCopyTooLong).size(), 2u);
  acc.TrackedFree(p);
}

TEST_F(AccountantTest, EachNewGiBLevelFromEightIsReportedOnce) {
  // 3 GiB still fits in 32 bits, whereas 4 GiB would not, so the higher levels are reached by
  // adding blocks.
  const uint32_t k3GiB = 3u << 30;
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 2; ++i) blocks.push_back(acc.TrackedAlloc(k3GiB, 1));  // 6 GiB
  EXPECT_TRUE(Reports(20).empty());
  blocks.push_back(acc.TrackedAlloc(2u << 30, 2));  // 8 GiB
  ASSERT_EQ(Reports(20).size(), 1u);
  // rfind with position 0 tests for a prefix, leaving the rest of the report text open.
  EXPECT_EQ(Reports(20)[0].text.rfind("Mem big: 8192(MB)", 0), 0u);
  blocks.push_back(acc.TrackedAlloc(1u << 30, 3));  // 9 GiB
  ASSERT_EQ(Reports(20).size(), 2u);
  acc.TrackedFree(blocks.back());  // back to 8 GiB ...
  blocks.pop_back();
  blocks.push_back(acc.TrackedAlloc(1u << 30, 3));  // ... and up to 9 GiB again
  // The count stays at two because a level already reported is remembered even after usage drops
  // below it.
  EXPECT_EQ(Reports(20).size(), 2u);
  for (auto* b : blocks) acc.TrackedFree(b);
}

TEST_F(AccountantTest, RetryIsOfferedOnlyForModestRequestsUnderMemoryPressure) {
  status = MemoryStatus{16384, 4096};  // 16 GiB installed, 4 GiB available
  uint8_t* used = acc.TrackedAlloc(500u << 20, 1);

  failNext = 1;  // 64 MiB fails once; the user retries and it is served
  // The queued answer true picks the first choice, "Retry".
  prompt.Queue({true});
  uint8_t* p = acc.TrackedAlloc(64u << 20, 4);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(prompt.Questions().size(), 1u);
  // The language hook returns its key unchanged, so the keys themselves show up in the message.
  EXPECT_EQ(prompt.Questions()[0].text, "AllocMemFailed: 64.00(MB)  CloseOtherProgram");
  EXPECT_EQ(prompt.Questions()[0].first, "Retry");
  EXPECT_EQ(prompt.Questions()[0].second, "Exit");
  acc.TrackedFree(p);

  failNext = 1;  // 200 MiB: no retry offer, a plain message and the orderly end
  EXPECT_THROW(acc.TrackedAlloc(200u << 20, 4), FatalEnd);
  ASSERT_EQ(prompt.Questions().size(), 2u);
  // An empty first label means no retry choice was offered. The fatal end then arrives as the
  // exception expected above.
  EXPECT_EQ(prompt.Questions()[1].first, "");
  EXPECT_FALSE(Reports(19).empty());  // the usage report
  acc.TrackedFree(used);
}

TEST(TrackedMemory, FailuresReturnNullAndNeverEndTheProgram) {
  MemoryAccountant acc;
  // A request for zero bytes gives null even with the default heap.
  EXPECT_EQ(acc.TrackedAlloc(0, 3), nullptr);
  MemoryAccountant::Hooks h;
  h.heapAlloc = [](size_t) -> void* { return nullptr; };
  acc.SetHooks(h);
  EXPECT_EQ(acc.TrackedAlloc(4096, 3), nullptr);
  TrackedBlock block(acc, 4096, 3);
  EXPECT_FALSE(block);
}

}  // namespace
}  // namespace kestrun
