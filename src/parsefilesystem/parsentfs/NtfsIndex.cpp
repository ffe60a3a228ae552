/*
 * Recovers files from NTFS folder index blocks, chiefly from entries left behind after the live
 * ones, and places them in partitions. A block needs its fixups applied before it is parsed; the
 * live entries then settle the folder's record number, and leftovers count only if they name the
 * same parent. Parsing leaves firstLba unset, so the entries must be located on the disk before
 * AddIndexFiles or BuildIndexEntryPartition turns them into nodes, as both build the file's extent
 * from it.
 */
#include "parsefilesystem/parsentfs/NtfsIndex.h"

#include <map>

#include "base/Trace.h"
#include "base/StrFormat.h"
#include "base/Utf.h"
#include "content/FileTypes.h"
#include "results/PackedTime.h"

namespace kestrun {
namespace {

// ref and parent hold the low 32 bits of the file references, without the sequence numbers in
// their top 16 bits.
struct EntryView {
  uint32_t ref = 0, parent = 0, attributes = 0;
  uint16_t length = 0, flags = 0;
  uint64_t created = 0, modified = 0, allocated = 0, real = 0;
  uint8_t nameLength = 0, ns = 0;
};

bool ReadEntry(ByteView b, size_t at, EntryView& e) {
  // 82 bytes are the fixed part of an entry; the name follows and may still run past the view, so
  // callers check its length themselves.
  if (!b.has(at, 82)) return false;
  e.ref = b.u32Unchecked(at);
  e.length = b.u16Unchecked(at + 8);
  e.flags = b.u16Unchecked(at + 12);
  e.parent = b.u32Unchecked(at + 16);
  e.created = b.u64(at + 24).value_or(0);
  e.modified = b.u64(at + 32).value_or(0);
  e.allocated = b.u64(at + 56).value_or(0);
  e.real = b.u64(at + 64).value_or(0);
  e.attributes = b.u32Unchecked(at + 72);
  e.nameLength = b.data()[at + 80];
  e.ns = b.data()[at + 81];
  return true;
}

std::string EntryName(ByteView b, size_t at, uint8_t len) {
  std::u16string u;
  // Units beyond the view become U+FFFD instead of shortening the name.
  for (size_t i = 0; i < len; ++i) u.push_back(static_cast<char16_t>(b.u16(at + 82 + 2 * i).value_or(0xFFFD)));
  return Utf16ToUtf8(u);
}

// Keeps an entry as a candidate: files whose type asks for a content check
// and that are larger than that check.
void Candidate(ByteView b, size_t at, const EntryView& e, std::vector<FileNode>& out) {
  FileNode n;
  n.id = e.ref;
  n.parentId = e.parent;
  n.name = EntryName(b, at, e.nameLength);
  n.created = PackFileTime(e.created);
  n.modified = PackFileTime(e.modified);
  n.size = e.real;
  n.flags = (e.attributes & 0x10000000) ? kKindDir : kKindFile;
  n.typeId = static_cast<uint8_t>(TypeIdFromFileName(n.name));
  uint32_t check = 0;
  if (n.IsDirectory() || !ContentCheckSize(n.typeId, check) || (n.size <= check && n.size <= 0xFFFFFFFFull)) return;
  TraceLine(StrFormat("Indx find other: %u %u   FileSize: %llu   %s\t\t ", n.parentId, n.id,
                      static_cast<unsigned long long>(n.size), n.name.c_str()));
  out.push_back(std::move(n));
}

// Sizes of an entry left in slack: nothing yet, or a real size within its
// allocation, which is the size rounded up to 8 bytes (resident) or to whole
// clusters (at most 2 MiB more).
bool PlausibleSizes(const EntryView& e) {
  if (e.real == 0 && e.allocated == 0) return true;
  if (e.allocated < e.real) return false;
  // 100 bytes in 104 pass the first test; 5,000 bytes in 8,192 pass the second, being whole
  // sectors with 3,192 bytes to spare.
  return e.allocated - e.real <= 8 || (e.allocated % 512 == 0 && e.allocated - e.real < (2u << 20));
}

}  // namespace

bool ApplyIndexFixups(uint8_t* b, size_t bytes) {
  if (bytes < 512 || bytes % 512) return false;
  const size_t at = static_cast<size_t>(b[4] | (b[5] << 8));
  const size_t count = static_cast<size_t>(b[6] | (b[7] << 8));
  // A 4,096-byte block needs 9 slots: the check number in slot 0, then the saved last two bytes of
  // each of 8 sectors. The array must end within the first sector. All tests come before the first
  // write, so a refused block is unchanged.
  if (count != bytes / 512 + 1 || at < 8 || at % 2 || at + 2 * count > 512) return false;
  for (size_t i = 1; i < count; ++i) {
    b[512 * i - 2] = b[at + 2 * i];
    b[512 * i - 1] = b[at + 2 * i + 1];
  }
  return true;
}

uint32_t ParseIndexBlock(ByteView block, std::vector<FileNode>& out) {
  if (!block.startsWith("INDX") || block.size() < kIndexBlockBytes) return 0;
  const uint32_t entryOffset = block.u32(24).value_or(~0u);
  // 106 is the 24-byte header plus the fixed 82 bytes of one entry; the 64-bit sum keeps a huge
  // offset from wrapping. An offset of 40 puts the first entry at byte 64.
  if (entryOffset + 106ull >= kIndexBlockBytes) return 0;
  const size_t end = kIndexBlockBytes;
  size_t at = 24 + entryOffset;
  if (end - at < 83) return 0;
  // Live entries: one parent, distinct references.
  uint32_t parent = 0, lastRef = 0;
  bool any = false;
  EntryView e;
  for (int guard = 0; guard < 512 && ReadEntry(block, at, e) && (e.flags == 0 || e.flags == 1); ++guard) {
    if (e.ns <= 3 && e.nameLength != 0) {
      // One contradiction rejects the whole block. Nothing has been added to out by then, so a
      // return of 0 leaves the list as it was.
      if (e.ref == 0 || e.ref == lastRef || e.parent == 0 || (parent && e.parent != parent)) return 0;
      parent = e.parent;
      lastRef = e.ref;
      any = true;
    }
    // Stops when the length is unusable or too little room remains for another entry, leaving at
    // behind this entry if its length fits, otherwise at the block's end.
    if (e.length == 0 || e.length > end - at || end - at - e.length < 83) {
      at = e.length && e.length <= end - at ? at + e.length : end;
      break;
    }
    at += e.length;
  }
  if (!any) return 0;
  // Entries after where the live walk stopped.
  for (int guard = 0; guard < 512 && ReadEntry(block, at, e) && (e.flags == 0 || e.flags == 1); ++guard) {
    // Namespace 2 is the short DOS name of a file that also has a long one, so it is stepped over
    // here.
    if (e.ns > 3 || e.ns == 2) {
      if (e.length == 0 || e.length > end - at) break;
      at += e.length;
      continue;
    }
    if (e.parent != parent || e.nameLength == 0) break;
    if (block.has(at, 82 + 2ull * e.nameLength)) Candidate(block, at, e, out);
    if (e.length == 0 || e.length > end - at) break;
    at += e.length;
  }
  // Remains of entries in the slack, on 8-byte steps.
  for (size_t pos = (at + 7) / 8 * 8; pos + 82 <= end;) {
    if (ReadEntry(block, pos, e) && e.ref != 0 && e.parent == parent && e.nameLength != 0 &&
        82 + 2ull * e.nameLength <= end - pos && e.length % 8 == 0 && e.length >= 82 + 2ull * e.nameLength &&
        (e.flags == 0 || e.flags == 1) && e.ns <= 3 && PlausibleSizes(e)) {
      Candidate(block, pos, e, out);
      pos += e.length;
    } else {
      pos += 8;
    }
  }
  return parent;
}

std::vector<uint32_t> IndexBlockReferences(ByteView block) {
  std::vector<uint32_t> refs;
  if (!block.startsWith("INDX")) return refs;
  // An unreadable offset falls back to 4,096, which starts the walk past a block of that size and
  // yields no references.
  size_t at = 24 + block.u32(24).value_or(kIndexBlockBytes);
  EntryView e;
  for (int guard = 0; guard < 512 && ReadEntry(block, at, e) && (e.flags == 0 || e.flags == 1); ++guard) {
    if (e.ns <= 3) refs.push_back(e.ref);
    if (e.length == 0 || e.length > block.size() - at) break;
    at += e.length;
  }
  return refs;
}

// Needs the partition's time range set beforehand. Duplicates are dropped, entries created outside
// the range stay in the list for another partition, and the rest are offered to AddNode; one it
// refuses leaves the list uncounted.
uint32_t AddIndexFiles(PartInfo& p, std::vector<FileNode>& entries) {
  uint32_t added = 0, removed = 0;
  std::vector<FileNode> kept;
  for (auto& e : entries) {
    const FileNode* existing = GetNode(p, e.id);
    const bool duplicate = existing && existing->parentId == e.parentId && existing->size == e.size &&
                           existing->typeId == e.typeId;
    if (duplicate) {
      ++removed;
      continue;
    }
    if (e.created < p.earliestTime || e.created > p.latestTime) {
      kept.push_back(std::move(e));
      continue;
    }
    FileNode n = e;
    // The record number may already belong to a different file in this table, so it is not reused;
    // parentId still ties the file to its folder.
    n.id = 0;
    n.flags = static_cast<uint16_t>(static_cast<uint16_t>(kKindDeletedFile) | kNodeExtentList);
    // An index entry carries no run list, so the file is described as one unbroken extent: first
    // sector, then sector count, where 1,000 bytes make 2 sectors.
    n.blob.resize(16);
    PutU64(n.blob.data(), e.firstLba);
    PutU64(n.blob.data() + 8, (e.size + 511) / 512);
    if (AddNode(p, std::move(n), false)) {
      ++added;
      ++removed;
    }
  }
  entries = std::move(kept);
  TraceLine(StrFormat("Add indx file now: %u ", added));
  TraceLine(StrFormat("Clear indx file num: %u", removed));
  return added;
}

PartInfo BuildIndexEntryPartition(std::vector<FileNode> entries, const std::string& title,
                                  const std::string& devicePath, const std::string& lostFolderName) {
  PartInfo p;
  p.title = p.label = title;
  p.fsType = kFsNtfs;
  p.fsName = "NTFS";
  p.sourceKind = kSourcePartition;
  p.devicePath = devicePath;
  AddRootAndLost(p, lostFolderName);
  // One folder per parent record, under the lost files: the records named
  // by the entries are not part of this table.
  std::map<uint32_t, uint32_t> folders;
  for (auto& e : entries) {
    auto [it, fresh] = folders.emplace(e.parentId, 0);
    if (fresh) {
      FileNode dir;
      dir.name = StrFormat("Dir%08u", e.parentId);
      dir.flags = kKindDeletedDir;
      dir.parentId = kLostId;
      // The id AddNode returns replaces the placeholder 0, and later entries with the same parent
      // record reuse it.
      it->second = AddNode(p, dir, false);
    }
    FileNode n = std::move(e);
    n.id = 0;
    n.parentId = it->second;
    n.flags = static_cast<uint16_t>(static_cast<uint16_t>(kKindDeletedFile) | kNodeExtentList);
    n.blob.resize(16);
    PutU64(n.blob.data(), n.firstLba);
    PutU64(n.blob.data() + 8, (n.size + 511) / 512);
    AddNode(p, std::move(n), false);
  }
  // Child lists are rebuilt once all nodes are in, and the recount follows them.
  RebuildChildLists(p, true);
  RecountTree(p);
  return p;
}

}  // namespace kestrun
