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
    {36, ValidateOle},        {37, ValidateZip},       {38, ValidateZip},      {61, ValidateZip},
    {89, ValidateZip},        {118, ValidateZip},      {39, ValidateChm},      {41, ValidateHlp},
    {46, ValidateJpeg},       {48, ValidateBmp},       {51, ValidateTiff},     {54, ValidateMp3},
    {62, ValidateRar},        {64, ValidateFlv},       {66, ValidateRealMedia}, {67, ValidateQuickTime},
    {68, ValidateQuickTime},  {69, ValidateQuickTime}, {70, ValidateQuickTime}, {71, ValidateQuickTime},
    {72, ValidateQuickTime},  {150, ValidateQuickTime}, {202, ValidateQuickTime}, {75, ValidateDwg},
    {82, ValidateMpegPs},     {86, ValidateMatroska},  {108, ValidateAsf},     {146, ValidateEps},
    {147, ValidateRiff},
};

Validator FindValidator(uint32_t type) {
  for (const auto& v : kValidators)
    if (v.type == type) return v.run;
  return nullptr;
}

bool ZipFamily(uint32_t t) { return t == 37 || t == 38 || t == 61 || t == 89 || t == 118; }

}  // namespace

const char* CarveStatusWord(uint32_t status) {
  switch (status) {
    case kCarveMore: return "ValidFileGetDataMore";
    case kCarveValid: return "ValidFileOK";
    case kCarveFailed: return "ValidFileFailed";
    default: return "";
  }
}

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

uint32_t CarveRead(CarveContext& c, const CarveWindow& w, uint64_t at, uint64_t len, ByteView& out) {
  c.readLength = static_cast<uint32_t>(std::min<uint64_t>(len, UINT32_MAX));
  if (len == 0 || len > kCarveReadLimit) return kCarveFailed;
  if (c.startLba >= w.endLba || at >= (w.endLba - c.startLba) * 512) return kCarveFailed;
  const uint64_t begin = c.startLba * 512 + at;
  const uint64_t end = std::min(begin + len, w.endLba * 512);
  const uint64_t wBegin = w.firstLba * 512;
  const uint64_t wEnd = wBegin + w.length;
  if (begin < wBegin) return kCarveFailed;  // those bytes are gone
  if (w.length && begin / 512 > w.firstLba + w.length / 512 + kCarveFarSectors) return kCarveFailed;
  if (end <= wEnd) {
    out = ByteView(w.data + (begin - wBegin), static_cast<size_t>(end - begin));
    return kCarveRead;
  }
  c.pendingFirst = begin / 512;
  c.pendingLast = (end - 1) / 512;
  return kCarveMore;
}

uint32_t CarveReadSome(CarveContext& c, const CarveWindow& w, uint64_t at, uint64_t maxLen, ByteView& out) {
  const uint64_t begin = c.startLba * 512 + at;
  const uint64_t wBegin = w.firstLba * 512;
  const uint64_t wEnd = wBegin + w.length;
  if (begin >= wBegin && begin < wEnd) {
    const uint64_t end = std::min({begin + maxLen, wEnd, w.endLba * 512});
    if (end <= begin) return kCarveFailed;
    out = ByteView(w.data + (begin - wBegin), static_cast<size_t>(end - begin));
    return kCarveRead;
  }
  return CarveRead(c, w, at, 1, out);
}

bool HasValidator(uint32_t type) { return FindValidator(type) != nullptr; }

uint32_t ValidateHit(CarveContext& c, const CarveWindow& w) {
  const Validator v = FindValidator(c.type);
  c.status = v ? v(c, w) : kCarveNoValidator;
  return c.status;
}

// ---- session ----

void CarveSession::Begin(uint64_t endLba) {
  recogniser_.Reset();
  tags_.clear();
  metas_.Clear();
  pending_.clear();
  window_.clear();
  window_.shrink_to_fit();
  windowSectors_ = 0;
  endLba_ = endLba;
  filesFound_ = 0;
}

void CarveSession::End() {
  pending_.clear();
  pending_.shrink_to_fit();
  window_.clear();
  window_.shrink_to_fit();
  windowSectors_ = 0;
}

void CarveSession::Settle(const CarveContext& c) {
  if (c.tagIndex >= tags_.size()) return;
  FileTag& t = tags_[c.tagIndex];
  t.type = static_cast<uint8_t>(c.type);
  t.status = static_cast<uint8_t>(c.status);
  t.size = c.size;
  t.meta = c.meta;
}

void CarveSession::HoldBlock(const uint8_t* data, uint64_t firstLba, uint32_t sectors) {
  const uint64_t bytes = uint64_t(sectors) * 512;
  if (windowSectors_ && firstLba >= windowFirst_ && firstLba + sectors <= windowFirst_ + windowSectors_) return;
  if (windowSectors_ == 0 || firstLba != windowFirst_ + windowSectors_) {
    window_.assign(data, data + bytes);
    windowFirst_ = firstLba;
    windowSectors_ = sectors;
    return;
  }
  if (window_.size() + bytes > kCarveWindowBlocks * kCarveBlockBytes) {
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(window_.size(), window_.size() + bytes - kCarveWindowBlocks * kCarveBlockBytes));
    const size_t dropBlocks = (drop + kCarveBlockBytes - 1) / kCarveBlockBytes * kCarveBlockBytes;
    const size_t cut = std::min(window_.size(), dropBlocks);
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(cut));
    windowFirst_ += cut / 512;
    windowSectors_ -= cut / 512;
  }
  window_.insert(window_.end(), data, data + bytes);
  windowSectors_ += sectors;
}

void CarveSession::BeginBlock(const uint8_t* data, uint64_t firstLba, uint32_t sectors) {
  block_ = data;
  blockLba_ = firstLba;
  blockSectors_ = sectors;
  newPending_ = false;
  if (pending_.empty()) return;
  // Contexts whose range lies wholly before this block (and outside the
  // window that follows it) can no longer be served.
  const bool follows = windowSectors_ && firstLba == windowFirst_ + windowSectors_;
  std::erase_if(pending_, [&](const CarveContext& c) {
    const bool before = c.pendingLast < firstLba && !(follows && c.pendingFirst >= windowFirst_);
    if (before) {
      CarveContext d = c;
      d.status = kCarveFailed;
      Settle(d);
    }
    return before;
  });
  bool touches = false;
  for (const auto& c : pending_) touches = touches || (c.pendingLast >= firstLba && c.pendingFirst < firstLba + sectors);
  if (!touches) return;
  HoldBlock(data, firstLba, sectors);
  CarveWindow w{window_.data(), windowFirst_, windowSectors_ * 512, endLba_, &metas_};
  for (size_t i = 0; i < pending_.size();) {
    CarveContext& c = pending_[i];
    if (c.pendingFirst < windowFirst_ || c.pendingLast >= windowFirst_ + windowSectors_) {
      ++i;
      continue;
    }
    const uint32_t r = ValidateHit(c, w);
    if (r == kCarveMore) {
      ++i;
      continue;
    }
    Settle(c);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
  }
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
  if (newPending_) {
    HoldBlock(block_, blockLba_, blockSectors_);
    std::sort(pending_.begin(), pending_.end(),
              [](const CarveContext& a, const CarveContext& b) { return a.pendingFirst < b.pendingFirst; });
  }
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
  if (type == 74) return {};
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx.", static_cast<unsigned long long>(lba));
  std::string name = hex;
  if (type <= kLastTypeId) name += catalogue.TypeName(type);
  const bool prefixed = type == 36 || type == 37 || type == 38 || type == 87 || type == 89 || type == 90 || type == 54;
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
