/*
 * Lists the files and folders of one partition as text or JSON, and finds a file by its listed
 * path. OpenListedPartition picks the partition by number and parses its file system into a
 * PartInfo, which has to succeed before the tree is used. Walk then flattens that tree into
 * entries with full paths, and TreeJson, FindListedPath and RunLsCommand all work from its order.
 * A path taken from the listing is therefore built the same way when it is looked up.
 */
#include "cli/LsCommand.h"

#include <algorithm>
#include <cstdio>

#include "base/StrFormat.h"
#include "app/Session.h"
#include "cli/Json.h"
#include "cli/PartInfoJson.h"
#include "io/RegionForPath.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/VolumeTree.h"
#include "results/NodeTable.h"

namespace kestrun::cli {
namespace {

// The 32 bits hold, from the top, 6 for years since 1980, 4 for the month, 5 for the day, 5 for
// the hour, 6 for minutes and 6 for seconds, so years end at 2043. For example 2967381893 has 44
// in its top bits and reads 2024-03-15 10:30:05. Zero means no time and gives an empty string.
std::string TimeText(uint32_t t) {
  if (t == 0) return {};
  return StrFormat("%04u-%02u-%02u %02u:%02u:%02u", (t >> 26) + 1980, (t >> 22) & 0xF, (t >> 17) & 0x1F,
                   (t >> 12) & 0x1F, (t >> 6) & 0x3F, t & 0x3F);
}

// The node pointer is borrowed from the PartInfo that was walked, so entries must not outlive it
// or a new parse of it. The deleted mark is also set when just a folder above the node is deleted.
struct Entry {
  std::string path;
  const FileNode* node;
  bool deleted;
};

// Children in listing order: folders first, then by name.
std::vector<uint32_t> Sorted(PartInfo& p, const std::vector<uint32_t>& ids) {
  std::vector<std::pair<const FileNode*, uint32_t>> nodes;
  nodes.reserve(ids.size());
  // Ids without a node are dropped here, so a damaged child list shortens the listing instead of
  // breaking it.
  for (uint32_t id : ids)
    if (const FileNode* n = GetNode(p, id)) nodes.push_back({n, id});
  // Equal names have no fixed order among themselves, since std::sort is not stable.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    if (a.first->IsDirectory() != b.first->IsDirectory()) return a.first->IsDirectory();
    return a.first->name < b.first->name;
  });
  std::vector<uint32_t> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.second);
  return out;
}

// Pre-order walk from the root; deleted-ness is inherited from deleted folders.
std::vector<Entry> Walk(PartInfo& p) {
  std::vector<Entry> out;
  struct Item {
    uint32_t id;
    std::string path;
    bool deleted;
  };
  // An explicit stack replaces recursion, so a very deep folder chain cannot exhaust the call
  // stack.
  std::vector<Item> stack;
  if (const FileNode* root = GetNode(p, kRootId)) {
    const auto ids = Sorted(p, root->children);
    // Pushed in reverse, since the last one pushed is taken first. With A and B sorted, B goes in
    // before A; A comes out, its children land above B, and so the whole of A is listed before B.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) stack.push_back({*it, "", false});
  }
  // One slot for each id from 0 to nodeCount; larger ids are skipped below.
  std::vector<bool> seen(p.nodeCount + 1, false);
  while (!stack.empty()) {
    // A copy, because the pushes further down may move the stack's storage.
    Item item = stack.back();
    stack.pop_back();
    const FileNode* n = GetNode(p, item.id);
    // Marking ids as seen ends loops in a damaged tree and lists a node once, under the first
    // folder that reaches it. The root is never an entry itself.
    if (!n || item.id >= seen.size() || seen[item.id] || item.id == kRootId) continue;
    seen[item.id] = true;
    // Children of the root start from an empty path, which is why listed paths begin with a slash
    // and leave out the root's name.
    const std::string path = item.path + "/" + n->name;
    const bool deleted = item.deleted || !n->InUse();
    out.push_back({path, n, deleted});
    const auto ids = Sorted(p, n->children);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) stack.push_back({*it, path, deleted});
  }
  return out;
}

}  // namespace

std::string TreeJson(PartInfo& part) {
  const auto entries = Walk(part);
  std::string o = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const FileNode& n = *e.node;
    // An unset time becomes JSON null rather than an empty string.
    auto t = [](uint32_t v) { return v ? JsonString(TimeText(v)) : std::string("null"); };
    // A name part of which was not on the disk says so.
    o += StrFormat("%s{\"path\": %s, \"name\": %s, \"size\": %llu, \"dir\": %s, \"deleted\": %s, \"created\": %s, "
                   "\"modified\": %s, \"firstLba\": %llu%s}",
                   i ? ",\n " : "", JsonString(e.path).c_str(), JsonString(n.name).c_str(),
                   static_cast<unsigned long long>(n.size), n.IsDirectory() ? "true" : "false",
                   e.deleted ? "true" : "false", t(n.created).c_str(), t(n.modified).c_str(),
                   static_cast<unsigned long long>(n.firstLba),
                   (n.flags & kNodeNameRestored) ? ", \"nameRestored\": true" : "");
  }
  return o + "]";
}

// Status 2 stands for a partition number that is malformed, zero or too high, and 1 for a source
// that cannot be opened, listed or read. On -1, part holds the parsed tree and wanted the number
// that was used.
int OpenListedPartition(AppServices& app, const Args& args, const std::string& path, RegionResult& rr,
                        SectorSource& source, PartInfo& part, uint64_t& wanted) {
  std::string err;
  // Without the option the first partition is taken.
  wanted = args.number("partition", err).value_or(1);
  if (!err.empty() || wanted == 0) {
    std::fprintf(stderr, "kestrun-cli: %s\n", err.empty() ? "--partition counts from 1" : err.c_str());
    return 2;
  }
  if (std::string why; !OpenSourcePath(path, rr, source, why)) {
    std::fprintf(stderr, "kestrun-cli: %s\n", why.c_str());
    return 1;
  }
  // Numbered as parts numbers them.
  std::vector<PartInfo> numbered;
  std::vector<LbaRun> damage;
  for (const auto& p : ListPartitions(rr.region, source, KnownPartitions(rr.region), &damage))
    if (IsNumberedPartition(p)) numbered.push_back(p);
  PrintTableDamage(damage);
  if (numbered.empty()) {
    std::fprintf(stderr, "kestrun-cli: no partition with a known file system on %s%s\n", path.c_str(),
                 damage.empty() ? "" : " (its partition table could not be read)");
    return 1;
  }
  if (wanted > numbered.size()) {
    std::fprintf(stderr, "kestrun-cli: %s has %zu partitions (kestrun-cli parts lists them)\n", path.c_str(),
                 numbered.size());
    return 2;
  }
  // Numbers start at 1 and the range was checked above. If the list holds one entry without a
  // number and then two with one, --partition 2 picks the third entry.
  part = numbered[wanted - 1];
  // Such a partition keeps its number, so the ones after it do not shift; it is refused here by
  // name instead.
  if (part.fsType == kFsNone) {
    std::fprintf(stderr, "kestrun-cli: partition %llu of %s holds %s, which is not read\n",
                 static_cast<unsigned long long>(wanted), path.c_str(), Printable(NotReadName(part)).c_str());
    return 1;
  }
  if (!HasTreeReader(part.fsType)) {
    std::fprintf(stderr, "kestrun-cli: partition %llu is %s; listing it is not supported yet\n",
                 static_cast<unsigned long long>(wanted), FsTypeName(part.fsType));
    return 1;
  }
  const bool parsed = ParseVolumeTree(source, part, TreeOptions(app, source.context().chineseCodePage));
  if (!parsed) {
    std::fprintf(stderr, "kestrun-cli: the file system of partition %llu cannot be read\n",
                 static_cast<unsigned long long>(wanted));
    return 1;
  }
  return -1;
}

// Folders never match. The out parameter is left untouched when nothing is found, so a caller has
// to look at the returned id first.
uint32_t FindListedPath(PartInfo& part, const std::string& path, bool* deleted) {
  uint32_t found = 0;
  for (const auto& e : Walk(part)) {
    if (e.path != path || e.node->IsDirectory()) continue;
    // A file in use wins over a deleted one of the same path.
    if (!found || !e.deleted) {
      found = e.node->id;
      if (deleted) *deleted = e.deleted;
      if (!e.deleted) break;
    }
  }
  return found;
}

int RunLsCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  if (args.positional().size() != 2) {
    std::fprintf(stderr, "usage: kestrun-cli ls SOURCE [--partition N] [--json]\n");
    return 2;
  }
  const std::string path = args.positional()[1];
  ReadContext ctx;
  PrepareReadContext(app, ctx);
  SectorSource source(ctx);
  RegionResult rr;
  PartInfo part;
  uint64_t wanted = 1;
  // Any status from 0 up means the reason was already printed; only -1 goes on to the listing.
  if (const int rc = OpenListedPartition(app, args, path, rr, source, part, wanted); rc >= 0) return rc;
  if (common.json) {
    std::printf("%s\n", TreeJson(part).c_str());
    return 0;
  }
  const auto entries = Walk(part);
  uint32_t files = 0, deleted = 0;
  for (const auto& e : entries) {
    const FileNode& n = *e.node;
    if (n.IsFile()) {
      ++files;
      deleted += e.deleted;
    }
    // Names come from the medium, so the path goes through Printable before it reaches a terminal.
    std::printf("%-8s %12llu  %-19s  %-19s  %12llu  %s%s\n", e.deleted ? "deleted" : "in use",
                static_cast<unsigned long long>(n.size), TimeText(n.created).c_str(), TimeText(n.modified).c_str(),
                static_cast<unsigned long long>(n.firstLba), Printable(e.path).c_str(), n.IsDirectory() ? "/" : "");
  }
  // The totals go to stderr, which keeps stdout to one line per entry.
  std::fprintf(stderr, "%u files (%u deleted) in %s, partition %llu at sector %llu\n", files, deleted, path.c_str(),
               static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(part.startLba));
  return 0;
}

}  // namespace kestrun::cli
