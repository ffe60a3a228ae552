/*
 * Turns partition records and unreadable stretches of partition tables into JSON text or warnings.
 * PartListJson joins the objects that PartInfoJson builds, while PrintTableDamage and DamageJson
 * both go through SortedDamage, so the two report the same runs in the same order.
 */
#include "cli/PartInfoJson.h"

#include <algorithm>
#include <cstdio>

#include "base/StrFormat.h"
#include "cli/Json.h"

namespace kestrun::cli {

// Each field ends with a comma and a space, and videoKind, written last, closes the object without
// one. Text in extra must therefore be empty or whole fields that end the same way.
std::string PartInfoJson(const PartInfo& p, const std::string& extra) {
  // Flags pass through here as well and come out as 0 or 1, not as true or false.
  auto n = [](const char* k, unsigned long long v) { return StrFormat("\"%s\": %llu, ", k, v); };
  auto s = [](const char* k, const std::string& v) { return StrFormat("\"%s\": ", k) + JsonString(v) + ", "; };
  std::string o = "{";
  o += n("listed", p.listed) + n("startLba", p.startLba) + n("diskStartLba", p.diskStartLba) +
       n("sectorCount", p.sectorCount) + n("tableSectors", p.tableSectors) + s("title", p.title) + n("removable", p.removable) +
       n("seekPenalty", p.seekPenalty) + n("diskNumber", p.diskNumber) + n("isVolume", p.isVolume) +
       n("bootable", p.bootable) + n("entryKind", p.entryKind) + n("fsType", p.fsType) +
       n("freeSectors", p.freeSectors) + s("volumePath", p.volumePath) + s("mountPoint", p.mountPoint) +
       s("label", p.label) + s("fsName", p.fsName) + n("volumeSerial", p.volumeSerial) + n("viewKind", p.viewKind) +
       n("nodeCount", p.nodeCount) + n("fileCount", p.fileCount) + s("diskName", p.diskName) +
       s("devicePath", p.devicePath) + n("deviceSectors", p.deviceSectors) + n("sourceKind", p.sourceKind) +
       s("scopePath", p.scopePath) + n("earliestTime", p.earliestTime) + n("latestTime", p.latestTime) +
       n("rangeStart", p.rangeStart) + n("rangeEnd", p.rangeEnd) + extra;
  o += StrFormat("\"videoKind\": %u}", p.videoKind);
  return o;
}

std::string PartListJson(const std::vector<PartInfo>& list) {
  std::string o = "[";
  for (size_t i = 0; i < list.size(); ++i) o += (i ? ",\n " : "") + PartInfoJson(list[i]);
  return o + "]";
}

// Takes a copy, so the caller's list keeps its order. Sorting puts equal runs side by side, which
// unique needs: (100,8), (50,1), (100,8) becomes (50,1), (100,8). Runs that merely overlap stay
// separate.
std::vector<LbaRun> SortedDamage(std::vector<LbaRun> d) {
  std::sort(d.begin(), d.end(), [](const LbaRun& a, const LbaRun& b) { return a.lba != b.lba ? a.lba < b.lba : a.count < b.count; });
  d.erase(std::unique(d.begin(), d.end(), [](const LbaRun& a, const LbaRun& b) { return a.lba == b.lba && a.count == b.count; }),
          d.end());
  return d;
}

// The printed end is inclusive: a run at 100 with 8 sectors reads 100-107.
void PrintTableDamage(const std::vector<LbaRun>& damage) {
  for (const auto& r : SortedDamage(damage))
    std::fprintf(stderr, "kestrun-cli: sectors %llu-%llu of the partition tables could not be read: partitions there may be missing\n",
                 static_cast<unsigned long long>(r.lba), static_cast<unsigned long long>(r.lba + r.count - 1));
}

// Each pair is a start and a count, not a start and an end, as in [[50, 1], [100, 8]]. No damage
// gives an empty array.
std::string DamageJson(const std::vector<LbaRun>& damage) {
  std::string o = "[";
  for (const auto& r : SortedDamage(damage))
    o += StrFormat("%s[%llu, %llu]", o.size() > 1 ? ", " : "", static_cast<unsigned long long>(r.lba),
                   static_cast<unsigned long long>(r.count));
  return o + "]";
}

}  // namespace kestrun::cli
