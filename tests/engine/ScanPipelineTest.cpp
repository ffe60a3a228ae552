#include <gtest/gtest.h>

#include "content/FileTypes.h"
#include "engine/Engine.h"
#include "io/RegionForPath.h"
#include "engine/ScanJob.h"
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
