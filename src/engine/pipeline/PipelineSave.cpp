// What the scan found so far as saved-scan records, and back. Everything is
// kept by where it starts, so a save cut at an LBA keeps exactly what the
// chunks before it gave; the chunks from the cut on are read again.
#include <algorithm>
#include <cstring>

#include "base/ByteView.h"
#include "base/Utf.h"
#include "engine/ScanJob.h"
#include "content/FileTypes.h"
#include "engine/pipeline/ScanPipeline.h"

namespace kestrun {
namespace {

constexpr uint8_t kKindText = 200;
constexpr uint8_t kKindMp4 = 203;
constexpr uint8_t kKindMts = 206;
constexpr uint8_t kListStatus = 4;
// The most values one item of a compact list holds; CompactList splits by it and ListWords refuses
// more.
constexpr uint32_t kMaxItemValues = 0xFFFFF;
// The four texts take (32 + 32 + 64 + 10) * 2 = 276 bytes; the last 4 stay zero.
constexpr size_t kMetaBytes = 280;

void Put16(uint8_t* p, uint16_t v) { PutU16(p, v); }
void Put32(uint8_t* p, uint32_t v) { PutU32(p, v); }
void Put64(uint8_t* p, uint64_t v) { PutU64(p, v); }
// The getters are given no length: p must point to as many bytes as the value has.
uint16_t Get16(const uint8_t* p) { return ByteView(p, 2).u16Unchecked(0); }
uint32_t Get32(const uint8_t* p) { return ByteView(p, 4).u32Unchecked(0); }
uint64_t Get64(const uint8_t* p) { return ByteView(p, 8).u64(0).value_or(0); }

// `at` counts bytes, maxUnits 16-bit units. No terminator is written: the buffer must be
// zero-filled, and the zeroes behind a shorter text end it for GetUtf16.
void PutUtf16(std::vector<uint8_t>& out, size_t at, size_t maxUnits, const std::string& text) {
  const std::u16string u = Utf8ToUtf16(CutToUtf16Units(text, maxUnits));
  for (size_t i = 0; i < u.size(); ++i) Put16(out.data() + at + 2 * i, static_cast<uint16_t>(u[i]));
}
std::string GetUtf16(const uint8_t* p, size_t maxUnits) {
  std::u16string u;
  // A text that fills its field has no zero behind it, so the field's length ends it.
  for (size_t i = 0; i < maxUnits; ++i) {
    const uint16_t c = Get16(p + 2 * i);
    if (!c) break;
    u.push_back(static_cast<char16_t>(c));
  }
  return Utf16ToUtf8(u);
}

// The four texts of a file's metadata in their fixed fields.
constexpr size_t kMetaUnits[4] = {32, 32, 64, 10};
std::vector<uint8_t> MetaPayload(const FileMetaBlock* m) {
  // The first byte says whether texts follow: a single 0 without metadata, otherwise 1 and
  // kMetaBytes more, 281 bytes in all.
  std::vector<uint8_t> p(m ? 1 + kMetaBytes : 1, 0);
  if (!m) return p;
  p[0] = 1;
  size_t at = 1;
  const std::string* fields[4] = {&m->field1, &m->field2, &m->field3, &m->field4};
  // The fields start at bytes 1, 65, 129 and 257. MetaFrom walks the same kMetaUnits, so a change
  // to them changes the saved format on both sides.
  for (int i = 0; i < 4; ++i) {
    PutUtf16(p, at, kMetaUnits[i], *fields[i]);
    at += kMetaUnits[i] * 2;
  }
  return p;
}
// p points behind the presence byte and must have the whole block; LoadState checks the payload's
// length before it calls this.
FileMetaBlock MetaFrom(const uint8_t* p) {
  FileMetaBlock m;
  std::string* fields[4] = {&m.field1, &m.field2, &m.field3, &m.field4};
  for (int i = 0; i < 4; ++i) {
    *fields[i] = GetUtf16(p, kMetaUnits[i]);
    p += kMetaUnits[i] * 2;
  }
  return m;
}

// A FILE record's summary: 45 bytes, its name (units at 24) and run list (bytes at 26) behind.
std::vector<uint8_t> RecordPayload(const FoundFileRecord& r) {
  // Name and run list are each capped at 0xFFFF because their counts are stored in 16 bits.
  const std::u16string name = Utf8ToUtf16(CutToUtf16Units(r.summary.name, 0xFFFF));
  const size_t runs = std::min<size_t>(r.summary.runList.size(), 0xFFFF);
  // Bytes 38 to 44 stay zero. A name of 5 units with 10 bytes of runs gives 45 + 10 + 10 = 65
  // bytes, with the run list starting at 55.
  std::vector<uint8_t> p(45 + name.size() * 2 + runs, 0);
  const FileRecordSummary& s = r.summary;
  Put32(p.data(), s.recordNumber);
  Put32(p.data() + 4, s.parentNumber);
  Put32(p.data() + 8, s.created);
  Put32(p.data() + 12, s.modified);
  Put64(p.data() + 16, s.size);
  Put16(p.data() + 24, static_cast<uint16_t>(name.size()));
  Put16(p.data() + 26, static_cast<uint16_t>(runs));
  Put64(p.data() + 28, s.allocated);
  p[36] = s.flags;
  p[37] = r.usable ? 1 : 0;
  for (size_t i = 0; i < name.size(); ++i) Put16(p.data() + 45 + 2 * i, static_cast<uint16_t>(name[i]));
  if (runs) std::memcpy(p.data() + 45 + name.size() * 2, s.runList.data(), runs);
  return p;
}
bool RecordFrom(const SectorRecord& rec, FoundFileRecord& r) {
  const std::vector<uint8_t>& p = rec.payload;
  // The counts at 24 and 26 can only be read once the fixed part is known to be there.
  if (p.size() < 45) return false;
  const size_t units = Get16(p.data() + 24), runs = Get16(p.data() + 26);
  // The length must match exactly, which keeps the name and run list reads below inside the
  // payload. Nothing is written to r before this point, so a refused record leaves it as it was.
  if (p.size() != 45 + units * 2 + runs || p[37] > 1) return false;
  r.lba = rec.lba;
  r.usable = p[37] == 1;
  FileRecordSummary& s = r.summary;
  s.recordNumber = Get32(p.data());
  s.parentNumber = Get32(p.data() + 4);
  s.created = Get32(p.data() + 8);
  s.modified = Get32(p.data() + 12);
  s.size = Get64(p.data() + 16);
  s.allocated = Get64(p.data() + 28);
  s.flags = p[36];
  std::u16string name(units, u'\0');
  for (size_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(Get16(p.data() + 45 + 2 * i));
  s.name = Utf16ToUtf8(name);
  s.runList.assign(p.begin() + static_cast<std::ptrdiff_t>(45 + units * 2), p.end());
  return true;
}

std::vector<uint8_t> DigestPayload(const FatDirDigest& d) {
  // 23 bytes are used, the rest stay zero. The digest's position is not in here; it travels as the
  // record's LBA.
  std::vector<uint8_t> p(28, 0);
  Put32(p.data(), d.sectorForm);
  Put32(p.data() + 4, d.entryTime);
  Put32(p.data() + 8, d.dotCluster);
  Put32(p.data() + 12, d.dotdotCluster);
  Put32(p.data() + 16, d.maxCluster);
  p[20] = d.shortCount;
  p[21] = d.longCount;
  p[22] = d.dirCount;
  return p;
}
FatDirDigest DigestFrom(const uint8_t* p) {
  FatDirDigest d;
  d.sectorForm = Get32(p);
  d.entryTime = Get32(p + 4);
  d.dotCluster = Get32(p + 8);
  d.dotdotCluster = Get32(p + 12);
  d.maxCluster = Get32(p + 16);
  d.shortCount = p[20];
  d.longCount = p[21];
  d.dirCount = p[22];
  return d;
}

// Words as a compact list: items of at most 0xFFFFF values, 5 bytes each behind.
std::vector<uint8_t> CompactList(const std::vector<uint32_t>& words) {
  // Rounded up: no words give no items and a list of just the 4-byte count, while 0xFFFFF + 1
  // words give two items.
  const size_t items = (words.size() + kMaxItemValues - 1) / kMaxItemValues;
  // Each item costs 9 bytes beside its values: 4 for its count and 5 behind, which stay zero.
  // Three words take 4 + 9 + 12 = 25 bytes.
  std::vector<uint8_t> p(4 + items * 9 + words.size() * 4, 0);
  Put32(p.data(), static_cast<uint32_t>(items));
  size_t at = 4;
  for (size_t i = 0; i < words.size(); i += kMaxItemValues) {
    const size_t n = std::min<size_t>(kMaxItemValues, words.size() - i);
    Put32(p.data() + at, static_cast<uint32_t>(n));
    std::memcpy(p.data() + at + 4, words.data() + i, n * 4);
    at += 4 + n * 4 + 5;
  }
  return p;
}
// The reader has checked the list's shape; the values of every item in order.
bool ListWords(const std::vector<uint8_t>& p, std::vector<uint32_t>& words) {
  words.clear();
  if (p.size() < 4) return false;
  const uint32_t items = Get32(p.data());
  size_t at = 4;
  for (uint32_t i = 0; i < items; ++i) {
    // `at` never passes the end, as each item is checked whole before it is stepped over, so this
    // subtraction cannot wrap.
    if (p.size() - at < 4) return false;
    const uint32_t n = Get32(p.data() + at);
    // Checked before the resize, so a false count can neither read past the payload nor ask for
    // more memory than the payload backs.
    if (n > kMaxItemValues || (p.size() - at - 4) < size_t{n} * 4 + 5) return false;
    const size_t from = words.size();
    words.resize(from + n);
    if (n) std::memcpy(words.data() + from, p.data() + at + 4, size_t{n} * 4);
    at += 4 + size_t{n} * 4 + 5;
  }
  // Bytes left over behind the last item refuse the list as well.
  return at == p.size();
}

}  // namespace

// Lowers the wanted cut to the first LBA that the carver still has pending, and further if the MTS
// search asks for it, so that unfinished work is read again after loading. SaveState should be
// given this value as its cut.
uint64_t ScanPipeline::SaveCut(ScanJob&, uint64_t processedUntil) {
  uint64_t cut = std::min(processedUntil, carve_.FirstPendingLba());
  // The MTS side counts in bytes. An LBA too large to multiply by 512 is passed as UINT64_MAX
  // instead of wrapping, and the answer is rounded down to a whole sector.
  if (mts_) cut = std::min(cut, mts_->SaveCut(cut >= UINT64_MAX / 512 ? UINT64_MAX : cut * 512) / 512);
  return cut;
}

// Writes sector records first, then index entries as nodes, then the video lists; LoadState reads
// them in that same order. The first write that fails ends the save with false.
bool ScanPipeline::SaveState(ScanJob& job, uint64_t cut, ScanStateWriter& out) {
  Engine& engine = job.engine();
  // For the progress display only. It also counts what lies past the cut and the index entries,
  // which do not go through put, so the number done can end below it.
  const uint64_t total = tableSectors_.size() + bootSectors_.size() + fileRecords_.size() + indexBlocks_.size() +
                         fatHits_.size() + fatTableStarts_.size() + exfatDirSectors_.size() + carve_.Tags().size() +
                         textStarts_.size() + indexEntries_.size();
  uint64_t done = 0;
  SectorRecord r;
  // Writes one record through the shared r and reports progress once every 16384 records.
  auto put = [&](uint8_t kind, uint64_t lba, uint64_t value, std::vector<uint8_t> payload, uint8_t status = 0) {
    if ((++done & 0x3FFF) == 0) {
      ScanProgress p;
      p.kind = kProgressSaveScan;
      p.totalFiles = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
      p.filesDone = static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX));
      engine.progress.Publish(p);
    }
    r.kind = kind;
    r.status = status;
    r.lba = lba;
    r.value = value;
    r.payload = std::move(payload);
    return out.Sector(r);
  };
  // Tables and boot sectors with the copy of their sector taken when they were found.
  for (size_t i = 0; i < tableSectors_.size(); ++i)
    if (tableSectors_[i] < cut && i < tableCopies_.size() &&
        !put(tableSectors_[i] == 0 ? 221 : 222, tableSectors_[i], 0,
             std::vector<uint8_t>(tableCopies_[i].bytes.begin(), tableCopies_[i].bytes.end())))
      return false;
  // Sectors and copies are parallel lists, matched by index. The kind comes from the copy, as
  // LoadState needs it to raise the right counter.
  for (size_t i = 0; i < bootSectors_.size(); ++i)
    if (bootSectors_[i] < cut && i < bootCopies_.size() &&
        !put(bootCopies_[i].kind, bootSectors_[i], 0, std::vector<uint8_t>(bootCopies_[i].bytes.begin(), bootCopies_[i].bytes.end())))
      return false;
  for (const auto& f : fileRecords_)
    if (f.lba < cut && !put(224, f.lba, 0, RecordPayload(f))) return false;
  for (const auto& b : indexBlocks_) {
    if (b.lba >= cut) continue;
    std::vector<uint8_t> owner(4);
    Put32(owner.data(), b.owner);
    if (!put(225, b.lba, 0, owner)) return false;
  }
  for (const auto& h : fatHits_)
    if (h.lba < cut && !put(229, h.lba, 0, DigestPayload(h.digest))) return false;
  for (uint64_t lba : fatTableStarts_)
    if (lba < cut && !put(228, lba, 0, {})) return false;
  // Only the position matters: the payload is 352 zeroes, and LoadState does not look at it.
  for (uint64_t lba : exfatDirSectors_)
    if (lba < cut && !put(231, lba, 0, std::vector<uint8_t>(352, 0))) return false;
  // A directory sector right before the cut: the next one continues its group.
  if (const uint64_t last = carve_.Recogniser().LastExfatLba(); last + 1 == cut)
    if (!put(231, last, 0, std::vector<uint8_t>(352, 0), 1)) return false;
  // The file type itself is the record's kind. LoadState takes every kind up to kLastTypeId for a
  // tag, so a higher type must not be written here.
  for (const FileTag& t : carve_.Tags())
    if (t.lba < cut && t.type <= kLastTypeId && !put(t.type, t.lba, t.size, MetaPayload(carve_.Metas().Get(t.meta)), t.status))
      return false;
  std::vector<uint8_t> value(8);
  for (uint64_t lba : textStarts_) {
    if (lba >= cut) continue;
    Put64(value.data(), lba);
    if (!put(kKindText, lba, lba, value)) return false;
  }
  // Status 1 sets this record apart from a text start. It is written only when the cut falls
  // exactly there, and not at the end of the medium, because LoadState refuses a record whose LBA
  // is not below deviceSectors.
  if (textWholeUntil_ && textWholeUntil_ == cut && cut < engine.read.CurrentDevice().deviceSectors) {  // the sector before the cut was text to its end
    Put64(value.data(), textWholeUntil_);
    if (!put(kKindText, textWholeUntil_, textWholeUntil_, value, 1)) return false;
  }
  // Index entries: files that folders still name. Their data is not located
  // yet; the node's first sector holds the LBA of the block they came from.
  for (size_t i = 0; i < indexEntries_.size() && i < indexEntryBlocks_.size(); ++i) {
    // An entry is kept or left out by the block it was read from, since its own data has no known
    // place.
    if (indexEntryBlocks_[i] >= cut) continue;
    const FileNode& e = indexEntries_[i];
    SavedNode n;
    n.id = e.id;
    n.parentId = e.parentId;
    n.firstLba = indexEntryBlocks_[i];
    n.size = e.size;
    n.created = e.created;
    n.modified = e.modified;
    n.typeId = e.typeId;
    n.flags = e.flags;
    n.name = e.name;
    if (!out.Node(n)) return false;
  }
  // The video searches take the cut in bytes; the same guard against wrapping as in SaveCut.
  const uint64_t cutByte = cut >= UINT64_MAX / 512 ? UINT64_MAX : cut * 512;
  std::vector<uint32_t> words;
  // A search that is switched on gets its record even when it has no words to save.
  if (mp4_) {
    mp4_->SaveState(cutByte, words);
    r = SectorRecord{kKindMp4, kListStatus, 0, 0, CompactList(words)};
    if (!out.Video(r)) return false;
  }
  if (mts_) {
    words.clear();
    mts_->SaveState(cutByte, words);
    r = SectorRecord{kKindMts, kListStatus, 0, 0, CompactList(words)};
    if (!out.Video(r)) return false;
  }
  return true;
}

// Appends to the pipeline's lists and raises its counters, so it expects a pipeline that has not
// collected anything yet. On false, whatever was restored up to then stays in place, and the
// pipeline is not fit to continue the scan.
bool ScanPipeline::LoadState(ScanJob& job, ScanStateReader& in) {
  Engine& engine = job.engine();
  const uint64_t deviceSectors = engine.read.CurrentDevice().deviceSectors;
  uint64_t n = 0;
  SectorRecord r;
  auto stopped = [&] { return job.JobState() == kJobStop; };
  while (in.NextSector(r)) {
    // The stop request is looked at only once in 16384 records, together with the progress report.
    if ((++n & 0x3FFF) == 0) {
      if (stopped()) return false;
      ScanProgress p;
      p.kind = kProgressLoadScan;
      p.totalFiles = static_cast<uint32_t>(std::min<uint64_t>(in.SectorTotal(), UINT32_MAX));
      p.filesDone = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
      engine.progress.Publish(p);
    }
    // Nothing of a save lies past the end of the medium it is loaded for.
    if (r.lba >= deviceSectors) return false;
    if (r.kind <= kLastTypeId) {
      FileTag t;
      t.type = r.kind;
      t.status = r.status;
      t.lba = r.lba;
      // The check above makes the difference at least one sector. On a medium of 1000 sectors, a
      // tag at 990 keeps at most 10 * 512 = 5120 bytes.
      t.size = std::min<uint64_t>(r.value, (deviceSectors - r.lba) * 512);
      if (r.payload.empty()) return false;
      // With a first byte of 1 but another length, the texts stay empty and nothing is read past
      // the payload.
      const FileMetaBlock meta = r.payload[0] == 1 && r.payload.size() == 1 + kMetaBytes ? MetaFrom(r.payload.data() + 1) : FileMetaBlock{};
      carve_.RestoreTag(t, r.payload[0] == 1 ? &meta : nullptr);
      continue;
    }
    switch (r.kind) {
      case kKindText:
        if (r.status == 1)
          textWholeUntil_ = r.lba;
        else
          textStarts_.push_back(r.lba);
        break;
      case 221:
      case 222: {
        tableSectors_.push_back(r.lba);
        // Added together with its LBA, because SaveState pairs the two lists by index.
        SectorCopy& copy = tableCopies_.emplace_back();
        copy.kind = r.kind;
        std::memcpy(copy.bytes.data(), r.payload.data(), 512);
        // The table at LBA 0 is restored but not counted.
        if (r.lba != 0) ++counters_.tables;
        break;
      }
      case 223:
      case 226:
      case 227:
      case 230: {
        bootSectors_.push_back(r.lba);
        SectorCopy& copy = bootCopies_.emplace_back();
        copy.kind = r.kind;
        std::memcpy(copy.bytes.data(), r.payload.data(), 512);
        ++counters_.bootSectors;
        // 223 counts as NTFS and 230 as exFAT; the two left, 226 and 227, count as FAT.
        ++(r.kind == 223 ? counters_.ntfsBoot : r.kind == 230 ? counters_.exfatBoot : counters_.fatBoot);
        break;
      }
      case 224: {
        FoundFileRecord f;
        // One malformed file record refuses the whole save.
        if (!RecordFrom(r, f)) return false;
        fileRecords_.push_back(std::move(f));
        ++counters_.fileRecords;
        break;
      }
      case 225:
        indexBlocks_.push_back({r.lba, Get32(r.payload.data())});
        ++counters_.indexRecords;
        break;
      case 228: fatTableStarts_.push_back(r.lba); break;
      case 229: {
        FatHit h;
        h.lba = r.lba;
        h.kind = 229;
        h.digest = DigestFrom(r.payload.data());
        fatHits_.push_back(h);
        ++counters_.fatDirSectors;
        break;
      }
      case 231:
        if (r.status == 1) {
          // Only tells the recogniser where the last directory sector was, so that one at the cut
          // continues its group. The sector is not added again: it has its own record with status
          // 0.
          carve_.Recogniser().SetLastExfatLba(r.lba);
          break;
        }
        exfatDirSectors_.push_back(r.lba);
        ++counters_.exfatDirSectors;
        break;
      default: break;  // kinds this version does not keep
    }
  }
  // NextSector returns false both at the end and on an error; only Failed tells them apart.
  if (in.Failed()) return false;
  SavedNode node;
  while (in.NextNode(node)) {
    FileNode e;
    e.id = node.id;
    e.parentId = node.parentId;
    e.size = node.size;
    e.created = node.created;
    e.modified = node.modified;
    e.typeId = node.typeId;
    e.flags = node.flags;
    e.name = ValidUtf8(node.name);
    // Unlike a sector record, an entry without a name or with a block past the medium is passed
    // over and does not refuse the save. Both lists must grow together, so the test comes before
    // either push.
    if (e.name.empty() || node.firstLba >= deviceSectors) continue;
    indexEntries_.push_back(std::move(e));
    indexEntryBlocks_.push_back(node.firstLba);
  }
  if (in.Failed()) return false;
  std::vector<uint32_t> words;
  while (in.NextVideo(r)) {
    // The words are replaced for each record, so a search sees only its own list.
    if (r.status != kListStatus || !ListWords(r.payload, words)) return false;
    // A video save loads into a scan of the same video kinds only.
    if (r.kind == kKindMp4 && (!mp4_ || !mp4_->LoadState(words.data(), words.size()))) return false;
    // State for a search that is not switched on refuses the load, as does state the search itself
    // rejects.
    if (r.kind == kKindMts && (!mts_ || !mts_->LoadState(words.data(), words.size()))) return false;
  }
  // Asks for a stop once more, since the node and video loops do not look for one.
  return !in.Failed() && !stopped();
}

}  // namespace kestrun
