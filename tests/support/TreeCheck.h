// Comparing a parsed tree with a fixture's manifest (path, size, SHA-256,
// state): paths of the nodes, and file contents read through their extents.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/StrFormat.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"
#include "results/ResultStore.h"

namespace kestrun::test {

struct ManifestEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::string state;  // live, deleted, formatted
};

inline std::vector<ManifestEntry> Manifest(const std::string& name) {
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/" + name + ".manifest.tsv");
  std::vector<ManifestEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    ManifestEntry e;
    std::string size;
    std::getline(f, e.path, '\t');
    std::getline(f, size, '\t');
    std::getline(f, e.sha256, '\t');
    std::getline(f, e.state, '\t');
    e.size = std::stoull(size);
    out.push_back(e);
  }
  return out;
}

inline std::string Sha256(const std::vector<uint8_t>& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += StrFormat("%02x", d[i]);
  return out;
}

// Every node below the root by path, with whether a deleted folder is above it.
inline std::map<std::string, std::pair<uint32_t, bool>> Paths(PartInfo& p) {
  std::map<std::string, std::pair<uint32_t, bool>> out;
  std::vector<std::tuple<uint32_t, std::string, bool>> stack;
  for (uint32_t c : GetNode(p, kRootId)->children) stack.emplace_back(c, "", false);
  while (!stack.empty()) {
    auto [id, prefix, deleted] = stack.back();
    stack.pop_back();
    const FileNode* n = GetNode(p, id);
    if (!n || id == kRootId) continue;
    const std::string path = prefix + "/" + n->name;
    const bool del = deleted || !n->InUse();
    out[path] = {id, del};
    for (uint32_t c : n->children) stack.emplace_back(c, path, del);
  }
  return out;
}

inline std::vector<uint8_t> Content(SectorSource& s, const PartInfo& p, const FileNode& n) {
  std::vector<uint8_t> data;
  if (p.fsType == kFsNtfs && (n.flags & (kNodeResident | kNodeCompressed))) {
    ReadNodeData(s, p, n.id, n.size, data);  // resident, or decoded
    return data;
  }
  for (const auto& f : GetFileFrags(p, n.id, &s)) {
    std::vector<uint8_t> buf(static_cast<size_t>(f.sectorCount) * 512);
    ReadSectors(s, f.firstLba, static_cast<uint32_t>(f.sectorCount), buf.data());
    data.insert(data.end(), buf.begin(), buf.end());
    if (data.size() >= n.size) break;
  }
  data.resize(std::min<size_t>(data.size(), n.size));
  ZeroPastValidSize(n, 0, data.data(), data.size());
  return data;
}

}  // namespace kestrun::test

#include <gtest/gtest.h>

#include "io/RegionForPath.h"
#include "parsefilesystem/PartitionTable.h"
#include "support/Fixtures.h"

namespace kestrun::test {

// Opens a fixture image and returns its partitions (or the volume it is).
inline std::vector<PartInfo> OpenFixture(const std::string& name, SectorSource& s) {
  RegionResult r = RegionForPath(FixtureImage(name));
  EXPECT_EQ(r.error, RegionError::kNone) << r.message;
  EXPECT_TRUE(OpenSource(r.region, s));
  return ListPartitions(r.region, s);
}

// Every manifest entry is in the tree with its size, state and content. A
// deleted FAT entry without a long name may have lost its first letter to '!'.
inline void ExpectTreeMatchesManifest(SectorSource& s, PartInfo& p, const std::string& fixture) {
  auto paths = Paths(p);
  const auto manifest = Manifest(fixture);
  ASSERT_FALSE(manifest.empty());
  for (const auto& m : manifest) {
    SCOPED_TRACE(m.path);
    auto it = paths.find(m.path);
    if (it == paths.end() && m.state == "deleted") {
      std::string bang = m.path;
      bang[bang.rfind('/') + 1] = '!';
      it = paths.find(bang);
    }
    ASSERT_NE(it, paths.end());
    const FileNode* n = GetNode(p, it->second.first);
    EXPECT_EQ(n->size, m.size);
    EXPECT_EQ(it->second.second, m.state == "deleted");
    EXPECT_EQ(Sha256(Content(s, p, *n)), m.sha256);
  }
}

}  // namespace kestrun::test
