#include "parsefilesystem/parsefat/FatTree.h"

#include <map>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <cstring>
#include <mutex>

#include "base/ByteView.h"
#include "base/Utf.h"
#include "content/Carving.h"
#include "content/FileTypes.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/ClusterMarks.h"
#include "platform/CodePage.h"
#include "results/PackedTime.h"

namespace kestrun {
namespace {

constexpr uint32_t kDirBufferClusters = 256;
constexpr size_t kMaxDirectoryBytes = 65536 * 32;
constexpr uint8_t kDirectoryType = 229;

bool Stopped(const FatTreeContext& c) { return c.jobState && c.jobState->load() == 2; }

bool ValidDate(uint16_t d) { return d == 0 || (((d >> 5) & 0xF) >= 1 && ((d >> 5) & 0xF) <= 12 && (d & 0x1F) >= 1); }
bool ValidTime(uint16_t t) { return t == 0 || ((t >> 11) < 24 && ((t >> 5) & 0x3F) < 60 && (t & 0x1F) < 30); }

// A damaged date (month 13) gives no time rather than a made-up one.
uint32_t PackFatTime(uint16_t date, uint16_t time) {
  if (date == 0 || !ValidDate(date)) return 0;
  if (!ValidTime(time)) time = 0;
  return PackTime(1980 + (date >> 9), (date >> 5) & 0xF, date & 0x1F, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
}

uint8_t ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum >> 1) | (sum << 7)) + name11[i]);
  return sum;
}

// Where the 13 UTF-16 characters of a long-name entry sit.
constexpr int kLongNameOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

void AppendLongNameChars(const uint8_t* e, std::u16string& part) {
  for (int off : kLongNameOffsets) {
    const char16_t c = static_cast<char16_t>(e[off] | (e[off + 1] << 8));
    if (c == 0 || c == 0xFFFF) break;
    part.push_back(c);
  }
}

// A long name that may have lost its end keeps what it has and takes the
// extension of its short name, so the file still opens as its type:
// "a_long_file_n" with "_LONG_~1.BIN" becomes "a_long_file_n.bin". A short
// extension holds only the first three letters of the long one, so a name
// whose extension begins with it is whole: "draft v6.docx" with
// "!RAFTV~1.DOC" (a name of exactly 13 characters fills its entry and has
// no end mark to tell it is whole).
std::string WithShortExtension(const std::string& name, const std::string& shortName) {
  const size_t dot = shortName.rfind('.');
  if (dot == std::string::npos || dot + 1 == shortName.size()) return name;
  std::string ext = shortName.substr(dot + 1);
  const size_t nameDot = name.rfind('.');
  if (nameDot != std::string::npos && nameDot + 1 < name.size() &&
      ToLowerAscii(name.substr(nameDot + 1, ext.size())) == ToLowerAscii(ext))
    return name;
  const bool lower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (lower) ext = ToLowerAscii(ext);
  return name + "." + ext;
}

// Whether a long-name entry holds the end of its name (a NUL or the 0xFFFF
// padding after it). The physically first entry of a name holds its end.
bool HoldsNameEnd(const uint8_t* e) {
  for (int off : kLongNameOffsets) {
    const char16_t c = static_cast<char16_t>(e[off] | (e[off + 1] << 8));
    if (c == 0 || c == 0xFFFF) return true;
  }
  return false;
}

std::string ShortName(const uint8_t* e, bool chinese) {
  std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
  base = base.substr(0, base.find(' '));
  if (ext[0] == ' ') ext.clear();
  else ext = ext.substr(0, ext.find(' '));
  // Byte 12 says which half of a short name was lower case when written.
  if (e[12] & 0x08) base = ToLowerAscii(base);
  if (e[12] & 0x10) ext = ToLowerAscii(ext);
  if (base.empty()) return {};
  if (static_cast<uint8_t>(base[0]) == 0xE5) base[0] = '!';
  else if (base[0] == 0x05) base[0] = static_cast<char>(0xE5);  // a real 0xE5 lead byte
  std::string name = ext.empty() ? base : base + "." + ext;
  return platform::AnsiToUtf8(name, chinese);
}

bool ValidNameBytes(const uint8_t* p, int n, bool extension) {
  for (int i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (i == 0 && !extension && c == 0xE5) continue;
    if (c >= 0x80) {
      if (c == 0xFF && extension) return false;
      ++i;  // a double-byte character takes the next byte with it
      continue;
    }
    if (c <= 0x19 || std::strchr("\"*/:<>?\\|", c)) return false;
  }
  return extension || p[0] != ' ';
}

// With checkTimes off, a damaged date or time (month 13, hour 25) does not
// make an entry invalid: fsck.fat and a file manager still list it.
bool ValidShortEntry(const uint8_t* e, bool checkTimes = true) {
  ByteView v(e, 32);
  const uint8_t attr = e[11];
  const bool deleted = e[0] == 0xE5;
  const uint32_t size = v.u32Unchecked(28);
  const uint32_t cluster = (static_cast<uint32_t>(v.u16Unchecked(20) & 0x0FFF) << 16) | v.u16Unchecked(26);
  if (!deleted) {
    if (!(attr & 0x10) && size != 0 && cluster == 0) return false;
    if ((attr & 0x10) && size != 0) return false;
  }
  if (attr & 0x40) return false;
  if (!ValidNameBytes(e + 8, 3, true) || !ValidNameBytes(e, 8, false)) return false;
  if (checkTimes && (!ValidDate(v.u16Unchecked(16)) || !ValidDate(v.u16Unchecked(18)) || !ValidDate(v.u16Unchecked(24))))
    return false;
  if (checkTimes && (!ValidTime(v.u16Unchecked(14)) || !ValidTime(v.u16Unchecked(22)))) return false;
  bool allSame = e[11] == e[0] && e[13] == e[0];
  for (int i = 1; i < 16 && allSame; ++i) allSame = e[i] == e[0];
  return !allSame;
}

}  // namespace

FatLayout FatLayoutOf(const PartInfo& p) {
  FatLayout l;
  const FatGeometry g = ReadFatGeometry(p.bootSector.data());
  l.start = p.startLba;
  l.reserved = g.reservedSectors;
  l.fatCount = g.fatCount;
  l.sectorsPerFat = g.sectorsPerFat;
  l.rootEntries = g.rootEntries;
  l.clusterSectors = g.sectorsPerCluster;
  l.totalSectors = g.totalSectors;
  l.fat32 = g.fat32 || p.fsType == kFsFat32Rebuilt;
  if (p.fsType == kFsFat32Rebuilt) l.totalSectors = p.sectorCount;  // beyond the 32-bit field
  l.rootCluster = g.rootCluster;
  l.dataStart = l.start + l.reserved + static_cast<uint64_t>(l.fatCount) * l.sectorsPerFat + (static_cast<uint64_t>(l.rootEntries) * 32 + 511) / 512;
  const uint64_t end = l.totalSectors + l.start;
  l.clusters = l.clusterSectors && end > l.dataStart ? (end - l.dataStart) / l.clusterSectors : 0;
  return l;
}

uint32_t FatFirstCluster(const PartInfo& p, const FileNode& n) {
  if (n.flags & kNodeExtentList) {
    // Its extents were written out: the first one starts at the first cluster.
    const FatLayout l = FatLayoutOf(p);
    if (l.clusterSectors == 0 || n.firstLba < l.dataStart) return 0;
    return static_cast<uint32_t>((n.firstLba - l.dataStart) / l.clusterSectors + 2);
  }
  return n.blob.size() >= 4 ? ByteView(n.blob.data(), n.blob.size()).u32Unchecked(0) : 0;
}

bool ReadFat(SectorSource& source, PartInfo& p, std::set<uint64_t>& visited) {
  const FatLayout l = FatLayoutOf(p);
  uint64_t sectors = l.sectorsPerFat;
  if (sectors > 262144) sectors = std::min<uint64_t>({sectors, l.clusters / 8 + 1, 262144});
  // Never more than the device holds after the table's start.
  const uint64_t tableStart = l.start + l.reserved;
  if (tableStart > source.LastLba) return false;
  sectors = std::min<uint64_t>(sectors, source.LastLba - tableStart + 1);
  if (sectors == 0) return false;
  auto fat = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(sectors) * 512);
  auto readCopy = [&](uint64_t first) {
    for (uint64_t done = 0; done < sectors;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sectors - done, 16384));
      if (!ReadSectorsToEnd(source, first + done, n, fat->data() + done * 512)) return false;
      done += n;
    }
    if (l.fat32) RepairUsbFatBuffer(fat->data(), fat->size());
    return true;
  };
  const uint64_t first = l.start + l.reserved, second = first + l.sectorsPerFat;
  auto tableOk = [&] {
    if (!l.fat32) return true;
    ByteView v(fat->data(), fat->size());
    if ((v.u32(0).value_or(0) & 0x0FFFFFFF) != 0x0FFFFFF8 || (v.u32(4).value_or(0) & 0x0FFFFFF8) != 0x0FFFFFF8) return false;
    std::set<uint32_t> seen;
    for (uint32_t i = 2; i < 128; ++i) {
      const uint32_t e = v.u32(i * 4).value_or(0);
      if (e == 0 || (e >= 0x0FFFFFF0 && e <= 0x0FFFFFFF)) continue;
      if (e < 2 || e > 0x0FFFFFEF || !seen.insert(e).second) return false;
    }
    return true;
  };
  bool ok = readCopy(first) && tableOk();
  if (!ok && l.fatCount == 2) ok = readCopy(second) && tableOk();
  if (!ok) {  // sector by sector, from either copy
    for (uint64_t s = 0; s < sectors; ++s)
      if (!ReadSectorsToEnd(source, first + s, 1, fat->data() + s * 512)) ReadSectorsToEnd(source, second + s, 1, fat->data() + s * 512);
  }
  visited.insert(first);
  if (l.fatCount == 2) visited.insert(second);
  p.fatTable = fat;
  return true;
}

namespace {

// How far the bytes hold valid directory entries: the offset of the first
// entry that fails the test, or `length` when none does.
size_t ValidEntriesUpTo(const uint8_t* b, size_t length, bool checkTimes) {
  size_t at = 0;
  while (at + 32 <= length) {
    const uint8_t* e = b + at;
    if (e[0] == 0) {
      for (size_t i = at; i < length; ++i)
        if (b[i]) return at;
      return length;
    }
    const uint8_t attr = e[11];
    if (attr == 0x08 || attr == 0x28) {
      for (int i = 0; i < 11; ++i)
        if (e[i] == 0) return at;
      if (!ValidNameBytes(e, 8, false) || !ValidNameBytes(e + 8, 3, true)) return at;
      at += 32;
      continue;
    }
    if (attr == 0x0F) {
      const size_t runStart = at;
      const uint8_t sum = e[13];
      const bool deleted = e[0] == 0xE5;
      // Sequence numbers run to 20 (a 255-character name): five bits.
      int expected = deleted ? -1 : (e[0] & 0x1F);
      bool orphaned = false;
      while (at + 32 <= length && b[at + 11] == 0x0F) {
        const uint8_t* part = b + at;
        if (part[26] != 0 || part[27] != 0) return runStart;  // a long-name entry has no cluster
        if (part[13] != sum || (deleted ? part[0] != 0xE5 : ((part[0] & 0x1F) != expected || expected < 1)))
          orphaned = true;
        if (!deleted) --expected;
        at += 32;
      }
      if (at + 32 > length) return length;  // the run goes on in the next sector
      // A run left without its short entry (or broken) is passed over; what
      // follows it is judged on its own.
      if (orphaned || (!deleted && expected != 0) || b[at] == 0) continue;
      if (!ValidShortEntry(b + at, checkTimes)) return runStart;
      at += 32;
      continue;
    }
    if (!ValidShortEntry(e, checkTimes)) return at;
    at += 32;
  }
  return length;
}

// A folder a disk check made for the chains it found ("FOUND.000" ...).
bool IsFoundFolderEntry(const uint8_t* e) {
  if (std::memcmp(e, "FOUND   ", 8) != 0 || !(e[11] & 0x10) || e[11] == 0x0F) return false;
  for (int i = 8; i < 11; ++i)
    if (e[i] < '0' || e[i] > '9') return false;
  return ValidShortEntry(e);
}

// A deleted short name loses its first letter to the deletion mark. Where
// the folder's other names of the same form (the same letters after the
// first, any digits where it has digits, the same extension) all begin with
// one letter, and at least two of them do, that letter is taken: a camera's
// DSC_2242.JPG among DSC_2240.JPG and DSC_2241.JPG. Names whose first letter
// is known: entries in use, and deleted entries whose long name gives the
// letter and whose checksum confirms it.
struct ShortNameSeen {
  std::array<uint8_t, 32> entry{};  // the letter filled in where it is known
  bool letterKnown = false;
  uint32_t node = 0;
};

std::string ShortNameForm(const uint8_t* name11) {
  std::string form(reinterpret_cast<const char*>(name11 + 1), 10);
  for (char& c : form)
    if (c >= '0' && c <= '9') c = '#';
  return form;
}

// The short name's first letter as the long name gives it (upper case, the
// leading blanks and dots skipped), when the checksum the long-name entries
// carry agrees; 0 when it cannot be told.
uint8_t LetterFromLongName(const std::u16string& longName, const uint8_t* entry, uint8_t longSum) {
  size_t lead = 0;
  while (lead < longName.size() && (longName[lead] == u' ' || longName[lead] == u'.')) ++lead;
  if (lead == longName.size() || longName[lead] >= 0x80) return 0;
  char16_t c = longName[lead];
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  uint8_t name11[11];
  std::memcpy(name11, entry, 11);
  name11[0] = static_cast<uint8_t>(c);
  return ShortNameChecksum(name11) == longSum ? name11[0] : 0;
}

void RestoreLostFirstLetters(PartInfo& p, const std::vector<ShortNameSeen>& seen, bool chinese) {
  std::map<std::string, std::pair<uint8_t, uint32_t>> letters;  // form -> (letter, count); UINT32_MAX: they disagree
  for (const auto& s : seen) {
    if (!s.letterKnown) continue;
    auto it = letters.try_emplace(ShortNameForm(s.entry.data()), s.entry[0], 0).first;
    if (it->second.first != s.entry[0]) it->second.second = UINT32_MAX;
    else if (it->second.second != UINT32_MAX) ++it->second.second;
  }
  for (const auto& s : seen) {
    if (s.letterKnown) continue;
    const auto it = letters.find(ShortNameForm(s.entry.data()));
    if (it == letters.end() || it->second.second < 2 || it->second.second == UINT32_MAX) continue;
    const uint8_t letter = it->second.first;
    if (letter <= ' ' || letter == 0xE5 || letter == 0x05 || letter >= 0x80) continue;
    std::array<uint8_t, 32> entry = s.entry;
    entry[0] = letter;
    const std::string name = ShortName(entry.data(), chinese);
    FileNode* n = GetNode(p, s.node);
    if (!n || name.empty()) continue;
    n->name = name;
    n->flags = static_cast<uint16_t>(n->flags | kNodeNameRestored);
  }
}

}  // namespace

bool IsFatDirectorySector(const uint8_t* b, size_t length) { return ValidEntriesUpTo(b, length, true) == length; }

void ParseDirectoryEntries(PartInfo& p, const uint8_t* buf, size_t length, uint32_t parent, bool link, bool chinese) {
  const FatLayout l = FatLayoutOf(p);
  // Seams are noted for folders read by clusters (not a FAT16 root).
  FatNameSeams* seams = (l.fat32 || parent != kRootId) ? p.fatNameSeams.get() : nullptr;
  const size_t clusterBytes = static_cast<size_t>(l.clusterSectors) * 512;
  std::vector<ShortNameSeen> seen;
  size_t at = 0;
  while (at + 32 <= length && buf[at] != 0) {
    const uint8_t* e = buf + at;
    FatNameSeams::Head head;
    bool headPending = false;
    std::u16string longName;
    bool haveLong = false;
    bool longMayBeCut = false;
    uint8_t longSum = 0;
    const bool clusterStart = clusterBytes && at % clusterBytes == 0;
    if (e[11] == 0x0F && e[0] == 0xE5) {
      // A deleted long name: the run, then a deleted short entry.
      size_t run = 0;
      while (at + 32 * (run + 1) <= length && buf[at + 32 * run + 11] == 0x0F && buf[at + 32 * run] == 0xE5) ++run;
      if (at + 32 * run + 32 > length || buf[at + 32 * run] != 0xE5) {
        // A run that reaches the end of a cluster: a name continued in the
        // folder's next cluster, wherever that lies.
        if (seams && run && clusterBytes && (at + 32 * run) % clusterBytes == 0) {
          FatNameSeams::Tail t;
          t.sum = e[13];
          for (size_t i = std::min<size_t>(run, 19); i-- > 0;) AppendLongNameChars(buf + at + 32 * i, t.end);
          t.folder = parent;
          seams->tails.push_back(std::move(t));
        }
        return;
      }
      for (size_t i = std::min<size_t>(run, 19); i-- > 0;) AppendLongNameChars(buf + at + 32 * i, longName);
      haveLong = true;
      longSum = e[13];
      // Deleted entries lose their sequence numbers, so a run that starts a
      // directory cluster may be the tail of a name begun in the cluster
      // before (a folder that grew while files were written to it).
      longMayBeCut = !HoldsNameEnd(e);
      if (seams && clusterStart && longMayBeCut) {
        head.sum = e[13];
        head.start = longName;
        headPending = true;
      }
      at += 32 * run;
    } else if (e[11] == 0x0F) {
      // A run that is cut, out of order or without its short entry is not
      // used; its entries are passed over one by one below and the walk goes
      // on: one odd entry never hides the rest of the folder.
      const uint8_t sum = e[13];
      const int count = e[0] & 0x1F;
      bool usable = (e[0] & 0x40) && count >= 1 && count <= 20 && at + 32 * (static_cast<size_t>(count) + 1) <= length;
      std::vector<std::u16string> parts;
      for (int i = 0; usable && i < count; ++i) {
        const uint8_t* entry = buf + at + 32 * i;
        if (entry[11] != 0x0F || (entry[0] & 0x1F) != count - i || entry[13] != sum) {
          usable = false;
          break;
        }
        std::u16string part;
        AppendLongNameChars(entry, part);
        parts.push_back(part);
      }
      if (usable) {
        const uint8_t* s = buf + at + 32 * count;
        usable = !(s[0] == 0 || s[0] == 0xE5 || (s[11] & 0x08) || ShortNameChecksum(s) != sum);
      }
      if (usable) {
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) longName += *it;
        haveLong = true;
        at += 32 * count;
      }
    }
    e = buf + at;
    at += 32;
    if (e[11] & 0x08 && e[11] != 0x0F) continue;  // the volume label
    if (e[11] == 0x0F) continue;
    if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue;
    // A deleted short entry alone at a cluster start: its whole long name may
    // end the cluster before.
    if (seams && !haveLong && e[0] == 0xE5 && clusterStart) {
      head.sum = 0;
      headPending = true;
    }
    std::string name = haveLong && !longName.empty() ? Utf16ToUtf8(longName) : ShortName(e, chinese);
    if (name.empty()) continue;
    if (haveLong && longMayBeCut) name = WithShortExtension(name, ShortName(e, chinese));
    ByteView v(e, 32);
    uint32_t cluster = (static_cast<uint32_t>(v.u16Unchecked(20)) << 16) | v.u16Unchecked(26);
    cluster &= l.fat32 ? 0x0FFFFFFF : 0xFFFF;
    // A deleted entry that kept its high half: the system that deleted it
    // keeps them, so the folder's other deleted entries are whole too.
    if (l.fat32 && e[0] == 0xE5 && cluster >= 65536 && p.fatNameSeams) p.fatNameSeams->highHalfKept.insert(parent);
    FileNode n;
    n.parentId = parent;
    n.name = std::move(name);
    n.size = v.u32Unchecked(28);
    n.created = PackFatTime(v.u16Unchecked(16), v.u16Unchecked(14));
    n.modified = PackFatTime(v.u16Unchecked(24), v.u16Unchecked(22));
    const bool dir = (e[11] & 0x10) != 0;
    const bool deleted = e[0] == 0xE5;
    n.flags = static_cast<uint16_t>((dir ? kNodeDirectory : 0) | (deleted ? 0 : kNodeInUse));
    if (dir) n.size = 0;
    n.blob.resize(4);
    PutU32(n.blob.data(), cluster);
    n.firstLba = cluster >= 2 ? l.ClusterLba(cluster) : 0;
    const uint32_t id = AddNode(p, std::move(n), link);
    if (dir && id)
      if (FileNode* added = GetNode(p, id)) added->typeId = kDirectoryType;
    if (headPending && id) {
      std::memcpy(head.shortName, e, 11);
      head.node = id;
      seams->heads.push_back(std::move(head));
    }
    if (id) {
      ShortNameSeen s;
      std::memcpy(s.entry.data(), e, 32);
      s.node = id;
      if (!deleted) {
        s.letterKnown = true;
        if (s.entry[0] == 0x05) s.entry[0] = 0xE5;
      } else if (haveLong && !longName.empty()) {
        s.entry[0] = LetterFromLongName(longName, e, longSum);
        s.letterKnown = s.entry[0] != 0;
        if (!s.letterKnown) continue;  // neither a known letter nor a name to restore
      }
      seen.push_back(s);
    }
  }
  RestoreLostFirstLetters(p, seen, chinese);
}

uint32_t JoinCutLongNames(PartInfo& p) {
  FatNameSeams* seams = p.fatNameSeams.get();
  if (!seams || (seams->heads.empty() && seams->continuations.empty())) return 0;
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  // The short name's extension is the long name's, upper case, cut to three.
  auto extensionMatches = [&](const std::u16string& name, const uint8_t* shortName) {
    const size_t dot = name.rfind(u'.');
    std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1, 3);
    for (int i = 0; i < 3; ++i) {
      const char16_t want = i < static_cast<int>(ext.size()) ? upper(ext[static_cast<size_t>(i)]) : u' ';
      if (want != shortName[8 + i] && !(want > 0x7F && shortName[8 + i] != ' ')) return false;
    }
    return true;
  };
  // The candidates of each head: tails whose checksum, short-name initial
  // and extension agree with the joined name.
  std::vector<std::vector<size_t>> candidates(seams->heads.size());
  for (size_t hi = 0; hi < seams->heads.size(); ++hi) {
    const auto& h = seams->heads[hi];
    const FileNode* node = GetNode(p, h.node);
    if (!node) continue;
    for (size_t ti = 0; ti < seams->tails.size(); ++ti) {
      const auto& t = seams->tails[ti];
      if (t.used || t.end.empty() || t.folder == node->parentId) continue;
      const std::u16string name = h.start + t.end;
      // Checksum of the short name with its first letter (lost to the
      // deletion mark) taken from the long name.
      uint8_t shortName[11];
      std::memcpy(shortName, h.shortName, 11);
      size_t lead = 0;
      while (lead < name.size() && (name[lead] == u' ' || name[lead] == u'.')) ++lead;
      const char16_t first = lead < name.size() ? upper(name[lead]) : u'_';
      shortName[0] = first < 0x80 ? static_cast<uint8_t>(first) : '_';
      if (ShortNameChecksum(shortName) != t.sum || (!h.start.empty() && h.sum != t.sum)) continue;
      if (extensionMatches(name, h.shortName)) candidates[hi].push_back(ti);
    }
  }
  std::map<uint32_t, uint32_t> moves;  // found-directory folder -> the folder it continues
  uint32_t joined = 0;
  std::vector<bool> done(seams->heads.size(), false);
  auto join = [&](size_t hi, size_t ti) {
    auto& h = seams->heads[hi];
    auto& t = seams->tails[ti];
    FileNode* node = GetNode(p, h.node);
    t.used = true;
    done[hi] = true;
    node->name = Utf16ToUtf8(h.start + t.end);
    node->flags = static_cast<uint16_t>(node->flags & ~kNodeNameRestored);
    ++joined;
    // The head's cluster was parsed into a found-directory folder: it is the
    // tail folder's next cluster.
    const FileNode* folder = GetNode(p, node->parentId);
    if (folder && (folder->parentId == kRootId || folder->parentId == kLostId) && folder->name.size() == 11 &&
        folder->name.compare(0, 3, "Dir") == 0)
      moves.emplace(node->parentId, t.folder);
  };
  auto open = [&](size_t hi) {
    std::vector<size_t> left;
    for (size_t ti : candidates[hi])
      if (!seams->tails[ti].used) left.push_back(ti);
    return left;
  };
  // Sure pairs first; each settles a tail and may leave another head sure.
  for (bool more = true; more;) {
    more = false;
    for (size_t hi = 0; hi < seams->heads.size(); ++hi)
      if (!done[hi])
        if (auto left = open(hi); left.size() == 1) {
          join(hi, left[0]);
          more = true;
        }
  }
  // Checksums collide in one of 256 cases. What is left goes to the nearest
  // folder cluster before the head's: a folder grows into clusters that were
  // free after its last one.
  auto lbaOf = [&](uint32_t id) {
    const FileNode* n = GetNode(p, id);
    return n ? n->firstLba : 0;
  };
  for (size_t hi = 0; hi < seams->heads.size(); ++hi) {
    if (done[hi]) continue;
    const FileNode* node = GetNode(p, seams->heads[hi].node);
    if (!node) continue;
    const uint64_t at = lbaOf(node->parentId);
    size_t best = SIZE_MAX;
    for (size_t ti : open(hi)) {
      const uint64_t t = lbaOf(seams->tails[ti].folder);
      if (t < at && (best == SIZE_MAX || t > lbaOf(seams->tails[best].folder))) best = ti;
    }
    if (best != SIZE_MAX) join(hi, best);
  }
  // Continuations without a cut name: by the beginnings of their file names.
  {
    auto isFound = [&](uint32_t id) {
      const FileNode* f = GetNode(p, id);
      return f && f->IsDirectory() && (f->parentId == kRootId || f->parentId == kLostId) && f->name.size() == 11 &&
             f->name.compare(0, 3, "Dir") == 0;
    };
    std::vector<std::vector<uint32_t>> children(p.nodeCount);
    for (uint32_t id = kRootId + 1; id < p.nodeCount; ++id)
      if (const FileNode* n = GetNode(p, id); n && n->IsFile() && n->parentId < p.nodeCount) children[n->parentId].push_back(id);
    auto common = [](const std::string& a, const std::string& b) {
      size_t k = 0;
      while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
      return k;
    };
    // The folders a continuation may belong to: deleted folders with files.
    std::vector<uint32_t> deletedFolders;
    for (uint32_t f = kRootId + 1; f < p.nodeCount; ++f)
      if (const FileNode* fn = GetNode(p, f); fn && fn->IsDirectory() && !fn->InUse() && !children[f].empty())
        deletedFolders.push_back(f);
    for (uint32_t d : seams->continuations) {
      if (moves.count(d) || !isFound(d) || children[d].empty()) continue;
      const FileNode* dn = GetNode(p, d);
      const std::string& sample = GetNode(p, children[d].front())->name;
      uint32_t best = 0;
      size_t bestLen = 0, second = 0;
      for (uint32_t f : deletedFolders) {
        const FileNode* fn = GetNode(p, f);
        // Deleted folders of the tree (or continuations already placed) before this cluster.
        if (!fn || f == d || fn->firstLba >= dn->firstLba) continue;
        if (isFound(f) && !moves.count(f)) continue;
        // A few names tell a folder's naming; comparing them all would cost
        // folders x files on a large volume.
        size_t len = 0;
        for (size_t k = 0; k < children[f].size() && k < 32; ++k)
          len = std::max(len, common(sample, GetNode(p, children[f][k])->name));
        uint32_t target = f;
        for (int hops = 0; hops < 64 && moves.count(target); ++hops) target = moves[target];
        if (len > bestLen) {
          if (target != best) second = bestLen;
          bestLen = len;
          best = target;
        } else if (target != best && len > second) {
          second = len;
        }
      }
      if (best && bestLen >= 6 && bestLen > second + 2) moves.emplace(d, best);
    }
  }
  // Each merged folder's entries go to the folder it continues (following
  // folders that were themselves merged); child lists follow the parent ids
  // when the caller rebuilds them.
  std::map<uint32_t, uint32_t> finalTarget;
  for (const auto& [from, to] : moves) {
    uint32_t target = to;
    for (int hops = 0; hops < 64; ++hops) {
      auto it = moves.find(target);
      if (it == moves.end() || it->second == from) break;
      target = it->second;
    }
    if (target != from && GetNode(p, target)) finalTarget[from] = target;
  }
  if (!finalTarget.empty()) {
    for (uint32_t id = 1; id < p.nodeCount; ++id)
      if (FileNode* n = GetNode(p, id, true))
        if (auto it = finalTarget.find(n->parentId); it != finalTarget.end() && !finalTarget.count(id)) {
          if (FileNode* dst = GetNode(p, it->second)) dst->children.push_back(id);
          n->parentId = it->second;
        }
    for (const auto& [from, target] : finalTarget) {
      if (const FileNode* src = GetNode(p, from))
        if (FileNode* parent = GetNode(p, src->parentId)) std::erase(parent->children, from);
      ClearNode(p, from);
    }
  }
  // Heads left may meet their tails in clusters parsed later.
  std::vector<FatNameSeams::Head> left;
  for (size_t hi = 0; hi < seams->heads.size(); ++hi)
    if (!done[hi]) left.push_back(seams->heads[hi]);
  seams->heads.swap(left);
  RecountTree(p);
  return joined;
}

namespace {

bool StartsWithDotEntries(const uint8_t* b) {
  return std::memcmp(b, ".   ", 4) == 0 && std::memcmp(b + 32, "..  ", 4) == 0;
}

bool HoldsEndOfDirectory(const uint8_t* b, size_t length) {
  for (size_t at = 0; at + 32 <= length; at += 32)
    if (b[at] == 0) return true;
  return false;
}

// Reads a folder's clusters along its chain. `live`: the folder is the root
// or a folder in use, so its first cluster is known to be a folder: one
// damaged entry (a month 13) cuts the folder there instead of hiding it, and
// a cluster the FAT marks free (a FAT damaged after the folder was written)
// is followed, as fsck.fat does, by the next cluster for as long as the
// folder was full and the next cluster holds valid entries.
size_t ReadDirectoryClusters(SectorSource& source, const PartInfo& p, const FatLayout& l, uint64_t k,
                             std::vector<uint8_t>& buf, std::set<uint64_t>& visited, const FatTreeContext& ctx,
                             bool live) {
  const std::vector<uint8_t>* fat = p.fatTable.get();
  const size_t clusterBytes = static_cast<size_t>(l.clusterSectors) * 512;
  const size_t width = l.fat32 ? 4 : 2;
  size_t clusters = 0;
  bool guessed = false;  // k follows the last cluster on the disk, not in the FAT
  buf.clear();
  while (l.ValidCluster(k) && k != (l.fat32 ? 0x0FFFFFF8u : 0xFFF8u)) {
    const uint64_t s = l.ClusterLba(k);
    // FAT allows 65,536 entries (2 MiB) a folder; small clusters must not cut
    // it short. A cluster not read now stays free for a later walk.
    if ((clusters >= kDirBufferClusters && clusters * clusterBytes >= kMaxDirectoryBytes) || Stopped(ctx)) break;
    if (!visited.insert(s).second) break;
    buf.resize((clusters + 1) * clusterBytes);
    uint8_t* dst = buf.data() + clusters * clusterBytes;
    ReadSkipUsbWrapper(source, s, l.clusterSectors, dst);  // only sectors that cannot be read are zeros
    if (guessed && (StartsWithDotEntries(dst) || !IsFatDirectorySector(dst, 512))) {
      visited.erase(s);  // not this folder's: free for another walk
      break;
    }
    bool cut = false;
    if (clusters == 0 && !IsFatDirectorySector(dst, 512)) {
      // A disk check's FOUND.nnn folder in the first entries of cluster 2
      // (the usual FAT32 root) marks a root even when another entry is odd.
      const bool foundRoot = k == 2 && (IsFoundFolderEntry(dst) || IsFoundFolderEntry(dst + 32));
      size_t valid = live || foundRoot ? ValidEntriesUpTo(dst, clusterBytes, false) : 0;
      // A few damaged entries among sound ones (a bit flipped in ".." or in
      // one name) are passed over, shown as nothing; more than that and the
      // rest of the cluster is not to be trusted.
      for (int skipped = 0; live && valid < clusterBytes && skipped < 4; ++skipped) {
        uint8_t* bad = dst + valid;
        const size_t after = valid + 32;
        if (bad[0] == 0 || after >= clusterBytes) break;
        bad[11] = 0x08;  // read past like a volume label
        valid = after + ValidEntriesUpTo(dst + after, clusterBytes - after, false);
      }
      if (valid == 0) {
        buf.clear();
        return 0;
      }
      if (valid < clusterBytes) {
        std::memset(dst + valid, 0, clusterBytes - valid);  // the rest is not to be trusted
        cut = true;
      }
    }
    ++clusters;
    if (cut) break;
    uint64_t next = 0;
    const bool haveEntry = fat && (k + 1) * width <= fat->size();
    if (haveEntry) {
      ByteView fv(fat->data(), fat->size());
      next = l.fat32 ? fv.u32Unchecked(k * 4) : fv.u16Unchecked(k * 2);
    }
    const bool entryFree = haveEntry ? (l.fat32 ? (next & 0x0FFFFFFF) == 0 : next == 0) : !fat;
    guessed = false;
    if (live && entryFree) {
      // Only a full cluster can go on; the next one must be free as well.
      if (HoldsEndOfDirectory(dst, clusterBytes)) break;
      const uint64_t after = k + 1;
      const bool afterFree = !fat || (after + 1) * width > fat->size() ||
                             (l.fat32 ? (ByteView(fat->data(), fat->size()).u32Unchecked(after * 4) & 0x0FFFFFFF) == 0
                                      : ByteView(fat->data(), fat->size()).u16Unchecked(after * 2) == 0);
      if (!afterFree) break;
      next = after;
      guessed = true;
    } else if (!haveEntry) {
      break;
    }
    k = next;
  }
  buf.resize(clusters * clusterBytes);
  return clusters;
}

void RegisterFatResolvers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t t : {kFsFat16, kFsFat32, kFsFat32Rebuilt})
      RegisterFragResolver(t, [](const PartInfo& p, const FileNode& n, SectorSource*, std::vector<FileFrag>& out) {
        return FatFileFrags(p, n, out);
      });
  });
}

}  // namespace

// Clusters of other files a deleted file's walk may cross beyond its own count.
constexpr uint64_t kMostSkippedClusters = 1024;

bool FatFilePlacement(const PartInfo& p, const FileNode& n, std::vector<FileFrag>& out, uint64_t& guessedFrom,
                      ClusterMarks* marks) {
  guessedFrom = ~0ull;
  const FatLayout l = FatLayoutOf(p);
  if (l.clusterSectors == 0) return false;
  if (n.IsDirectory() && !n.InUse()) {
    out.push_back({0, 0, n.firstLba, (n.size + 511) / 512});
    return true;
  }
  const uint64_t neededSectors = (n.size + 511) / 512;
  uint64_t k = FatFirstCluster(p, n), covered = 0;
  const std::vector<uint8_t>* fat = p.fatTable.get();
  const size_t width = l.fat32 ? 4 : 2;
  auto entryOf = [&](uint64_t cluster) -> std::optional<uint64_t> {
    if (!fat || (cluster + 1) * width > fat->size()) return std::nullopt;
    ByteView fv(fat->data(), fat->size());
    return l.fat32 ? (fv.u32Unchecked(cluster * 4) & 0x0FFFFFFF) : fv.u16Unchecked(cluster * 2);
  };
  auto guessAt = [&](uint64_t sectors) { guessedFrom = std::min(guessedFrom, sectors * 512); };
  // Clusters taken from the chain: a chain that comes back to one of them
  // loops, and the file ends there (as fsck.fat cuts it); the rest of its
  // size is unknown, so it is not written as whole.
  ClusterMarks ownMarks;
  ClusterMarks& taken = marks ? *marks : ownMarks;
  const uint64_t fatEntries = fat ? fat->size() / width : 0;
  taken.Begin(fatEntries);
  // Past the chain's end, or a deleted file (its chain was cleared): the
  // following clusters. Without a FAT nothing tells them apart, so they are
  // taken as they come; with one, a cluster another file owns is not this
  // file's: a deleted file skips it (and from there its place is a guess),
  // a file in use ends before it.
  bool consecutive = !n.InUse() || !fat;
  // A walk over the following clusters only moves on, so only the chain is
  // remembered; and a deleted file skips at most about as many clusters of
  // others as it has of its own: past that it is no longer near its start,
  // and on a full volume the walk would cross it all for every file.
  const uint64_t neededClusters = (neededSectors + l.clusterSectors - 1) / l.clusterSectors;
  uint64_t skipped = 0;
  for (uint64_t steps = 0; l.ValidCluster(k) && covered < neededSectors && steps <= l.clusters; ++steps) {
    if (consecutive ? taken.Marked(k) : !taken.Mark(k)) break;
    if (consecutive && k >= fatEntries) {
      // Past the table (a volume larger than the FAT read, or claiming to
      // be): nothing tells these clusters apart, so the rest of the walk is
      // one run, taken at once rather than a cluster at a time.
      if (fat && n.InUse()) guessAt(covered);
      const uint64_t run = std::min({(neededSectors - covered + l.clusterSectors - 1) / l.clusterSectors,
                                     l.clusters + 2 - k, l.clusters + 1 - steps});
      const uint64_t lba = l.ClusterLba(k);
      if (!out.empty() && out.back().firstLba + out.back().sectorCount == lba)
        out.back().sectorCount += run * l.clusterSectors;
      else
        out.push_back({0, 0, lba, run * l.clusterSectors});
      break;
    }
    if (consecutive && fat) {
      if (entryOf(k).value_or(0) != 0) {
        if (n.InUse()) break;
        if (out.empty()) {
          guessAt(0);  // the recorded start is another file's now: read, but not trusted
        } else {
          guessAt(covered);
          if (++skipped > neededClusters + kMostSkippedClusters) break;
          ++k;
          continue;
        }
      } else if (n.InUse()) {
        guessAt(covered);  // a free cluster after a chain that ended too soon
      }
    }
    const uint64_t lba = l.ClusterLba(k);
    if (!out.empty() && out.back().firstLba + out.back().sectorCount == lba)
      out.back().sectorCount += l.clusterSectors;
    else
      out.push_back({0, 0, lba, l.clusterSectors});
    covered += l.clusterSectors;
    if (!consecutive) {
      const uint64_t next = entryOf(k).value_or(0);
      // End and bad marks are no clusters, even on a volume claiming that many.
      if (next != 0 && next <= l.clusters + 1 && next < (l.fat32 ? 0x0FFFFFF7u : 0xFFF7u)) {
        k = next;
        continue;
      }
      // A file in use whose chain ends (or is cleared) before its size: it
      // goes on over free clusters, and what lies there is a guess.
      consecutive = true;
    }
    ++k;
  }
  return !out.empty();
}

bool FatFileFrags(const PartInfo& p, const FileNode& n, std::vector<FileFrag>& out) {
  uint64_t guessedFrom = 0;
  return FatFilePlacement(p, n, out, guessedFrom);
}

void MarkGuessedFatPlacements(PartInfo& p) {
  const FatLayout l = FatLayoutOf(p);
  if (l.clusterSectors == 0) return;
  const FatNameSeams* seams = p.fatNameSeams.get();
  ClusterMarks marks;
  for (uint32_t id = kRootId + 1; id < p.nodeCount; ++id) {
    FileNode* n = GetNode(p, id);
    if (!n || !n->IsFile() || n->size == 0 || (n->flags & kNodeExtentList)) continue;
    std::vector<FileFrag> frags;
    uint64_t guessedFrom = ~0ull;
    if (!FatFilePlacement(p, *n, frags, guessedFrom, &marks) || frags.empty()) continue;
    // A file moved away from the cluster its entry records is where its
    // neighbours or its type say: none of its bytes is certain.
    if (seams && seams->moved.count(id)) guessedFrom = 0;
    if (guessedFrom >= n->size) continue;
    SetExtentList(*n, frags, guessedFrom);
  }
}

namespace {

bool FatEntryFree(const PartInfo& p, uint64_t k) {
  const std::vector<uint8_t>* fat = p.fatTable.get();
  if (!fat || (k + 1) * 4 > fat->size()) return false;
  return (ByteView(fat->data(), fat->size()).u32Unchecked(k * 4) & 0x0FFFFFFF) == 0;
}

uint64_t FatEntries(const PartInfo& p) { return p.fatTable ? p.fatTable->size() / 4 : 0; }

// Kinds that count as the same when matching content to a file's type.
bool KindMatches(uint32_t kind, uint32_t type) {
  if (kind == type) return true;
  auto in = [](uint32_t v, std::initializer_list<uint32_t> set) { return std::find(set.begin(), set.end(), v) != set.end(); };
  if (in(kind, {36, 87, 90}) && in(type, {36, 87, 90})) return true;
  if (in(kind, {37, 38, 89}) && type == 61) return true;
  if (in(kind, {49, 50, 52, 92, 98, 101, 102, 104}) && type == 51) return true;
  return false;
}

// Clusters proposed by the node's neighbours: their high half with its low half.
std::vector<uint64_t> NeighbourProposals(const PartInfo& p, uint32_t id, const FileNode& n, uint32_t recorded) {
  std::vector<std::pair<uint64_t, uint64_t>> byDistance;  // (time distance, cluster)
  const uint64_t entries = FatEntries(p);
  for (uint32_t i = 0; i < 500; ++i) {
    for (int sign : {1, -1}) {
      if (i == 0 && sign < 0) continue;
      const int64_t other = static_cast<int64_t>(id) + sign * static_cast<int64_t>(i);
      if (other <= 5 || other >= static_cast<int64_t>(p.nodeCount) || other == id) continue;
      const FileNode* o = GetNode(p, static_cast<uint32_t>(other));
      if (!o || (o->flags & kNodeRemoved)) continue;
      const uint32_t oc = FatFirstCluster(p, *o);
      if (!o->InUse() && oc < 65536) continue;
      const uint64_t k = (static_cast<uint64_t>(oc >> 16) << 16) + recorded;
      if (k < 2 || k >= entries || !FatEntryFree(p, k)) continue;
      const uint64_t dist = o->created > n.created ? o->created - n.created : n.created - o->created;
      auto it = std::find_if(byDistance.begin(), byDistance.end(), [&](const auto& e) { return e.second == k; });
      if (it == byDistance.end()) byDistance.emplace_back(dist, k);
      else it->first = std::min(it->first, dist);
    }
    if (byDistance.size() > 4 || (i > 100 && byDistance.size() >= 2)) break;
  }
  std::stable_sort(byDistance.begin(), byDistance.end());
  std::vector<uint64_t> out;
  for (const auto& e : byDistance) out.push_back(e.second);
  return out;
}

}  // namespace

namespace {

// Types whose last sector is filled exactly as far as their size says.
bool ExactFillType(uint32_t type) {
  return type == 40 || (type >= 43 && type <= 46) || type == 49 || type == 79 || type == 161 ||
         (type >= 165 && type <= 171);
}

// 16-bit words up to the last non-zero one (256 counted as 255); 0 when empty.
uint8_t SectorFill(const uint8_t* s) {
  for (int w = 255; w >= 0; --w)
    if (s[2 * w] || s[2 * w + 1]) return static_cast<uint8_t>(std::min(w + 1, 255));
  return 0;
}

// The fill a file's last sector should have: its bytes in that sector.
uint8_t ExpectedFill(uint64_t size) {
  const uint64_t tail = size % 512;
  return tail == 0 ? 255 : static_cast<uint8_t>(std::min<uint64_t>((tail + 1) / 2, 255));
}

}  // namespace

void RelocateDeletedFiles(SectorSource& source, PartInfo& p, uint32_t firstId, uint32_t endId, bool files,
                          const FatTreeContext& ctx) {
  const FatLayout l = FatLayoutOf(p);
  if (!ctx.relocateDeleted || !l.fat32 || endId < 6 || !p.fatTable || l.clusterSectors == 0) return;
  if (!p.fatNameSeams) p.fatNameSeams = std::make_shared<FatNameSeams>();
  FatNameSeams& seams = *p.fatNameSeams;
  const uint64_t entries = FatEntries(p);
  // Without a classifier from the scan, the sectors are recognised here: a
  // deleted file is placed by its content wherever it can be, never by its
  // neighbours alone.
  SignatureRecogniser ownRecogniser;
  auto classify = [&](const uint8_t* sector, uint64_t lba) {
    return ctx.classifySector ? ctx.classifySector(sector) : ownRecogniser.Recognise(sector, lba);
  };
  std::vector<uint8_t> sector(512);
  auto readFirst = [&](uint64_t k) { return ReadSectorsToEnd(source, l.ClusterLba(k), 1, sector.data()); };
  auto blank = [&] { return std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; }); };
  // The fill of the last sector a file of `size` bytes would have from cluster k.
  auto lastSectorFill = [&](uint64_t k, uint64_t size) -> std::optional<uint8_t> {
    if (size == 0) return std::nullopt;
    const uint64_t lba = l.ClusterLba(k) + (size + 511) / 512 - 1;
    if (lba > source.LastLba || !ReadSectorsToEnd(source, lba, 1, sector.data())) return std::nullopt;
    return SectorFill(sector.data());
  };
  auto exactFill = [&](uint64_t k, uint64_t size) {
    const auto f = lastSectorFill(k, size);
    return f && *f == ExpectedFill(size);
  };
  auto fullerThanExpected = [&](uint64_t k, uint64_t size) {
    const auto f = lastSectorFill(k, size);
    return f && *f > ExpectedFill(size);
  };
  // A place a file may lie at: free in the FAT, its first sector not blank
  // and its last sector filled exactly as far as the size says.
  auto holdsFile = [&](uint64_t k, uint64_t size) {
    return k >= 2 && k < entries && l.ValidCluster(k) && FatEntryFree(p, k) && readFirst(k) && !blank() &&
           exactFill(k, size);
  };
  // A folder's first cluster: its "." entry names the cluster itself, high half included.
  auto folderAt = [&](uint64_t k) {
    if (k < 2 || k >= entries || !l.ValidCluster(k) || !readFirst(k) || !StartsWithDotEntries(sector.data())) return false;
    ByteView v(sector.data(), sector.size());
    return ((static_cast<uint32_t>(v.u16Unchecked(20)) << 16 | v.u16Unchecked(26)) & 0x0FFFFFFF) == k;
  };
  for (uint32_t id = std::max(firstId, kRootId); id < endId && id < p.nodeCount; ++id) {
    if (Stopped(ctx)) return;
    FileNode* n = GetNode(p, id);
    if (!n || (n->flags & (kNodeRemoved | kNodeExtentList)) || n->InUse()) continue;
    const uint32_t recorded = FatFirstCluster(p, *n);
    if (recorded >= 65536) continue;
    if (n->IsDirectory() && recorded == 0 && n->name.size() == 11 && n->name.compare(0, 3, "Dir") == 0) continue;
    if (n->IsFile() && !files) continue;
    // Each node once: the walk's pass over a folder's new nodes and the
    // final pass must not read its candidates twice.
    if (!seams.relocationTreated.insert(id).second) continue;
    // Where the deleting system kept the high halves, an entry's cluster is whole as it stands.
    if (seams.highHalfKept.count(n->parentId)) continue;
    const uint32_t type = n->typeId == 63 ? 61 : n->typeId;
    const uint64_t size = n->size;
    const bool typed = type >= 36 && type <= 232;
    // The entry's own place wins when what lies there fits the file: a
    // folder whose "." names it, a file whose place passes the tests above,
    // a typed file whose place starts with its type.
    bool stays = false;
    if (n->IsDirectory()) {
      stays = folderAt(recorded);
    } else if (recorded >= 2 && recorded < entries && l.ValidCluster(recorded) && FatEntryFree(p, recorded)) {
      stays = holdsFile(recorded, size) ||
              (typed && readFirst(recorded) && !blank() && KindMatches(classify(sector.data(), l.ClusterLba(recorded)), type));
    }
    std::optional<uint64_t> chosen;
    bool matchFailed = !typed;
    if (!stays && !matchFailed) {
      std::vector<uint64_t> candidates;
      for (uint64_t h = 0; h <= ((p.sectorCount / l.clusterSectors) >> 16); ++h) {
        const uint64_t k = (h << 16) + recorded;
        if (k >= entries) break;
        if (k < 2 || !l.ValidCluster(k) || !FatEntryFree(p, k)) continue;
        const uint64_t lba = l.ClusterLba(k);
        if (!ReadSectorsToEnd(source, lba, 1, sector.data())) continue;
        uint32_t kind = 234;
        if (StartsWithDotEntries(sector.data())) kind = 229;
        else kind = classify(sector.data(), lba);
        if (KindMatches(kind, type)) candidates.push_back(k);
      }
      if (n->IsDirectory()) {
        if (candidates.empty()) {
          PutU32(n->blob.data(), 0);
          matchFailed = true;
        } else {
          chosen = candidates.front();
          // Among several, the one whose "." names it, else the one whose
          // ".." names the parent's cluster.
          const FileNode* parent = GetNode(p, n->parentId);
          const uint32_t parentCluster = parent && n->parentId != kRootId ? FatFirstCluster(p, *parent) : 0;
          bool named = false;
          for (uint64_t k : candidates)
            if (candidates.size() >= 2 && folderAt(k)) {
              chosen = k;
              named = true;
              break;
            }
          for (uint64_t k : candidates) {
            if (named || candidates.size() < 2) break;
            if (!ReadSectorsToEnd(source, l.ClusterLba(k), 1, sector.data())) continue;
            ByteView v(sector.data(), sector.size());
            const uint32_t dotdot = (static_cast<uint32_t>(v.u16Unchecked(52)) << 16) | v.u16Unchecked(58);
            if ((dotdot & 0x0FFFFFFF) == parentCluster) {
              chosen = k;
              break;
            }
          }
        }
      } else {
        std::optional<uint64_t> exact;
        if (ExactFillType(type))
          for (uint64_t k : candidates)
            if (exactFill(k, size)) {
              exact = k;
              break;
            }
        if (exact) {
          chosen = exact;
        } else {
          std::erase_if(candidates, [&](uint64_t k) { return fullerThanExpected(k, size); });
          if (candidates.empty()) {
            matchFailed = true;
          } else {
            const auto proposals = NeighbourProposals(p, id, *n, recorded);
            for (uint64_t prop : proposals)
              if (std::find(candidates.begin(), candidates.end(), prop) != candidates.end()) {
                chosen = prop;
                break;
              }
            if (!chosen && !proposals.empty()) {
              const uint64_t target = proposals.front();
              chosen = *std::min_element(candidates.begin(), candidates.end(), [&](uint64_t a, uint64_t b) {
                const uint64_t da = a > target ? a - target : target - a, db = b > target ? b - target : target - b;
                return da < db;
              });
            }
            if (!chosen) chosen = candidates.front();
          }
        }
      }
    }
    if (!stays && matchFailed && n->IsFile()) {
      // The neighbours' guess is taken only where it holds the file by the
      // same tests as its own place; otherwise the entry's cluster stays.
      for (uint64_t prop : NeighbourProposals(p, id, *n, recorded))
        if (prop != recorded && holdsFile(prop, size)) {
          chosen = prop;
          break;
        }
      // Where no neighbour tells and the entry's own place cannot be the
      // file's, the one place with the same low half that passes the test.
      const bool ownTaken = recorded < 2 || recorded >= entries || !FatEntryFree(p, recorded);
      if (!chosen && ownTaken) {
        std::optional<uint64_t> only;
        bool several = false;
        for (uint64_t h = 1; h <= ((p.sectorCount / l.clusterSectors) >> 16) && !several; ++h) {
          const uint64_t k = (h << 16) + recorded;
          if (k >= entries) break;
          if (!holdsFile(k, size)) continue;
          several = only.has_value();
          only = k;
        }
        if (only && !several) chosen = only;
      }
    }
    n = GetNode(p, id);
    if (chosen && *chosen != FatFirstCluster(p, *n) && n->blob.size() >= 4) {
      PutU32(n->blob.data(), static_cast<uint32_t>(*chosen));
      seams.moved.insert(id);
    }
    // Every reader takes the place from here (firstLba for the list and the
    // preview, the chain for the copy): they must agree.
    const uint32_t k = FatFirstCluster(p, *n);
    n->firstLba = k >= 2 ? l.ClusterLba(k) : 0;
  }
}

std::vector<uint64_t> ChunksWithFreeFatClusters(const PartInfo& p, uint64_t scanFirst, uint64_t scanLast) {
  std::vector<uint64_t> out;
  const FatLayout l = FatLayoutOf(p);
  const std::vector<uint8_t>* fat = p.fatTable.get();
  if (!fat || l.clusterSectors == 0) return out;
  const size_t width = l.fat32 ? 4 : 2;
  ByteView fv(fat->data(), fat->size());
  const uint64_t dataEnd = l.dataStart + l.clusters * l.clusterSectors;
  for (uint64_t lba = scanFirst; lba <= scanLast; lba += 16384) {
    const uint64_t end = lba + 16384;
    if (end <= l.dataStart || lba >= dataEnd) continue;
    const uint64_t from = lba <= l.dataStart ? 2 : 2 + (lba - l.dataStart) / l.clusterSectors;
    const uint64_t to = std::min<uint64_t>(2 + (std::min(end, dataEnd) - 1 - l.dataStart) / l.clusterSectors, l.clusters + 1);
    bool free = false;
    for (uint64_t k = from; k <= to && !free; ++k) {
      if ((k + 1) * width > fat->size()) {
        free = true;  // beyond what was read: it may be free
        break;
      }
      const uint32_t e = l.fat32 ? (fv.u32Unchecked(k * 4) & 0x0FFFFFFF) : fv.u16Unchecked(k * 2);
      free = e == 0;
    }
    if (free) out.push_back(lba);
  }
  return out;
}

bool WalkFatDirectories(SectorSource& source, PartInfo& p, std::vector<std::pair<uint64_t, uint32_t>> starts,
                        std::set<uint64_t>& visited, const FatTreeContext& ctx) {
  RegisterFatResolvers();
  const FatLayout l = FatLayoutOf(p);
  if (l.clusterSectors == 0) return false;
  // Depth first through every folder, in use or deleted; cluster 0 is the root.
  struct Dir {
    uint64_t cluster;
    uint32_t id;
  };
  // Folders in use are walked before deleted ones: a deleted folder's first
  // cluster may since belong to a live folder, whose files must not turn up
  // under the deleted one (marked deleted) while the live folder looks empty.
  std::vector<Dir> stack, deleted;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) stack.push_back({it->first, it->second});
  std::vector<uint8_t> buf;
  while (!stack.empty() || !deleted.empty()) {
    if (Stopped(ctx)) return false;
    std::vector<Dir>& from = stack.empty() ? deleted : stack;
    const Dir d = from.back();
    from.pop_back();
    if (d.cluster == 0 && !l.fat32) {
      const uint64_t first = l.start + l.reserved + static_cast<uint64_t>(l.fatCount) * l.sectorsPerFat;
      const uint32_t sectors = static_cast<uint32_t>((static_cast<uint64_t>(l.rootEntries) * 32 + 511) / 512);
      if (!visited.insert(first).second || sectors == 0) continue;
      buf.assign(static_cast<size_t>(sectors) * 512, 0);
      ReadSectorsToEnd(source, first, sectors, buf.data());
    } else {
      const uint64_t k = d.cluster == 0 ? l.rootCluster : d.cluster;
      const FileNode* folder = GetNode(p, d.id);
      const bool live = d.id == kRootId || (folder && folder->InUse());
      if (ReadDirectoryClusters(source, p, l, k, buf, visited, ctx, live) == 0) continue;
    }
    const uint32_t before = p.nodeCount;
    ParseDirectoryEntries(p, buf.data(), buf.size(), d.id, false, ctx.chineseCodePage);
    RelocateDeletedFiles(source, p, std::max(before, kRootId + 1), p.nodeCount, false, ctx);
    for (uint32_t id = std::max(before, kRootId + 1); id < p.nodeCount; ++id) {
      const FileNode* n = GetNode(p, id);
      if (n && n->IsDirectory() && FatFirstCluster(p, *n) >= 2)
        (n->InUse() ? stack : deleted).push_back({FatFirstCluster(p, *n), id});
    }
  }
  return true;
}

bool ParseFatPartition(SectorSource& source, PartInfo& p, const FatTreeContext& ctx) {
  RegisterFatResolvers();
  const FatLayout l = FatLayoutOf(p);
  if (l.clusterSectors == 0) return false;
  std::set<uint64_t> ownVisited;
  std::set<uint64_t>& visited = ctx.visited ? *ctx.visited : ownVisited;
  if (p.fsType != kFsFat32Rebuilt) ReadFat(source, p, visited);  // a rebuilt volume brings its own
  if (Stopped(ctx)) return false;
  if (!p.fatNameSeams) p.fatNameSeams = std::make_shared<FatNameSeams>();
  AddRootAndLost(p, ctx.lostFolderName);
  if (!WalkFatDirectories(source, p, {{0, kRootId}}, visited, ctx)) return false;
  RelocateDeletedFiles(source, p, kRootId, p.nodeCount, true, ctx);
  MarkGuessedFatPlacements(p);
  ComputeTimeAndRange(p);
  if (l.fat32) p.rangeEnd = p.startLba + p.sectorCount;
  RebuildChildLists(p, true);
  return true;
}

}  // namespace kestrun
