// Replays every fuzz seed (and every past finding) through its target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

// Each target takes a buffer and its length and returns 0 for a replay that passes. The
// declarations stay at global scope: inside the unnamed namespace below they would name different
// functions with internal linkage, and the link would fail.
int FuzzConfigText(const uint8_t* data, size_t size);
int FuzzPartitions(const uint8_t* data, size_t size);
int FuzzFileRecord(const uint8_t* data, size_t size);
int FuzzRunList(const uint8_t* data, size_t size);
int FuzzIndexBlock(const uint8_t* data, size_t size);
int FuzzLznt1(const uint8_t* data, size_t size);
int FuzzFatDirectory(const uint8_t* data, size_t size);
int FuzzExfatEntrySets(const uint8_t* data, size_t size);
int FuzzFatVolume(const uint8_t* data, size_t size);
int FuzzFatDirDigest(const uint8_t* data, size_t size);
int FuzzCarveValidators(const uint8_t* data, size_t size);
int FuzzSectorScan(const uint8_t* data, size_t size);
int FuzzDocuments(const uint8_t* data, size_t size);
int FuzzMoov(const uint8_t* data, size_t size);
int FuzzMp4Scan(const uint8_t* data, size_t size);
int FuzzVideoPicture(const uint8_t* data, size_t size);
int FuzzMtsWalker(const uint8_t* data, size_t size);
int FuzzScanSave(const uint8_t* data, size_t size);
int FuzzRescueMap(const uint8_t* data, size_t size);
int FuzzArchiveListing(const uint8_t* data, size_t size);
int FuzzDecodeText(const uint8_t* data, size_t size);
int FuzzPicture(const uint8_t* data, size_t size);

namespace {
namespace fs = std::filesystem;

TEST(FuzzCorpus, EverySeedRunsCleanly) {
  // The key is also the name of the seed folder under KESTRUN_CORPUS_DIR, so a new target needs
  // its declaration, an entry here and a folder of that name. The map is walked in key order, so
  // archive_listing runs first.
  const std::map<std::string, int (*)(const uint8_t*, size_t)> targets = {{"config_text", FuzzConfigText}, {"partitions", FuzzPartitions},
      {"file_record", FuzzFileRecord}, {"run_list", FuzzRunList}, {"index_block", FuzzIndexBlock}, {"lznt1", FuzzLznt1},
      {"fat_directory", FuzzFatDirectory}, {"exfat_entry_sets", FuzzExfatEntrySets}, {"fat_volume", FuzzFatVolume},
      {"fat_dir_digest", FuzzFatDirDigest}, {"carve_validators", FuzzCarveValidators}, {"sector_scan", FuzzSectorScan}, {"documents", FuzzDocuments},
      {"moov", FuzzMoov}, {"mp4_scan", FuzzMp4Scan}, {"video_picture", FuzzVideoPicture},
      {"mts_walker", FuzzMtsWalker}, {"scan_save", FuzzScanSave},
      {"rescue_map", FuzzRescueMap}, {"archive_listing", FuzzArchiveListing}, {"decode_text", FuzzDecodeText},
      {"picture", FuzzPicture}};
  size_t replayed = 0;
  for (const auto& [name, fn] : targets) {
    const fs::path dir = fs::path(KESTRUN_CORPUS_DIR) / name;
    // A missing folder ends the whole test here, and the targets after it in key order are not
    // replayed. A folder that exists but is empty passes.
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<char> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // An allocation of exactly the seed's size, so a read one byte past it
      // is caught by the sanitizer as the fuzzer would catch it.
      std::unique_ptr<uint8_t[]> bytes(new uint8_t[read.size() + (read.empty() ? 1 : 0)]);
      // For an empty seed nothing is copied: the target gets a valid pointer with size 0 and must
      // not read the one uninitialised byte behind it.
      std::copy(read.begin(), read.end(), bytes.get());
      // A nonzero return is reported with the seed's path and the loop goes on to the next seed.
      EXPECT_EQ(fn(bytes.get(), read.size()), 0) << e.path();
      ++replayed;
    }
  }
  // The count runs over all targets together, so this fails only when no folder held a single
  // entry.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
