// The content of NTFS compressed files. The data is kept in compression
// units of 16 clusters: a unit whose clusters are all allocated is stored as
// it is; a unit that ends in a hole holds LZNT1 chunks in its allocated
// clusters; a unit that is all hole is zeros.
#include "parsefilesystem/parsentfs/NtfsCompressed.h"

#include <algorithm>

#include "parsefilesystem/parsentfs/Lznt1.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"

namespace kestrun {
namespace {

struct Cluster {
  uint64_t lba = 0;
  bool hole = false;
};

// Walks the file's extents a cluster at a time.
class ClusterCursor {
 public:
  ClusterCursor(const std::vector<FileFrag>& frags, uint32_t spc) : frags_(frags), spc_(spc) {}
  bool Next(Cluster& c) {
    while (at_ < frags_.size() && done_ >= frags_[at_].sectorCount / spc_) {
      ++at_;
      done_ = 0;
    }
    if (at_ >= frags_.size()) return false;
    const FileFrag& f = frags_[at_];
    c.hole = f.firstLba >= kNowhereLba;
    c.lba = c.hole ? 0 : f.firstLba + done_ * spc_;
    ++done_;
    return true;
  }

 private:
  const std::vector<FileFrag>& frags_;
  uint32_t spc_;
  size_t at_ = 0;
  uint64_t done_ = 0;
};

// Reads the clusters in order into out, joining neighbours into one read.
bool ReadClusters(SectorSource& source, const std::vector<Cluster>& clusters, uint32_t spc, uint8_t* out) {
  for (size_t i = 0; i < clusters.size();) {
    size_t j = i + 1;
    while (j < clusters.size() && clusters[j].lba == clusters[j - 1].lba + spc) ++j;
    const uint32_t sectors = static_cast<uint32_t>((j - i) * spc);
    if (!ReadSectors(source, clusters[i].lba, sectors, out + i * spc * 512ull)) return false;
    i = j;
  }
  return true;
}

}  // namespace

bool ReadNtfsCompressed(SectorSource& source, const PartInfo& p, const FileNode& n, const std::vector<FileFrag>& frags,
                        const DecodedSink& sink) {
  const uint32_t clusterBytes = NtfsClusterBytes(p.bootSector.data());
  const uint32_t spc = clusterBytes / 512;
  // NTFS compresses only on volumes with clusters of 4 KiB or less.
  if (spc == 0 || clusterBytes > 4096) return false;
  const size_t unitBytes = static_cast<size_t>(kCompressionUnitClusters) * clusterBytes;
  std::vector<uint8_t> stored(unitBytes), content(unitBytes);
  ClusterCursor cursor(frags, spc);
  std::vector<Cluster> unit;
  for (uint64_t written = 0; written < n.size;) {
    unit.clear();
    Cluster c;
    while (unit.size() < kCompressionUnitClusters && cursor.Next(c)) unit.push_back(c);
    if (unit.empty()) return true;  // the runs end early: the rest is not known
    const auto firstHole = std::find_if(unit.begin(), unit.end(), [](const Cluster& x) { return x.hole; });
    const size_t allocated = static_cast<size_t>(firstHole - unit.begin());
    const uint64_t want = std::min<uint64_t>(n.size - written, unitBytes);
    const char* damage = nullptr;
    size_t have = unitBytes;
    if (allocated == unit.size()) {
      // Stored as it is (a short last unit holds what its clusters hold).
      have = unit.size() * clusterBytes;
      if (!ReadClusters(source, unit, spc, content.data())) damage = "a read error in a compressed file";
    } else if (allocated == 0) {
      std::fill(content.begin(), content.end(), 0);
    } else if (std::any_of(firstHole, unit.end(), [](const Cluster& x) { return !x.hole; })) {
      damage = "a compression unit with a hole inside its data";
    } else if (!ReadClusters(source, std::vector<Cluster>(unit.begin(), firstHole), spc, stored.data())) {
      damage = "a read error in a compressed file";
    } else if (!Lznt1DecompressUnit(ByteView(stored.data(), allocated * clusterBytes), content.data(), unitBytes)) {
      damage = "a compression unit that cannot be decompressed";
    }
    if (damage) std::fill(content.begin(), content.end(), 0);
    const uint64_t good = std::min<uint64_t>(want, have);
    if (!sink(content.data(), static_cast<size_t>(good), damage)) return false;
    written += good;
    if (good < want) return true;  // the runs end inside this unit
  }
  return true;
}

}  // namespace kestrun
