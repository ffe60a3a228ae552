// The content of NTFS compressed files. The data is kept in compression
// units of 16 clusters: a unit whose clusters are all allocated is stored as
// it is; a unit that ends in a hole holds LZNT1 chunks in its allocated
// clusters; a unit that is all hole is zeros.
#include "parsefilesystem/parsentfs/NtfsCompressed.h"

#include <algorithm>
#include <cstdint>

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

// A byte range [first, second) of a unit's buffer that could not be read.
using BadBytes = std::pair<size_t, size_t>;

// Reads the clusters in order into out, joining neighbours into one read.
// A failed read loses only its unreadable sectors (zeros in out), listed in
// bad in order; so are sectors past the end of the source.
void ReadClusters(SectorSource& source, const std::vector<Cluster>& clusters, uint32_t spc, uint8_t* out,
                  std::vector<BadBytes>& bad) {
  bad.clear();
  auto lose = [&](size_t from, size_t to) {
    if (!bad.empty() && bad.back().second == from)
      bad.back().second = to;
    else
      bad.emplace_back(from, to);
  };
  for (size_t i = 0; i < clusters.size();) {
    size_t j = i + 1;
    while (j < clusters.size() && clusters[j].lba == clusters[j - 1].lba + spc) ++j;
    const uint64_t first = clusters[i].lba;
    const uint32_t sectors = static_cast<uint32_t>((j - i) * spc);
    const size_t base = static_cast<size_t>(i * spc * 512ull);
    const uint32_t inside = source.Empty || first > source.LastLba
                                ? 0
                                : static_cast<uint32_t>(std::min<uint64_t>(sectors, source.LastLba - first + 1));
    std::vector<LbaRun> runs;
    if (inside) ReadSectorsMapped(source, first, inside, out + base, &runs);
    for (const LbaRun& r : runs) {
      const size_t from = base + static_cast<size_t>(r.lba - first) * 512;
      lose(from, from + static_cast<size_t>(r.count) * 512);
    }
    if (inside < sectors) {
      std::fill(out + base + inside * 512ull, out + base + sectors * 512ull, 0);
      lose(base + inside * 512ull, base + sectors * 512ull);
    }
    i = j;
  }
}

// The stored bytes of a compressed unit up to the end of its last LZNT1
// chunk that lies wholly before limit: what decodes without the unreadable part.
size_t WholeChunksBefore(const uint8_t* stored, size_t limit) {
  size_t at = 0;
  while (at + 2 <= limit) {
    const uint16_t header = static_cast<uint16_t>(stored[at] | stored[at + 1] << 8);
    const size_t next = at + 2 + (header & 0x0FFF) + 1;
    if (header == 0 || next > limit) break;
    at = next;
  }
  return at;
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
    std::vector<BadBytes> bad;  // unreadable parts of what this unit hands on
    const char* kReadError = "a read error in a compressed file";
    if (allocated == unit.size()) {
      // Stored as it is (a short last unit holds what its clusters hold):
      // only its unreadable sectors are lost.
      have = unit.size() * clusterBytes;
      ReadClusters(source, unit, spc, content.data(), bad);
    } else if (allocated == 0) {
      std::fill(content.begin(), content.end(), 0);
    } else if (std::any_of(firstHole, unit.end(), [](const Cluster& x) { return !x.hole; })) {
      damage = "a compression unit with a hole inside its data";
    } else {
      ReadClusters(source, std::vector<Cluster>(unit.begin(), firstHole), spc, stored.data(), bad);
      if (!bad.empty()) {
        // The chunks stored wholly before the first unreadable sector still
        // decode; the rest of the unit is lost.
        const size_t whole = WholeChunksBefore(stored.data(), bad.front().first);
        size_t sound = 0;
        if (whole && Lznt1DecompressUnit(ByteView(stored.data(), whole), content.data(), unitBytes)) {
          for (size_t at = 0; at < whole; at += 2 + (static_cast<size_t>(stored[at] | stored[at + 1] << 8) & 0x0FFF) + 1)
            sound += kLznt1ChunkBytes;
        }
        std::fill(content.begin() + static_cast<std::ptrdiff_t>(sound), content.end(), 0);
        bad.assign(1, {sound, unitBytes});
      } else if (!Lznt1DecompressUnit(ByteView(stored.data(), allocated * clusterBytes), content.data(), unitBytes)) {
        damage = "a compression unit that cannot be decompressed";
      }
    }
    if (damage) {
      std::fill(content.begin(), content.end(), 0);
      bad.assign(1, {0, unitBytes});
    }
    const uint64_t good = std::min<uint64_t>(want, have);
    // Sound and lost parts go to the sink in order, each lost one with its reason.
    auto hand = [&](size_t from, size_t to, const char* why) {
      from = static_cast<size_t>(std::min<uint64_t>(from, good));
      to = static_cast<size_t>(std::min<uint64_t>(to, good));
      return to <= from || sink(content.data() + from, to - from, why);
    };
    size_t at = 0;
    for (const auto& [from, to] : bad) {
      if (!hand(at, from, nullptr) || !hand(from, to, damage ? damage : kReadError)) return false;
      at = to;
    }
    if (!hand(at, good, nullptr)) return false;
    written += good;
    if (good < want) return true;  // the runs end inside this unit
  }
  return true;
}

}  // namespace kestrun
