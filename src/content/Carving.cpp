#include "content/Carving.h"

#include <algorithm>
#include <cstring>

#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

// Trims white space and cuts to `chars` code points (UTF-8).
std::string TrimCut(const std::string& s, size_t chars) {
  size_t b = 0, e = s.size();
  while (b < e && (static_cast<unsigned char>(s[b]) <= 32)) ++b;
  while (e > b && (static_cast<unsigned char>(s[e - 1]) <= 32)) --e;
  size_t at = b, n = 0;
  while (at < e && n < chars) {
    ++at;
    while (at < e && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    ++n;
  }
  return s.substr(b, at - b);
}

struct ValidatorEntry {
  uint32_t type;
  Validator run;
};

const ValidatorEntry kValidators[] = {
    {kTypeDoc, ValidateOle},          {kTypeDocx, ValidateZip},
    {kTypeXlsx, ValidateZip},         {kTypeZip, ValidateZip},
    {kTypePptx, ValidateZip},         {kTypeCdr, ValidateZip},
    {kTypeChm, ValidateChm},          {kTypeHlp, ValidateHlp},
    {kTypeJpg, ValidateJpeg},         {kTypeBmp, ValidateBmp},
    {kTypeTif, ValidateTiff},         {kTypeMp3, ValidateMp3},
    {kTypeRar, ValidateRar},          {kTypeFlv, ValidateFlv},
    {kTypeRmvb, ValidateRealMedia},   {kTypeMov, ValidateQuickTime},
    {kType3gp, ValidateQuickTime},    {kTypeM4a, ValidateQuickTime},
    {kTypeAmr, ValidateQuickTime},    {kTypeM4v, ValidateQuickTime},
    {kTypeMp4, ValidateQuickTime},    {kTypeQuickTimeUnlisted, ValidateQuickTime},
    {kTypeQuickTimeUnlistedHigh, ValidateQuickTime},
    {kTypeDwg, ValidateDwg},          {kTypeMpg, ValidateMpegPs},
    {kTypeMkv, ValidateMatroska},     {kTypeWmv, ValidateAsf},
    {kTypeEps, ValidateEps},          {kTypeRiff, ValidateRiff},
    // Beyond the measured types above: formats whose end their structure
    // shows, so they are not cut at the next hit or stretched to it.
    {kTypePng, ValidatePng},          {kTypeGif, ValidateGif},
    {kTypePdf, ValidatePdf},          {kType7z, Validate7z},
    {kTypeOgg, ValidateOgg},          {kTypeMid, ValidateMidi},
    {kTypeMht, ValidateText},         {kTypeHtml, ValidateText},
    {kTypeRtf, ValidateText},         {kTypeCab, ValidateCab},
    {kTypeXml, ValidateText},         {kTypeMts, ValidateMpegTs},
    {kTypeM2t, ValidateMpegTs},
};

Validator FindValidator(uint32_t type) {
  for (const auto& v : kValidators)
    if (v.type == type) return v.run;
  return nullptr;
}

// The types whose validators decide on their own: a hit they fail is no
// file. The validators added for other types only find an end that would
// otherwise be the next hit; where they cannot, the hit keeps that rule.
bool MeasuredOnly(uint32_t t) {
  switch (t) {
    case kTypeDoc: case kTypeDocx: case kTypeXlsx: case kTypeZip: case kTypePptx: case kTypeCdr:
    case kTypeChm: case kTypeHlp: case kTypeJpg: case kTypeBmp: case kTypeTif: case kTypeMp3:
    case kTypeRar: case kTypeFlv: case kTypeRmvb: case kTypeMov: case kType3gp: case kTypeM4a:
    case kTypeAmr: case kTypeM4v: case kTypeMp4: case kTypeQuickTimeUnlisted: case kTypeQuickTimeUnlistedHigh:
    case kTypeDwg: case kTypeMpg: case kTypeMkv: case kTypeWmv: case kTypeEps: case kTypeRiff:
      return true;
    default:
      return false;
  }
}

// A failed hit of a type that is not measured-only becomes an unmeasured one.
void FallBack(CarveContext& c, uint32_t type) {
  if (c.status != kCarveFailed || MeasuredOnly(type)) return;
  c.status = kCarveNoValidator;
  c.size = 0;
}

bool ZipFamily(uint32_t t) {
  return t == kTypeDocx || t == kTypeXlsx || t == kTypeZip || t == kTypePptx || t == kTypeCdr;
}

}  // namespace

bool MakeFileMetaBlock(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                       FileMetaBlock& out) {
  out.field1 = TrimCut(a, 32);
  out.field2 = TrimCut(b, 32);
  out.field3 = TrimCut(c, 64);
  out.field4 = TrimCut(TrimCut(d, 12), 10);
  if (out.field1.empty() && out.field2.empty() && out.field3.empty() && out.field4.empty()) return false;
  if (out.field1.empty()) out.field1 = out.field2;
  return true;
}

namespace {

// The bytes [begin, end) of the window, which must hold them.
ByteView WindowBytes(const CarveWindow& w, uint64_t begin, uint64_t end) {
  const uint64_t wBegin = w.firstLba * 512;
  const uint64_t split = wBegin + w.length;
  if (end <= split) return ByteView(w.data + (begin - wBegin), static_cast<size_t>(end - begin));
  if (begin >= split) return ByteView(w.data2 + (begin - split), static_cast<size_t>(end - begin));
  if (!w.scratch) return {};
  w.scratch->resize(static_cast<size_t>(end - begin));
  std::memcpy(w.scratch->data(), w.data + (begin - wBegin), static_cast<size_t>(split - begin));
  std::memcpy(w.scratch->data() + (split - begin), w.data2, static_cast<size_t>(end - split));
  return ByteView(w.scratch->data(), w.scratch->size());
}

}  // namespace

uint32_t CarveRead(CarveContext& c, const CarveWindow& w, uint64_t at, uint64_t len, ByteView& out) {
  c.readLength = static_cast<uint32_t>(std::min<uint64_t>(len, UINT32_MAX));
  if (len == 0 || len > kCarveReadLimit) return kCarveFailed;
  if (c.startLba >= w.endLba || at >= (w.endLba - c.startLba) * 512) return kCarveFailed;
  const uint64_t begin = c.startLba * 512 + at;
  const uint64_t end = std::min(begin + len, w.endLba * 512);
  const uint64_t wBegin = w.firstLba * 512;
  const uint64_t wEnd = wBegin + w.Length();
  if (begin < wBegin) return kCarveFailed;  // those bytes are gone
  if (begin / 512 > w.firstLba + w.Length() / 512 + kCarveFarSectors) return kCarveFailed;
  if (end <= wEnd) {
    out = WindowBytes(w, begin, end);
    return out.size() == end - begin ? kCarveRead : kCarveFailed;
  }
  c.pendingFirst = begin / 512;
  c.pendingLast = (end - 1) / 512;
  return kCarveMore;
}

uint32_t CarveReadSome(CarveContext& c, const CarveWindow& w, uint64_t at, uint64_t maxLen, ByteView& out) {
  const uint64_t begin = c.startLba * 512 + at;
  const uint64_t wBegin = w.firstLba * 512;
  const uint64_t split = wBegin + w.length;
  const uint64_t wEnd = wBegin + w.Length();
  if (begin >= wBegin && begin < wEnd) {
    // Within one piece: no copy.
    const uint64_t pieceEnd = begin < split ? split : wEnd;
    const uint64_t end = std::min({begin + maxLen, pieceEnd, w.endLba * 512});
    if (end <= begin) return kCarveFailed;
    out = WindowBytes(w, begin, end);
    return kCarveRead;
  }
  return CarveRead(c, w, at, 1, out);
}


uint32_t ValidateHit(CarveContext& c, const CarveWindow& w) {
  const uint32_t type = c.type;
  const Validator v = FindValidator(type);
  c.status = v ? v(c, w) : kCarveNoValidator;
  FallBack(c, type);
  return c.status;
}

// ---- session ----

void CarveSession::Begin(uint64_t endLba) {
  recogniser_.Reset();
  tags_.clear();
  metas_.Clear();
  End();
  endLba_ = endLba;
  filesFound_ = 0;
}

uint64_t CarveSession::FirstPendingLba() const {
  uint64_t first = UINT64_MAX;
  for (const auto& c : pending_) first = std::min(first, c.startLba);
  return first;
}

void CarveSession::RestoreTag(FileTag t, const FileMetaBlock* meta) {
  t.meta = meta ? metas_.Add(*meta) : 0;
  tags_.push_back(t);
  if (t.type <= kLastTypeId && t.status != kCarveFailed) ++filesFound_;
}

void CarveSession::End() {
  // Validations still waiting when the scan ends keep status 3, except
  // those that only look for an end: they leave the end to the next hit.
  for (auto& c : pending_) {
    c.status = kCarveFailed;
    FallBack(c, c.type);
    if (c.status == kCarveNoValidator) Settle(c);
  }
  pending_.clear();
  pending_.shrink_to_fit();
  held_.clear();
  held_.shrink_to_fit();
  scratch_.clear();
  scratch_.shrink_to_fit();
}

void CarveSession::Settle(const CarveContext& c) {
  if (c.tagIndex >= tags_.size()) return;
  FileTag& t = tags_[c.tagIndex];
  t.type = static_cast<uint8_t>(c.type);
  t.status = static_cast<uint8_t>(c.status);
  t.size = c.size;
  t.meta = c.meta;
}

void CarveSession::KeepForPending() {
  const uint64_t blockEnd = blockLba_ + blockSectors_;
  uint64_t need = blockEnd;
  for (const auto& c : pending_) need = std::min(need, c.pendingFirst);
  need = std::max(need, blockEnd > kCarveWindowBlocks * kCarveBlockSectors ? blockEnd - kCarveWindowBlocks * kCarveBlockSectors : 0);
  if (need >= blockEnd) {
    held_.clear();
    return;
  }
  // The kept bytes continue into this block only when they end where it starts.
  const bool joined = !held_.empty() && heldFirst_ + held_.size() / 512 == blockLba_;
  if (need < blockLba_) {
    if (!joined || need < heldFirst_) need = joined ? heldFirst_ : blockLba_;
  }
  // In place, in room for the largest window: the kept bytes never need a
  // second copy of themselves, nor fresh pages for every block.
  held_.reserve(static_cast<size_t>((kCarveWindowBlocks + 1) * kCarveBlockSectors * 512));
  if (need < blockLba_) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>((need - heldFirst_) * 512));
    held_.insert(held_.end(), block_, block_ + size_t(blockSectors_) * 512);
  } else {
    held_.assign(block_ + (need - blockLba_) * 512, block_ + size_t(blockSectors_) * 512);
  }
  heldFirst_ = need;
}

void CarveSession::BeginBlock(const uint8_t* data, uint64_t firstLba, uint32_t sectors) {
  block_ = data;
  blockLba_ = firstLba;
  blockSectors_ = sectors;
  newPending_ = false;
  if (pending_.empty()) return;
  const bool joined = !held_.empty() && heldFirst_ + held_.size() / 512 == firstLba;
  CarveWindow w{data, firstLba, uint64_t(sectors) * 512, endLba_, &metas_};
  if (joined) w = CarveWindow{held_.data(), heldFirst_, held_.size(), endLba_, &metas_, data, uint64_t(sectors) * 512, &scratch_};
  const uint64_t first = w.firstLba, last = firstLba + sectors - 1;
  bool moved = false;
  for (size_t i = 0; i < pending_.size();) {
    CarveContext& c = pending_[i];
    if (c.pendingFirst > last) break;  // sorted: the rest wait for later blocks
    // The bytes it waited for are gone (a block that could not be read, or
    // blocks read out of order), or it can be validated again now.
    const uint32_t r = c.pendingFirst < first ? static_cast<uint32_t>(kCarveFailed)
                       : c.pendingLast > last ? static_cast<uint32_t>(kCarveMore)
                                              : ValidateHit(c, w);
    if (r == kCarveMore) {
      moved = true;
      ++i;
      continue;
    }
    c.status = r;
    FallBack(c, c.type);
    Settle(c);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  scratch_.clear();
  if (moved)
    std::sort(pending_.begin(), pending_.end(),
              [](const CarveContext& a, const CarveContext& b) { return a.pendingFirst < b.pendingFirst; });
}

uint32_t CarveSession::OfferSector(uint32_t index) {
  const uint8_t* s = block_ + size_t(index) * 512;
  const uint64_t lba = blockLba_ + index;
  const uint32_t type = recogniser_.Recognise(s, lba);
  if (type == kNoType || type > kLastTypeId) return type;
  CarveContext c;
  c.type = type;
  c.startLba = lba;
  const CarveWindow w{block_, blockLba_, uint64_t(blockSectors_) * 512, endLba_, &metas_};
  const uint32_t r = ValidateHit(c, w);
  if (c.type <= kLastTypeId || r == kCarveValid) {
    FileTag t;
    t.type = static_cast<uint8_t>(c.type);
    t.status = static_cast<uint8_t>(r);
    t.lba = lba;
    t.size = c.size;
    t.meta = c.meta;
    tags_.push_back(t);
    if (c.type <= kLastTypeId && r != kCarveFailed) ++filesFound_;
    if (r == kCarveMore) {
      c.tagIndex = tags_.size() - 1;
      pending_.push_back(c);
      newPending_ = true;
    }
  }
  return type;
}

void CarveSession::EndBlock() {
  KeepForPending();
  if (newPending_)
    std::sort(pending_.begin(), pending_.end(),
              [](const CarveContext& a, const CarveContext& b) { return a.pendingFirst < b.pendingFirst; });
  block_ = nullptr;
}

void CarveSession::ProcessBlock(const uint8_t* data, uint64_t firstLba, uint32_t sectors) {
  BeginBlock(data, firstLba, sectors);
  for (uint32_t i = 0; i < sectors; ++i) OfferSector(i);
  EndBlock();
}

void CarveSession::SkipBlock(uint64_t firstLba, uint32_t sectors) {
  // The window cannot grow across a hole: what needed this block fails.
  std::erase_if(pending_, [&](const CarveContext& c) {
    const bool lost = c.pendingFirst < firstLba + sectors && c.pendingLast >= firstLba;
    if (lost) {
      CarveContext d = c;
      d.status = kCarveFailed;
      FallBack(d, d.type);
      Settle(d);
    }
    return lost;
  });
}

// ---- end of scan ----

void FinishTags(std::vector<FileTag>& tags, const FileTypeCatalogue* catalogue) {
  std::stable_sort(tags.begin(), tags.end(), [](const FileTag& a, const FileTag& b) { return a.lba < b.lba; });
  // A valid file inside a larger valid file of the same type (a thumbnail
  // in a photo, an archive member that starts on a sector) is not a file of its own.
  // The ZIP family counts as one type: an Office document's members are ZIP records.
  std::vector<size_t> open;  // valid tags whose extent may still contain later ones
  for (size_t i = 0; i < tags.size(); ++i) {
    FileTag& t = tags[i];
    const uint64_t end = t.lba + (t.size + 511) / 512;
    std::erase_if(open, [&](size_t j) { return tags[j].lba + (tags[j].size + 511) / 512 <= t.lba; });
    if (t.status == kCarveValid) {
      for (size_t j : open) {
        const FileTag& o = tags[j];
        const bool sameType = o.type == t.type || (ZipFamily(o.type) && ZipFamily(t.type));
        if (sameType && end <= o.lba + (o.size + 511) / 512) {
          t.status = kCarveFailed;
          break;
        }
      }
      if (t.status == kCarveValid && t.size) open.push_back(i);
    }
  }
  std::erase_if(tags, [](const FileTag& t) { return t.status == kCarveFailed; });
  if (catalogue && catalogue->Built()) {
    bool all = true;
    for (uint32_t id = kFirstTypeId; id <= kLastTypeId && all; ++id) all = catalogue->Type(id).selected || catalogue->Type(id).typeId != id;
    if (!all)
      std::erase_if(tags, [&](const FileTag& t) {
        return t.type >= kFirstTypeId && t.type <= kLastTypeId && !catalogue->Type(t.type).selected;
      });
  }
}

std::string CarvedFileName(uint32_t type, uint64_t lba, const FileMetaBlock* meta, const FileTypeCatalogue& catalogue) {
  if (type == kTypeExe) return {};
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx.", static_cast<unsigned long long>(lba));
  std::string name = hex;
  if (type <= kLastTypeId) name += catalogue.TypeName(type);
  const bool prefixed = type == kTypeDoc || type == kTypeDocx || type == kTypeXlsx || type == kTypeXls ||
                        type == kTypePptx || type == kTypePpt || type == kTypeMp3;
  if (!prefixed || !meta) return name;
  std::string prefix;
  for (const std::string* f : {&meta->field1, &meta->field2, &meta->field4, &meta->field3}) {
    if (f->empty()) continue;
    std::string clean;
    for (size_t i = 0; i < f->size();) {
      const unsigned char ch = static_cast<unsigned char>((*f)[i]);
      if (ch < 0x80) {
        const bool bad = ch < 32 || ch == 127 || std::strchr("\"*/:<>?\\|", ch) != nullptr;
        clean += bad ? '_' : static_cast<char>(ch);
        ++i;
        continue;
      }
      // Multi-byte: kept only for the CJK unified ideographs U+4E00-U+9FA5.
      size_t n = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : 2;
      n = std::min(n, f->size() - i);
      uint32_t cp = 0;
      if (n == 3) cp = ((ch & 0x0Fu) << 12) | ((static_cast<unsigned char>((*f)[i + 1]) & 0x3Fu) << 6) |
                       (static_cast<unsigned char>((*f)[i + 2]) & 0x3Fu);
      if (cp >= 0x4E00 && cp <= 0x9FA5)
        clean += f->substr(i, n);
      else
        clean += '_';
      i += n;
    }
    prefix += clean + "__";
  }
  return prefix + name;
}

}  // namespace kestrun
