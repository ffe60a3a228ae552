#include <gtest/gtest.h>

#include "content/FileTypes.h"
#include "engine/Engine.h"
#include "io/RegionForPath.h"
#include "engine/ScanJob.h"
#include "engine/pipeline/FoundFiles.h"
#include "engine/pipeline/ScanPipeline.h"
#include "support/Fixtures.h"

namespace kestrun {
namespace {

// Deep scan of an image through the engine, as both front ends run it.
std::vector<PartInfo> Scan(Engine& engine, ScanPipeline& pipeline, const std::string& image) {
  RegionResult r = RegionForPath(test::FixtureImage(image));
  EXPECT_EQ(r.error, RegionError::kNone);
  EXPECT_TRUE(StartScan(engine, r.region, kModeDeep));
  ScanJob& job = *engine.CurrentJob();
  while (!job.WaitForEnd(std::chrono::milliseconds(50))) {
  }
  engine.FinishJob();
  return pipeline.Partitions();
}

TEST(FoundFiles, IndexEntriesTakeThePlaceOfACarvedFileOfTheirTypeAndSize) {
  const uint8_t jpg = static_cast<uint8_t>(TypeIdFromFileName("a.jpg"));
  const uint8_t xls = static_cast<uint8_t>(TypeIdFromFileName("a.xls"));
  std::vector<FileTag> tags = {{jpg, kCarveValid, 5000, 23133, 0},
                               {jpg, kCarveValid, 6000, 23133, 0},  // a second of the same size: the first wins
                               {xls, kCarveValid, 7000, 40000, 0},
                               {jpg, kCarveFailed, 8000, 1234, 0}};
  auto entry = [](uint32_t id, const char* name, uint8_t type, uint64_t size) {
    FileNode n;
    n.id = id;
    n.parentId = 64;
    n.name = name;
    n.typeId = type;
    n.size = size;
    return n;
  };
  const std::vector<FileNode> entries = {entry(90, "zz.jpg", jpg, 23133), entry(90, "zz.jpg", jpg, 23133),
                                         entry(91, "sheet.xls", xls, 40000), entry(92, "other.jpg", jpg, 23134),
                                         entry(93, "failed.jpg", jpg, 1234)};
  const auto located = LocateIndexEntries(entries, tags);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& n : located) got.emplace_back(n.name, n.firstLba);
  // The repeat, the size that no carved file has and the failed hit give nothing.
  const std::vector<std::pair<std::string, uint64_t>> want = {{"zz.jpg", 5000}, {"sheet.xls", 7000}};
  EXPECT_EQ(got, want);
}

TEST(FoundFiles, DeletedFilesModesKeepClusterStartsAndStopAtClustersInUse) {
  const uint8_t jpg = static_cast<uint8_t>(TypeIdFromFileName("a.jpg"));
  // Clusters of 8 sectors from LBA 100; clusters 0-1 free, 2 in use, 3-9 free, 10 in use.
  VolumeClusters v{100, 8, {0x04, 0x04}};
  std::vector<FileTag> tags = {{jpg, kCarveValid, 100, 50 * 512, 0},   // runs into cluster 2: cut at LBA 116
                               {jpg, kCarveValid, 104, 512, 0},        // not on a cluster start
                               {jpg, kCarveValid, 116, 30 * 512, 0},   // starts in use: keeps its size
                               {jpg, kCarveValid, 124, 1000, 0},       // ends before the next cluster in use
                               {jpg, kCarveValid, 132, 100 * 512, 0},  // a free byte skipped, cut at cluster 10
                               {224, kCarveValid, 105, 512, 0},        // a structure hit stays wherever it is
                               {jpg, kCarveValid, 404, 100 * 512, 0}}; // past the bitmap: left alone
  KeepClusterAligned(tags, v);
  TrimToFreeClusters(tags, v, 0, 1000);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& t : tags) got.emplace_back(t.lba, t.size);
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{100, 16 * 512}, {116, 30 * 512}, {124, 1000},
                                                           {132, 48 * 512}, {105, 512}, {404, 100 * 512}};
  EXPECT_EQ(got, want);
  // Outside the scanned range nothing is trimmed; an unknown volume filters nothing.
  std::vector<FileTag> outside = {{jpg, kCarveValid, 100, 50 * 512, 0}, {jpg, kCarveValid, 104, 512, 0}};
  TrimToFreeClusters(outside, v, 200, 1000);
  KeepClusterAligned(outside, VolumeClusters{});
  EXPECT_EQ(outside[0].size, 50u * 512);
  EXPECT_EQ(outside.size(), 2u);
}

TEST(ScanPipeline, ASecondScanStartsClean) {
  FileTypeCatalogue catalogue;
  catalogue.BuildCatalogue([](const std::string& k) { return k; }, false);
  Engine engine;
  ScanPipeline pipeline;
  pipeline.catalogue = &catalogue;
  engine.hooks = &pipeline;
  // The demo card (a FAT32 volume and formatted-away photos), then the
  // planted image (carved files only), then the card again.
  const auto first = Scan(engine, pipeline, "demo_card");
  const auto planted = Scan(engine, pipeline, "planted");
  const auto again = Scan(engine, pipeline, "demo_card");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i].fsType, first[i].fsType);
    EXPECT_EQ(again[i].fileCount, first[i].fileCount);
  }
  ASSERT_EQ(planted.size(), 1u);
  EXPECT_EQ(planted[0].fsType, kFsCarved);
  EXPECT_EQ(planted[0].fileCount, 40u);
}

}  // namespace
}  // namespace kestrun
