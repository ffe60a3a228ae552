/*
 * Writes the state of a scan to a data file, keeps an index of such files and restores a scan from
 * one. A data file has a head followed by three counted sections, sectors, nodes and videos, which
 * SaveWriter and SaveParser go through strictly in that order. The engine's hooks push records
 * into the writer and pull them from the parser, so a scan need not be held in memory a second
 * time. The index is a list of fixed-size records that name the data files. Saving commits the
 * data file first and the index after it.
 */
#include "scansave/ScanSave.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/StrFormat.h"
#include "base/Utf.h"
#include "engine/ScanJob.h"
#include "platform/SafeFile.h"

namespace kestrun {
namespace {

// Sectors covered by one byte of the chunk map.
constexpr uint32_t kChunk = 16384;
constexpr size_t kBufferBytes = 8u << 20;
// The size is tested after a record has been added, so the buffer passes this mark by up to one
// record before it is written out.
constexpr size_t kFlushAt = 4u << 20;
constexpr char kIndexMagic[8] = {'Q', 'M', 'I', 'D', 'X', '0', '1', 0};
constexpr uint32_t kMaxDeviceNameBytes = 512;
constexpr uint32_t kMaxNodeNameBytes = 520;
constexpr uint32_t kMaxListValues = 0xFFFFF;
constexpr size_t kNodeBytes = 67;
// Room for the 8 magic bytes and a million records; a larger index counts as unreadable.
constexpr uint64_t kMaxIndexBytes = 8 + uint64_t{kScanSaveRecordBytes} * 1000000;

void Put16(uint8_t* p, uint16_t v) { PutU16(p, v); }
void Put32(uint8_t* p, uint32_t v) { PutU32(p, v); }
void Put64(uint8_t* p, uint64_t v) { PutU64(p, v); }
uint32_t Get32(const uint8_t* p) { return ByteView(p, 4).u32Unchecked(0); }
uint64_t Get64(const uint8_t* p) { return ByteView(p, 8).u64(0).value_or(0); }
uint16_t Get16(const uint8_t* p) { return ByteView(p, 2).u16Unchecked(0); }

// A NUL-terminated UTF-16 text in a field of `width` bytes.
void PutText(uint8_t* field, size_t width, const std::string& text) {
  // One unit of the field is left for the terminator: 20 bytes hold 9 units and a zero. The field
  // must be zeroed beforehand, because nothing is written after the text.
  const std::u16string u = Utf8ToUtf16(CutToUtf16Units(text, width / 2 - 1));
  for (size_t i = 0; i < u.size(); ++i) Put16(field + 2 * i, static_cast<uint16_t>(u[i]));
}
std::string GetText(ByteView v, size_t at, size_t width) {
  std::u16string u;
  for (size_t i = 0; i + 1 < width; i += 2) {
    const uint16_t c = v.u16(at + i).value_or(0);
    if (c == 0) break;
    u.push_back(static_cast<char16_t>(c));
  }
  return Utf16ToUtf8(u);
}

// A text that does not fit comes back empty, not shortened. Callers that want it shortened apply
// CutToUtf16Units first. No terminator is added, since the length is stored separately.
std::string Utf16Bytes(const std::string& text, size_t maxBytes) {
  const std::u16string u = Utf8ToUtf16(text);
  if (u.size() * 2 > maxBytes) return {};
  std::string out(u.size() * 2, '\0');
  for (size_t i = 0; i < u.size(); ++i) Put16(reinterpret_cast<uint8_t*>(out.data()) + 2 * i, static_cast<uint16_t>(u[i]));
  return out;
}
std::string FromUtf16Bytes(const uint8_t* p, size_t bytes) {
  std::u16string u(bytes / 2, u'\0');
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return Utf16ToUtf8(u);
}

bool SameText(const std::string& a, const std::string& b) { return ToLowerAscii(a) == ToLowerAscii(b); }

// Payload bytes of a record kind whose size does not depend on what follows.
// -1: a compact list or a FILE-record summary follows (read step by step).
long FixedPayload(uint8_t kind, uint8_t status) {
  switch (kind) {
    case 200: return 8;
    case 201: return status == 4 ? -1 : 0;
    case 202: return status == 4 ? 16 : 0;
    case 203: case 204: case 205: case 206: return status == 4 ? -1 : 0;
    case 207: case 208: return 68;
    case 221: case 222: case 223: case 226: case 227: case 230: return 512;
    case 224: return -1;
    case 225: return 4;
    case 229: return 28;
    case 231: return 352;
    default: return kind < 177 ? -1 : 0;
  }
}

// ---- reading: a byte source with a known end ----

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // False (and the source fails) when fewer than n bytes are left.
  bool Read(void* to, size_t n) {
    if (n == 0) return !failed_;  // an empty chunk map or name: nothing to copy, maybe nowhere to
    if (failed_ || n > remaining_) {
      failed_ = true;
      return false;
    }
    if (!Fill(static_cast<uint8_t*>(to), n)) {
      failed_ = true;
      return false;
    }
    remaining_ -= n;
    return true;
  }
  // Copies the bytes straight into the integer, so the file has to be in the machine's byte order,
  // the same one Put32 gives for the counts patched in later.
  bool U32(uint32_t& v) { return Read(&v, 4); }
  bool U64(uint64_t& v) { return Read(&v, 8); }
  uint64_t remaining() const { return remaining_; }
  bool failed() const { return failed_; }

 protected:
  virtual bool Fill(uint8_t* to, size_t n) = 0;
  // Set by the derived class before the first read. Besides limiting Read, it lets the callers
  // reject a count that the rest of the input could not hold, before memory is reserved for it.
  uint64_t remaining_ = 0;
  bool failed_ = false;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(ByteView v) : v_(v) { remaining_ = v.size(); }

 private:
  // Needs no bounds check of its own, because Read has compared n with what is left.
  bool Fill(uint8_t* to, size_t n) override {
    std::memcpy(to, v_.data() + at_, n);
    at_ += n;
    return true;
  }
  ByteView v_;
  size_t at_ = 0;
};

class FileSource : public ByteSource {
 public:
  // The length is measured once here and bounds the later reads; if the file becomes shorter
  // afterwards, Fill meets the end and the source fails.
  bool Open(const std::string& path) {
    if (!platform::IsRegularFile(path)) return false;
    in_.open(path, std::ios::binary);
    if (!in_) return false;
    in_.seekg(0, std::ios::end);
    const std::streamoff size = in_.tellg();
    in_.seekg(0);
    if (size < 0 || !in_) return false;
    remaining_ = static_cast<uint64_t>(size);
    buffer_.resize(kBufferBytes);
    return true;
  }

 private:
  bool Fill(uint8_t* to, size_t n) override {
    while (n) {
      // A read may span two buffer loads; it is put together from the end of one and the start of
      // the next.
      if (at_ == have_) {
        in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(buffer_.size()));
        have_ = static_cast<size_t>(in_.gcount());
        at_ = 0;
        if (have_ == 0) return false;
      }
      const size_t take = std::min(n, have_ - at_);
      std::memcpy(to, buffer_.data() + at_, take);
      at_ += take;
      to += take;
      n -= take;
    }
    return true;
  }
  std::ifstream in_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0, have_ = 0;
};

// Appends a compact list (count, then items of n values and 5 bytes) to out.
bool ReadCompactList(ByteSource& s, std::vector<uint8_t>& out) {
  uint32_t count = 0;
  // An item takes at least 9 bytes, its length and the 5 fixed bytes, so 90 remaining bytes allow
  // a count of at most 10.
  if (!s.U32(count) || count > s.remaining() / 9) return false;
  uint8_t word[4];
  Put32(word, count);
  out.insert(out.end(), word, word + 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    // Tested before the resize, so a false length cannot ask for more memory than the input has
    // bytes. The list is kept in its file form, counts included, which lets the writer put it back
    // unchanged.
    if (!s.U32(n) || n > kMaxListValues || (static_cast<uint64_t>(n) * 4 + 5) > s.remaining()) return false;
    Put32(word, n);
    out.insert(out.end(), word, word + 4);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) * 4 + 5);
    if (!s.Read(out.data() + at, static_cast<size_t>(n) * 4 + 5)) return false;
  }
  return true;
}

bool ReadSectorRecord(ByteSource& s, SectorRecord& r) {
  uint8_t head[18];
  if (!s.Read(head, sizeof head)) return false;
  r.kind = head[0];
  r.status = head[1];
  r.lba = Get64(head + 2);
  r.value = Get64(head + 10);
  r.payload.clear();
  const long fixed = FixedPayload(r.kind, r.status);
  if (fixed > 0) {
    r.payload.resize(static_cast<size_t>(fixed));
    return s.Read(r.payload.data(), r.payload.size());
  }
  if (fixed == 0) return true;
  if (r.kind < 177) {
    uint8_t flag = 0;
    if (!s.Read(&flag, 1) || flag > 1) return false;
    // The flag itself is kept as the first payload byte, so the payload is 1 byte without a
    // summary and 281 with one.
    r.payload.resize(flag ? 281 : 1);
    r.payload[0] = flag;
    return !flag || s.Read(r.payload.data() + 1, 280);
  }
  if (r.kind == 224) {
    r.payload.resize(45);
    if (!s.Read(r.payload.data(), 45)) return false;
    // The lengths of the variable part stand inside the 45 fixed bytes: a name of 10 units and 8
    // extra bytes make a payload of 45 + 20 + 8 = 73.
    const size_t nameBytes = static_cast<size_t>(r.payload[24] | (r.payload[25] << 8)) * 2;
    const size_t extra = static_cast<size_t>(r.payload[26] | (r.payload[27] << 8));
    r.payload.resize(45 + nameBytes + extra);
    return s.Read(r.payload.data() + 45, nameBytes + extra);
  }
  // This kind has 56 bytes ahead of its list. ReadCompactList appends, so they stay in front, and
  // ListFits starts at 56 for the same reason.
  if (r.kind == 201) {
    r.payload.resize(56);
    if (!s.Read(r.payload.data(), 56)) return false;
  }
  return ReadCompactList(s, r.payload);
}

// Whether a payload the writer is given has the length its kind says
// (checked in place: a video list can be hundreds of MiB).
bool ListFits(const std::vector<uint8_t>& p, size_t at) {
  if (p.size() < at + 4) return false;
  const uint32_t items = Get32(p.data() + at);
  at += 4;
  for (uint32_t i = 0; i < items; ++i) {
    // at does not pass the end, as the step before has checked the item it skipped, so these
    // unsigned subtractions cannot wrap.
    if (p.size() - at < 4) return false;
    const uint32_t n = Get32(p.data() + at);
    if (n > kMaxListValues || p.size() - at - 4 < size_t{n} * 4 + 5) return false;
    at += 4 + size_t{n} * 4 + 5;
  }
  return at == p.size();
}

// The counterpart of ReadSectorRecord: a payload of another length would make the reader take the
// following bytes for the wrong fields, so the writer refuses it.
bool PayloadFits(const SectorRecord& r) {
  const long fixed = FixedPayload(r.kind, r.status);
  const std::vector<uint8_t>& p = r.payload;
  if (fixed >= 0) return p.size() == static_cast<size_t>(fixed);
  if (r.kind < 177) return !p.empty() && p[0] <= 1 && p.size() == (p[0] ? 281u : 1u);
  if (r.kind == 224)
    return p.size() >= 45 && p.size() == 45 + size_t{Get16(p.data() + 24)} * 2 + Get16(p.data() + 26);
  return ListFits(p, r.kind == 201 ? 56 : 0);
}

bool ReadNode(ByteSource& s, SavedNode& n) {
  uint8_t b[kNodeBytes];
  uint32_t nameBytes = 0;
  if (!s.Read(b, sizeof b) || !s.U32(nameBytes)) return false;
  n = SavedNode{};
  n.id = Get32(b);
  n.parentId = Get32(b + 4);
  n.firstLba = Get64(b + 28);
  n.size = Get64(b + 36);
  n.created = Get32(b + 44);
  n.modified = Get32(b + 48);
  n.typeId = b[64];
  n.flags = static_cast<uint16_t>(b[65] | (b[66] << 8));
  // The limit protects the fixed buffer below, and an odd length cannot be UTF-16. Bytes of the
  // fixed part that are not picked out above are ignored; the writer leaves them zero.
  if (nameBytes > kMaxNodeNameBytes || nameBytes % 2) return false;
  if (nameBytes) {
    uint8_t name[kMaxNodeNameBytes];
    if (!s.Read(name, nameBytes)) return false;
    n.name = FromUtf16Bytes(name, nameBytes);
  }
  return true;
}

// The sections of a data file after its head, one record at a time.
class SaveParser : public ScanStateReader {
 public:
  explicit SaveParser(ByteSource& s) : s_(s) {}
  bool ReadHead(std::string& deviceName, ScanPosition& p, std::string* error) {
    uint8_t magic[4];
    // Three letters are compared; the fourth byte is kept for versionByte.
    if (!s_.Read(magic, 4) || std::memcmp(magic, "TRD", 3) != 0) return Fail(error, "not a saved scan");
    magic_ = magic[3];
    uint32_t n = 0;
    if (!s_.U32(n) || n > kMaxDeviceNameBytes || n % 2) return Fail(error, "damaged device name");
    uint8_t name[kMaxDeviceNameBytes];
    if (!s_.Read(name, n)) return Fail(error, "cut short");
    deviceName = FromUtf16Bytes(name, n);
    if (!s_.U32(n) || n > s_.remaining()) return Fail(error, "damaged chunk map");
    p.chunkMap.resize(n);
    if (!s_.Read(p.chunkMap.data(), n) || !s_.U64(p.cursor) || !s_.U64(p.scanFirst) || !s_.U64(p.scanLast))
      return Fail(error, "cut short");
    // 18 bytes is the length of a record head and so the least a sector record can take.
    if (!BeginSection(sectorsLeft_, 18)) return Fail(error, "damaged record count");
    sectorTotal_ = sectorsLeft_;
    return true;
  }
  bool NextSector(SectorRecord& r) override {
    if (section_ != 0 || failed_) return false;
    if (sectorsLeft_ == 0) {
      section_ = 1;
      // The least a node can take is its 67 fixed bytes and the 4 bytes of an empty name's length.
      if (!BeginSection(nodesLeft_, kNodeBytes + 4)) failed_ = true;
      return false;
    }
    --sectorsLeft_;
    if (!ReadSectorRecord(s_, r)) failed_ = true;
    return !failed_;
  }
  bool NextNode(SavedNode& n) override {
    if (section_ != 1 || failed_) return false;
    if (nodesLeft_ == 0) {
      section_ = 2;
      if (!BeginSection(videosLeft_, 18)) failed_ = true;
      return false;
    }
    --nodesLeft_;
    if (!ReadNode(s_, n)) failed_ = true;
    return !failed_;
  }
  bool NextVideo(SectorRecord& r) override {
    if (section_ != 2 || failed_) return false;
    if (videosLeft_ == 0) {
      // Reached just when the caller asks once more after the last video, so Complete stays false
      // for a caller that stops early by count.
      section_ = 3;
      return false;
    }
    --videosLeft_;
    if (!ReadSectorRecord(s_, r)) failed_ = true;
    return !failed_;
  }
  bool Failed() const override { return failed_ || s_.failed(); }
  uint64_t SectorTotal() const override { return sectorTotal_; }
  // Whole: every section read, nothing left over.
  bool Complete() const { return section_ == 3 && !Failed() && s_.remaining() == 0; }
  uint8_t versionByte() const { return magic_; }

 private:
  // Checks a count against the space left: with 1800 bytes remaining, at most 100 records of 18
  // bytes are believed.
  bool BeginSection(uint32_t& left, uint64_t minBytes) {
    if (!s_.U32(left) || left > s_.remaining() / minBytes) {
      failed_ = true;
      return false;
    }
    return true;
  }
  static bool Fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
  }
  ByteSource& s_;
  int section_ = 0;
  uint32_t sectorsLeft_ = 0, nodesLeft_ = 0, videosLeft_ = 0;
  uint64_t sectorTotal_ = 0;
  bool failed_ = false;
  uint8_t magic_ = 0;
};

// ---- writing ----

class SaveWriter : public ScanStateWriter {
 public:
  explicit SaveWriter(platform::SafeFileWriter& file) : file_(file) { buffer_.reserve(kBufferBytes); }
  bool Head(const std::string& deviceName, const ScanPosition& p) {
    Bytes("TRD4", 4);
    const std::string name = Utf16Bytes(CutToUtf16Units(deviceName, kMaxDeviceNameBytes / 2), kMaxDeviceNameBytes);
    U32(static_cast<uint32_t>(name.size()));
    Bytes(name.data(), name.size());
    U32(static_cast<uint32_t>(p.chunkMap.size()));
    Bytes(p.chunkMap.data(), p.chunkMap.size());
    U64(p.cursor);
    U64(p.scanFirst);
    U64(p.scanLast);
    return OpenSection();
  }
  bool Sector(const SectorRecord& r) override {
    if (section_ != 0) return Broken();
    return Record(r);
  }
  bool Node(const SavedNode& n) override {
    // A section without records is still opened and closed, which leaves a count of 0 for the
    // reader to find.
    while (section_ < 1)
      if (!CloseSection()) return false;
    if (section_ != 1) return Broken();
    uint8_t b[kNodeBytes] = {};
    Put32(b, n.id);
    Put32(b + 4, n.parentId);
    Put64(b + 28, n.firstLba);
    Put64(b + 36, n.size);
    Put32(b + 44, n.created);
    Put32(b + 48, n.modified);
    b[64] = n.typeId;
    Put16(b + 65, n.flags);
    Bytes(b, sizeof b);
    // A name longer than the field is kept as none, as the format says.
    const std::string name = Utf16Bytes(n.name, kMaxNodeNameBytes);
    U32(static_cast<uint32_t>(name.size()));
    Bytes(name.data(), name.size());
    ++count_;
    return Tick();
  }
  bool Video(const SectorRecord& r) override {
    while (section_ < 2)
      if (!CloseSection()) return false;
    if (section_ != 2) return Broken();
    return Record(r);
  }
  // Closes whatever is still open, so the file has three counts even when there were no nodes or
  // videos.
  bool Finish() {
    while (section_ < 3)
      if (!CloseSection()) return false;
    return Flush() && ok_;
  }

 private:
  bool Record(const SectorRecord& r) {
    if (!PayloadFits(r)) return Broken();
    uint8_t head[18];
    head[0] = r.kind;
    head[1] = r.status;
    Put64(head + 2, r.lba);
    Put64(head + 10, r.value);
    Bytes(head, sizeof head);
    Bytes(r.payload.data(), r.payload.size());
    ++count_;
    return Tick();
  }
  bool OpenSection() {
    // The place of the count in the finished file: what is already written plus what still waits
    // in the buffer.
    countAt_ = file_.size() + buffer_.size();
    count_ = 0;
    U32(0);  // the count, filled in when the section ends
    return ok_;
  }
  bool CloseSection() {
    // The placeholder may still be in the buffer, and WriteAt can patch it just after it has
    // reached the file.
    if (!Flush()) return false;
    uint8_t c[4];
    Put32(c, static_cast<uint32_t>(count_));
    if (count_ > UINT32_MAX || !file_.WriteAt(countAt_, c, 4)) return Broken();
    ++section_;
    return section_ == 3 || OpenSection();
  }
  bool Tick() {
    if (buffer_.size() >= kFlushAt) return Flush();
    return ok_;
  }
  bool Flush() {
    if (ok_ && !buffer_.empty() && !file_.Write(buffer_.data(), buffer_.size())) ok_ = false;
    // Emptied after a failed write as well, so a broken save does not go on piling up records.
    buffer_.clear();
    return ok_;
  }
  bool Broken() {
    ok_ = false;
    return false;
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buffer_.insert(buffer_.end(), b, b + n);
  }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }

  platform::SafeFileWriter& file_;
  std::vector<uint8_t> buffer_;
  uint64_t countAt_ = 0, count_ = 0;
  int section_ = 0;
  bool ok_ = true;
};

std::tm LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The fields stand at fixed offsets that DecodeScanSaveRecord repeats, so both change together.
// The zeroed buffer supplies the text terminators and the unused bytes 4 to 7. The two 520-byte
// path fields hold up to 259 units.
std::vector<uint8_t> EncodeScanSaveRecord(const ScanSaveRecord& r) {
  std::vector<uint8_t> b(kScanSaveRecordBytes, 0);
  Put32(b.data(), r.mode);
  Put64(b.data() + 8, r.scanFirst);
  Put64(b.data() + 16, r.scanLength);
  Put64(b.data() + 24, r.deviceSectors);
  PutText(b.data() + 32, 20, r.readSuccess);
  PutText(b.data() + 52, 20, r.scannedShare);
  PutText(b.data() + 72, 40, r.savedAt);
  PutText(b.data() + 112, 256, r.title);
  PutText(b.data() + 368, 256, r.diskName);
  PutText(b.data() + 624, 256, r.volumePath);
  PutText(b.data() + 880, 256, r.devicePath);
  Put32(b.data() + 1136, r.sourceKind);
  PutText(b.data() + 1140, 520, r.scopePath);
  PutText(b.data() + 1660, 520, r.dataPath);
  Put32(b.data() + 2180, r.videoKind);
  return b;
}

bool DecodeScanSaveRecord(ByteView v, ScanSaveRecord& r) {
  if (v.size() < kScanSaveRecordBytes) return false;
  r.mode = v.u32(0).value_or(0);
  r.scanFirst = v.u64(8).value_or(0);
  r.scanLength = v.u64(16).value_or(0);
  r.deviceSectors = v.u64(24).value_or(0);
  r.readSuccess = GetText(v, 32, 20);
  r.scannedShare = GetText(v, 52, 20);
  r.savedAt = GetText(v, 72, 40);
  r.title = GetText(v, 112, 256);
  r.diskName = GetText(v, 368, 256);
  r.volumePath = GetText(v, 624, 256);
  r.devicePath = GetText(v, 880, 256);
  r.sourceKind = v.u32(1136).value_or(0);
  r.scopePath = GetText(v, 1140, 520);
  r.dataPath = GetText(v, 1660, 520);
  r.videoKind = v.u32(2180).value_or(0);
  return true;
}

std::string ScanSaveFileName(const std::tm& t) {
  // The struct counts years from 1900 and months from 0. 15 March 2024, 09:05:07 gives
  // Save_20240315_090507.dat. DeleteScanSave tests for this prefix and ending.
  return StrFormat("Save_%04u%02u%02u_%02u%02u%02u.dat", static_cast<unsigned>(t.tm_year + 1900),
                   static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                   static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
}

// Zero-padded from year to second, so comparing two texts compares the times; FindSaveForRegion
// sorts by that. The 19 characters exactly fill the 40-byte field with its terminator.
std::string ScanSaveTimeText(const std::tm& t) {
  return StrFormat("%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(t.tm_year + 1900),
                   static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                   static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
}

std::string SuccessRateText(uint64_t all, uint64_t failed) {
  // Rounded down, so one failure in 1000 shows 99%. Nothing read, or more failures than reads,
  // shows 100%.
  const uint64_t rate = all == 0 || failed > all ? 100 : (all - failed) * 100 / all;
  return StrFormat("%u%%", static_cast<unsigned>(rate));
}

std::string ScannedShareText(const ScanPosition& p) {
  if (p.chunkMap.empty()) return "100%";
  // The range holds its last chunk too: a scan that processed every chunk is 100 %.
  uint64_t total = 0, done = 0;
  // Counts map entries of value 2 among the chunks the range touches. Sectors 0 to 49151 touch
  // chunks 0 to 2; with two of them done the text is 66%. A range outside the map gives 0%, unlike
  // an empty map.
  for (uint64_t i = p.scanFirst / kChunk; i <= p.scanLast / kChunk && i < p.chunkMap.size(); ++i) {
    ++total;
    if (p.chunkMap[i] == 2) ++done;
  }
  return StrFormat("%u%%", static_cast<unsigned>(total ? done * 100 / total : 0));
}

// A wrong magic or a length that is not a whole number of records gives an empty list, the same as
// an index without records.
std::vector<ScanSaveRecord> ParseScanSaveIndex(ByteView bytes) {
  std::vector<ScanSaveRecord> out;
  if (bytes.size() < 8 || (bytes.size() - 8) % kScanSaveRecordBytes || std::memcmp(bytes.data(), kIndexMagic, 8) != 0)
    return out;
  for (size_t at = 8; at < bytes.size(); at += kScanSaveRecordBytes) {
    ScanSaveRecord r;
    if (DecodeScanSaveRecord(ByteView(bytes.data() + at, kScanSaveRecordBytes), r)) out.push_back(std::move(r));
  }
  return out;
}

// The three loops follow the section order the parser demands. On failure out keeps the records
// read up to then, so the result has to be checked before it is used.
bool ParseScanSaveData(ByteView bytes, ScanSaveData& out, std::string* error) {
  MemorySource s(bytes);
  SaveParser parser(s);
  out = ScanSaveData{};
  if (!parser.ReadHead(out.deviceName, out.position, error)) return false;
  SectorRecord r;
  while (parser.NextSector(r)) out.sectors.push_back(r);
  SavedNode n;
  while (parser.NextNode(n)) out.nodes.push_back(n);
  while (parser.NextVideo(r)) out.videos.push_back(r);
  if (!parser.Complete()) {
    if (error) *error = "damaged or cut short";
    return false;
  }
  return true;
}

ScanSaves::ScanSaves(std::string folder) : now(LocalNow), folder_(std::move(folder)) {}

std::string ScanSaves::IndexPath() const { return folder_ + "/" + kScanSaveIndexName; }

// A missing index is an ordinary empty list, while one that exists but cannot be read sets
// readError. Callers that write the list back need the difference. One byte above the limit is
// allowed in the read so that an oversized file can be recognised.
std::vector<ScanSaveRecord> ScanSaves::ReadAllRecords(bool* readError) const {
  if (readError) *readError = false;
  std::string bytes;
  if (!platform::PathExists(IndexPath())) return {};
  // A file that exists and cannot be read is not replaced by a new index.
  if (!platform::ReadWholeFile(IndexPath(), bytes, kMaxIndexBytes + 1) || bytes.size() > kMaxIndexBytes) {
    if (readError) *readError = true;
    return {};
  }
  return ParseScanSaveIndex(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Leaves out records whose data file is missing but does not touch the index itself.
std::vector<ScanSaveRecord> ScanSaves::ReadIndex() const {
  std::vector<ScanSaveRecord> out = ReadAllRecords();
  std::erase_if(out, [](const ScanSaveRecord& r) { return !platform::IsRegularFile(r.dataPath); });
  return out;
}

std::optional<ScanSaveRecord> ScanSaves::FindSaveForRegion(const PartInfo& region, int mode, uint32_t videoKind) const {
  std::vector<ScanSaveRecord> all = ReadIndex();
  // Newest first; of two saves of the same second, the one made later.
  std::reverse(all.begin(), all.end());
  std::stable_sort(all.begin(), all.end(), [](const ScanSaveRecord& a, const ScanSaveRecord& b) { return a.savedAt > b.savedAt; });
  for (const auto& r : all)
    if (SameText(r.title, region.title) && SameText(r.diskName, region.diskName) &&
        SameText(r.devicePath, region.devicePath) && r.mode == static_cast<uint32_t>(mode) &&
        (mode != kModeVideo || r.videoKind == videoKind))
      return r;
  return std::nullopt;
}

// Rewrites the whole index. Commit is reached just when the magic and every record were written.
bool ScanSaves::WriteIndex(const std::vector<ScanSaveRecord>& records, std::string* error) const {
  int err = 0;
  if (!platform::MakeFolders(folder_, &err)) {
    if (error) *error = StrFormat("cannot make %s: %s", folder_.c_str(), std::strerror(err));
    return false;
  }
  platform::SafeFileWriter out(IndexPath());
  bool ok = out.Open() && out.Write(reinterpret_cast<const uint8_t*>(kIndexMagic), 8);
  for (const auto& r : records) {
    if (!ok) break;
    const std::vector<uint8_t> b = EncodeScanSaveRecord(r);
    ok = out.Write(b.data(), b.size());
  }
  ok = ok && out.Commit();
  if (!ok && error) *error = StrFormat("cannot write %s: %s", IndexPath().c_str(), out.ErrorText().c_str());
  return ok;
}

// Returns the time along with the path, so file name and savedAt come from one reading of the
// clock. A taken name gets _2, _3 and so on before the ending, up to _999.
std::string ScanSaves::NewDataPath(std::tm* when) const {
  *when = now();
  const std::string base = ScanSaveFileName(*when);
  std::string path = folder_ + "/" + base;
  // Two saves within one second never share a file.
  for (int n = 2; platform::IsRegularFile(path) && n < 1000; ++n)
    path = folder_ + "/" + base.substr(0, base.size() - 4) + StrFormat("_%d.dat", n);
  return path;
}

bool ScanSaves::SaveScan(ScanJob& job, std::string* dataPath, std::string* error) {
  int err = 0;
  if (!platform::MakeFolders(folder_, &err)) {
    if (error) *error = StrFormat("cannot make %s: %s", folder_.c_str(), std::strerror(err));
    return false;
  }
  Engine& engine = job.engine();
  uint64_t cut = 0;
  // PositionForSave also sets cut, which SaveState needs below, so it has to run first.
  const ScanPosition position = job.PositionForSave(cut);
  std::tm when{};
  const std::string path = NewDataPath(&when);
  const PartInfo& region = job.region();
  // The data file first, whole and flushed, under its final name.
  platform::SafeFileWriter file(path);
  if (!file.Open()) {
    if (error) *error = StrFormat("cannot write %s: %s", path.c_str(), file.ErrorText().c_str());
    return false;
  }
  SaveWriter writer(file);
  // The order is fixed by the file layout: head, records from the hooks, closing of the sections.
  // Any failure skips Commit.
  const bool written = writer.Head(engine.read.CurrentDevice().diskName, position) &&
                       engine.Hooks().SaveState(job, cut, writer) && writer.Finish() && file.Commit(true);
  if (!written) {
    if (error) *error = StrFormat("cannot write %s: %s", path.c_str(), file.ErrorText().c_str());
    return false;
  }
  // Then its record, appended to the index that holds the others.
  ScanSaveRecord r;
  r.mode = static_cast<uint32_t>(job.mode());
  r.scanFirst = position.scanFirst;
  r.scanLength = position.scanLast - position.scanFirst;
  r.deviceSectors = region.deviceSectors;
  const ScanJob::ReadFigures f = job.Figures();
  r.readSuccess = SuccessRateText(f.chunks.total, f.chunks.failed);
  r.scannedShare = ScannedShareText(position);
  r.savedAt = ScanSaveTimeText(when);
  r.title = region.title;
  r.diskName = region.diskName;
  r.volumePath = region.volumePath;
  r.devicePath = region.devicePath;
  r.sourceKind = region.sourceKind;
  r.scopePath = region.scopePath;
  r.dataPath = path;
  r.videoKind = job.mode() == kModeVideo ? job.VideoKind() : 0;
  bool unreadable = false;
  // Takes the unfiltered list, so that records whose data file is missing at the moment survive
  // the rewrite.
  std::vector<ScanSaveRecord> records = ReadAllRecords(&unreadable);
  records.push_back(r);
  if (unreadable) {
    if (error) *error = "cannot read " + IndexPath();
    platform::RemoveFile(path, nullptr);
    return false;
  }
  if (!WriteIndex(records, error)) {
    platform::RemoveFile(path, nullptr);  // a save no index names is no save
    return false;
  }
  if (dataPath) *dataPath = path;
  return true;
}

bool ScanSaves::LoadScanFile(ScanJob& job, const std::string& path, std::string* error) {
  FileSource source;
  if (!source.Open(path)) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  SaveParser parser(source);
  std::string deviceName;
  ScanPosition position;
  if (!parser.ReadHead(deviceName, position, error)) return false;
  // Comes before any record is handed over, so a scan of another medium is refused while the job
  // has taken in no records.
  if (!job.RestorePosition(position)) {
    if (error) *error = "the saved scan is of another medium or range";
    return false;
  }
  const bool ok = job.engine().Hooks().LoadState(job, parser);
  // Success of the hooks is not enough: they must have drained the three sections and left no
  // bytes over. An error text that is already there is kept.
  if (!ok || !parser.Complete()) {
    if (error && error->empty()) *error = job.JobState() == kJobStop ? "stopped" : "damaged or cut short";
    return false;
  }
  return true;
}

bool ScanSaves::DeleteScanSave(const ScanSaveRecord& r) {
  const std::string name = ToUpperAscii(FileNameOf(r.dataPath));
  const size_t dot = r.dataPath.find_last_of('.');
  // Name and ending must look like a save before anything is removed; upper and lower case do not
  // matter here.
  if (name.find("SAVE_") == std::string::npos || r.dataPath.size() <= 7 || dot == std::string::npos ||
      ToLowerAscii(r.dataPath.substr(dot + 1)) != "dat")
    return false;
  // The index is a file like any other: it never gets a file deleted outside the saves' folder.
  if (!platform::FileIsIn(r.dataPath, folder_)) return false;
  // A data file that is already missing is no failure, so its record can still be removed from the
  // index.
  if (platform::IsRegularFile(r.dataPath) && !platform::RemoveFile(r.dataPath, nullptr)) return false;
  // The save is gone with its data file (a record without one is never
  // listed); the index is tidied when it can be.
  bool unreadable = false;
  std::vector<ScanSaveRecord> records = ReadAllRecords(&unreadable);
  std::erase_if(records, [&](const ScanSaveRecord& x) { return x.dataPath == r.dataPath; });
  if (!unreadable) WriteIndex(records, nullptr);
  return true;
}

// Makes a copy of the data file with the region's device name and points the existing record at
// it. The old data file stays where it is.
bool ScanSaves::MoveScanSave(const ScanSaveRecord& r, const PartInfo& region, ScanSaveRecord* moved) {
  // Built from the filtered list, so writing it back also drops records whose data file is
  // missing. An unreadable index gives an empty list and ends in false below.
  std::vector<ScanSaveRecord> records = ReadIndex();
  auto it = std::find_if(records.begin(), records.end(), [&](const ScanSaveRecord& x) { return x.dataPath == r.dataPath; });
  if (it == records.end()) return false;
  std::ifstream in(r.dataPath, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0);
  uint8_t head[8];
  if (!in || size < 512 || !in.read(reinterpret_cast<char*>(head), 8) || std::memcmp(head, "TRD4", 4) != 0) return false;
  // Everything after the old device name is copied as it is, in 8 MiB blocks.
  const uint32_t oldName = Get32(head + 4);
  // The name length comes from the file, so it is checked against the limit and the file size
  // before it is used to seek.
  if (oldName > kMaxDeviceNameBytes || 8 + static_cast<std::streamoff>(oldName) > size) return false;
  in.seekg(8 + oldName);
  std::tm when{};
  const std::string path = NewDataPath(&when);
  platform::SafeFileWriter file(path);
  const std::string name = Utf16Bytes(CutToUtf16Units(region.diskName, kMaxDeviceNameBytes / 2), kMaxDeviceNameBytes);
  uint8_t count[4];
  Put32(count, static_cast<uint32_t>(name.size()));
  bool ok = file.Open() && file.Write(reinterpret_cast<const uint8_t*>("TRD4"), 4) && file.Write(count, 4) &&
            file.Write(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  std::vector<uint8_t> block(kBufferBytes);
  // With an old name of 20 bytes and a new one of 30, the rest moves from offset 28 to 38. That is
  // harmless because the format stores counts and no file offsets.
  uint64_t left = static_cast<uint64_t>(size) - 8 - oldName;
  while (ok && left) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ok = static_cast<bool>(in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(n))) &&
         file.Write(block.data(), n);
    left -= n;
  }
  if (!ok || !file.Commit(true)) return false;
  // Refers into records, so these changes are what WriteIndex stores. Mode, read success, scanned
  // share, source kind, scope path and video kind keep their old values.
  ScanSaveRecord& n = *it;
  n.scanFirst = region.startLba;
  n.scanLength = region.sectorCount;
  n.deviceSectors = region.deviceSectors;
  n.savedAt = ScanSaveTimeText(when);
  n.title = region.title;
  n.diskName = region.diskName;
  n.volumePath = region.volumePath;
  n.devicePath = region.devicePath;
  n.dataPath = path;
  if (!WriteIndex(records, nullptr)) {
    // The index could not be written, so the new copy is removed; the old data file has not been
    // touched.
    platform::RemoveFile(path, nullptr);
    return false;
  }
  if (moved) *moved = n;
  return true;
}

}  // namespace kestrun
