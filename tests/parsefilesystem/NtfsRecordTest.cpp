#include <gtest/gtest.h>

#include "base/ByteView.h"
#include "io/RegionForPath.h"
#include "parsefilesystem/parsentfs/NtfsFileRecord.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kestrun {
namespace {

// Builds 1024-byte FILE records attribute by attribute.
class Record {
 public:
  explicit Record(uint32_t number, uint16_t flags = 1) : bytes_(1024, 0) {
    std::memcpy(bytes_.data(), "FILE", 4);
    PutU16(&bytes_[20], 56);
    PutU16(&bytes_[22], flags);
    PutU32(&bytes_[44], number);
    at_ = 56;
  }
  // The value is 66 fixed bytes followed by the name in UTF-16. Namespace 0 is POSIX, 1 Win32, 2
  // DOS, and 3 a single name serving as both Win32 and DOS.
  Record& Name(const std::u16string& name, uint8_t ns, uint32_t parent = 5) {
    std::vector<uint8_t> v(66 + name.size() * 2, 0);
    PutU32(v.data(), parent);
    v[64] = static_cast<uint8_t>(name.size());
    v[65] = ns;
    for (size_t i = 0; i < name.size(); ++i) PutU16(&v[66 + 2 * i], name[i]);
    return Resident(0x30, v);
  }
  // Adds an attribute whose value lies in the record, behind a 24-byte header and padded to 8
  // bytes. A non-zero declaredLength is written in place of the true length, for records that
  // claim more than they hold.
  Record& Resident(uint32_t type, const std::vector<uint8_t>& value, uint32_t declaredLength = 0) {
    const uint32_t len = static_cast<uint32_t>((24 + value.size() + 7) / 8 * 8);
    PutU32(&bytes_[at_], type);
    PutU32(&bytes_[at_ + 4], len);
    PutU32(&bytes_[at_ + 16], declaredLength ? declaredLength : static_cast<uint32_t>(value.size()));
    PutU16(&bytes_[at_ + 20], 24);
    std::memcpy(&bytes_[at_ + 24], value.data(), value.size());
    at_ += len;
    return End();
  }
  Record& NonResident(uint32_t type, const std::vector<uint8_t>& runs, uint64_t size) {
    const uint32_t len = static_cast<uint32_t>((64 + runs.size() + 7) / 8 * 8);
    PutU32(&bytes_[at_], type);
    PutU32(&bytes_[at_ + 4], len);
    bytes_[at_ + 8] = 1;
    PutU16(&bytes_[at_ + 32], 64);
    PutU64(&bytes_[at_ + 40], (size + 4095) / 4096 * 4096);
    PutU64(&bytes_[at_ + 48], size);
    std::memcpy(&bytes_[at_ + 64], runs.data(), runs.size());
    at_ += len;
    return End();
  }
  // The end mark is written without moving at_, so the next attribute overwrites it and the list
  // is closed after each addition.
  Record& End() {
    PutU32(&bytes_[at_], 0xFFFFFFFF);
    return *this;
  }
  // Sets the lowest VCN of the attribute just added (at `at`).
  Record& LowestVcn(size_t at, uint64_t vcn) {
    PutU64(&bytes_[at + 16], vcn);
    return *this;
  }
  // Read this before adding an attribute to get the position LowestVcn needs; afterwards it points
  // at the end mark.
  size_t Next() const { return at_; }
  ByteView View() const { return ByteView(bytes_.data(), bytes_.size()); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_;
};

// Eight sectors a cluster from sector 1000, so cluster n lies at 1000 + 8 * n.
PartInfo Partition() {
  PartInfo p;
  p.fsType = kFsNtfs;
  p.startLba = 1000;
  p.bootSector[13] = 8;
  return p;
}

// 777 is passed as the record's own sector. No RecordSource is given, so the parser has only this
// one record to work from.
bool Parse(const Record& r, ParsedRecord& out, bool skipMeta = false) {
  NtfsParseOptions o;
  o.skipMetaFiles = skipMeta;
  return ParseFileRecord(Partition(), r.View(), 777, o, out);
}

TEST(NtfsRecord, NamesByNamespace) {
  ParsedRecord pr;
  ASSERT_TRUE(Parse(Record(40).Name(u"LONGNA~1.TXT", 2).Name(u"Long name.txt", 1), pr));
  EXPECT_EQ(pr.node.name, "Long name.txt");
  ASSERT_TRUE(Parse(Record(40).Name(u"Long name.txt", 1).Name(u"LONGNA~1.TXT", 2), pr));
  EXPECT_EQ(pr.node.name, "Long name.txt");
  // The DOS name loses to the long one in either order above, and a record with nothing but a DOS
  // name is refused.
  EXPECT_FALSE(Parse(Record(40).Name(u"ONLYDOS.TXT", 2), pr));
  ASSERT_TRUE(Parse(Record(41).Name(u"posix", 0).Name(u"win", 3, 99), pr));
  EXPECT_EQ(pr.node.name, "win");
  // The parent is taken from the name that won, not from the first one in the record.
  EXPECT_EQ(pr.node.parentId, 99u);
  // System records by name.
  EXPECT_FALSE(Parse(Record(11).Name(u"$Extend", 3), pr, true));
  EXPECT_TRUE(Parse(Record(200).Name(u"$Keep", 3), pr, true));
  ASSERT_TRUE(Parse(Record(0).Name(u"$MFT", 3), pr));
  EXPECT_EQ(pr.node.id, 3u);  // given a fresh id later
}

TEST(NtfsRecord, DataAndExtensionRecords) {
  ParsedRecord pr;
  Record ext(300);
  ext.NonResident(0x80, {0x11, 0x04, 0x10, 0x00}, 16000);
  PutU32(&ext.bytes()[32], 150);  // base record
  ASSERT_TRUE(Parse(ext, pr));
  // A base record number at byte 32 makes this a continuation of record 150, so it parses without
  // a name and is marked for removal under that record.
  EXPECT_TRUE(pr.node.flags & kNodeRemoved);
  EXPECT_EQ(pr.node.parentId, 150u);

  ASSERT_TRUE(Parse(Record(42).Name(u"r.txt", 1).Resident(0x80, std::vector<uint8_t>(10, 'x'), 5000), pr));
  EXPECT_EQ(pr.node.size, 0u);  // the value cannot be that long here
  ASSERT_TRUE(Parse(Record(43).Name(u"small.txt", 1).Resident(0x80, std::vector<uint8_t>(10, 'x')), pr));
  EXPECT_EQ(pr.node.size, 10u);
  EXPECT_TRUE(pr.node.flags & kNodeResident);
  EXPECT_EQ(pr.node.firstLba, 777u);  // the record's own sector

  // 4 clusters at 16, a sparse run of 2, then 3 clusters 8 back: at 8.
  ASSERT_TRUE(Parse(Record(44).Name(u"big.bin", 1).NonResident(0x80, {0x11, 0x04, 0x10, 0x01, 0x02, 0x11, 0x03, 0xF8, 0x00}, 9 * 4096), pr));
  EXPECT_EQ(pr.node.firstLba, 1000u + 16 * 8);
  std::vector<NtfsRun> runs;
  // Run offsets are relative to the last run that had one: 0xF8 is -8 as a signed byte, so 16 - 8
  // = 8. The sparse run carries no offset and leaves that base unchanged.
  ASSERT_TRUE(DecodeRunList(ByteView(pr.node.blob.data(), pr.node.blob.size()), runs));
  auto ex = RunsToExtents(runs, 1000, 8);
  ASSERT_EQ(ex.size(), 3u);
  // The sparse run stays in the list as an extent of its own, with a sector number from the range
  // that stands for no place on disk.
  EXPECT_GE(ex[1].firstLba, kNowhereLba);
  EXPECT_EQ(ex[2].firstLba, 1000u + 8 * 8);
}

// A sparse file may begin with a hole, or be all hole: where its data starts
// is its first stored run, or nowhere (0), never the hole's made-up sector.
TEST(NtfsRecord, DataStartsAtTheFirstStoredRun) {
  struct {
    std::vector<uint8_t> runs;
    uint64_t firstLba;
  } cases[] = {
      {{0x01, 0x04, 0x11, 0x02, 0x20, 0x00}, 1000u + 0x20 * 8},  // a hole of 4 clusters, then 2 at cluster 32
      {{0x01, 0x10, 0x00}, 0},                                 // all hole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLba);
    ParsedRecord pr;
    ASSERT_TRUE(Parse(Record(45).Name(u"sparse.bin", 1).NonResident(0x80, c.runs, 4096), pr));
    EXPECT_EQ(pr.node.firstLba, c.firstLba);
    FileRecordSummary sum;
    sum.name = "sparse.bin";
    sum.recordNumber = 45;
    sum.flags = 1;
    sum.size = 4096;
    sum.runList = c.runs;
    FileNode n;
    ASSERT_TRUE(NodeFromSummary(Partition(), sum, 777, n));  // a record met by a deep scan
    EXPECT_EQ(n.firstLba, c.firstLba);
  }
}

TEST(NtfsRecord, DamagedRecordsAreSkippedNotTrusted) {
  ParsedRecord pr;
  Record bad(50);
  bad.Name(u"a.txt", 1);
  // A walk moves on by adding each attribute's length, so a length of 0 would hold it at the same
  // place for ever.
  PutU32(&bad.bytes()[56 + 4], 0);  // attribute length 0
  EXPECT_FALSE(Parse(bad, pr));
  Record huge(51);
  huge.Name(u"a.txt", 1);
  PutU32(&huge.bytes()[56 + 4], 0x7FFFFFFF);  // past the record
  Parse(huge, pr);
  Record nameTooLong(52);
  nameTooLong.Name(u"abc", 1);
  // This is the name-length byte: the attribute at 56, its value 24 bytes in, byte 64 of the
  // value. 255 characters would need 66 + 510 = 576 bytes, and the value has 72.
  nameTooLong.bytes()[56 + 24 + 64] = 255;  // 255 characters claimed in a short value
  EXPECT_FALSE(Parse(nameTooLong, pr));
  Record noSig(53);
  noSig.bytes()[0] = 'B';
  EXPECT_FALSE(Parse(noSig, pr));
  Record firstAttrPastHalf(54);
  PutU16(&firstAttrPastHalf.bytes()[20], 600);
  EXPECT_FALSE(Parse(firstAttrPastHalf, pr));
}

// A sector of a record that does not end with the record's sequence number
// was not written with it: it is cleared, never read as the record's own.
TEST(NtfsRecord, TornRecordsKeepOnlyTheirOwnSectors) {
  for (const uint32_t size : {1024u, 4096u}) {
    for (uint32_t torn = 0; torn <= size / 512; ++torn) {  // torn == size / 512: none
      SCOPED_TRACE(std::to_string(size) + " torn at sector " + std::to_string(torn));
      std::vector<uint8_t> r(size, 0x5A);
      const uint16_t usaAt = 48, count = static_cast<uint16_t>(size / 512 + 1);
      r[4] = usaAt;
      r[6] = static_cast<uint8_t>(count);
      r[48] = 0x34, r[49] = 0x12;  // the sequence number
      for (uint32_t i = 0; i < size / 512; ++i) {
        r[50 + 2 * i] = static_cast<uint8_t>(i), r[51 + 2 * i] = 0xEE;  // the words the sector ends stood in for
        r[512 * i + 510] = i == torn ? 0x99 : 0x34;
        r[512 * i + 511] = i == torn ? 0x99 : 0x12;
      }
      const bool whole = ApplyUpdateSequence(r.data(), size);
      EXPECT_EQ(whole, torn == 0 || torn == size / 512);
      for (uint32_t i = 0; i < size / 512; ++i) {
        if (torn > 0 && i >= torn) {
          EXPECT_TRUE(std::all_of(r.begin() + 512 * i, r.begin() + 512 * (i + 1), [](uint8_t b) { return b == 0; })) << i;
        } else {
          EXPECT_EQ(r[512 * i + 510], static_cast<uint8_t>(i)) << i;
          EXPECT_EQ(r[512 * i + 511], 0xEE) << i;
          EXPECT_EQ(r[512 * i + 100], 0x5A) << i;
        }
      }
    }
  }
}

TEST(NtfsRecord, SingleRunListsAndMftPositions) {
  FileNode n;
  n.firstLba = 1000 + 8 * 0x90;
  // One byte more than three clusters, so the run has to cover four.
  n.size = 3 * 4096 + 1;
  ASSERT_TRUE(MakeSingleRunList(8, 1000, n));
  std::vector<NtfsRun> runs;
  ASSERT_TRUE(DecodeRunList(ByteView(n.blob.data(), n.blob.size()), runs));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].length, 4u);
  EXPECT_EQ(runs[0].offset, 0x90);  // two bytes, so it does not read as negative
  n.firstLba = 1001;
  EXPECT_FALSE(MakeSingleRunList(8, 1000, n));  // not on a cluster

  const std::vector<SectorExtent> mft{{100, 64}, {5000, 32}};
  // Records take two sectors, so the first extent holds numbers 0 to 31 and the second 32 to 47.
  // Record 31 lies at 100 + 62 = 162, and 48 is past the end and gets no position.
  EXPECT_EQ(MftRecordLba(mft, 0), 100u);
  EXPECT_EQ(MftRecordLba(mft, 31), 162u);
  EXPECT_EQ(MftRecordLba(mft, 32), 5000u);
  EXPECT_FALSE(MftRecordLba(mft, 48));
}

// Records count by byte offset across the MFT's extents: where a cluster is
// smaller than a record, an extent may end mid-record and the record go on
// at the start of the next one; the records after it keep their places.
TEST(NtfsRecord, RecordsAreFoundByTheirByteOffsetAcrossExtents) {
  using Pieces = std::vector<SectorExtent>;
  const std::vector<SectorExtent> mft{{100, 767}, {2000, 23}, {3000, 1}, {4000, 10}};
  struct {
    uint64_t record;
    uint32_t recordSectors;
    Pieces pieces;
  } cases[] = {
      {0, 2, {{100, 2}}},
      {382, 2, {{864, 2}}},
      {383, 2, {{866, 1}, {2000, 1}}},   // the first extent ends mid-record
      {384, 2, {{2001, 2}}},             // not one sector early
      {394, 2, {{2021, 2}}},
      {395, 2, {{3000, 1}, {4000, 1}}},  // a one-sector extent between
      {399, 2, {{4007, 2}}},
      {400, 2, {}},                      // the extents end inside it
      {401, 2, {}},                      // or before it
      {95, 8, {{860, 7}, {2000, 1}}},    // 4 KiB records
      {98, 8, {{2017, 6}, {3000, 1}, {4000, 1}}},  // over three extents
      {99, 8, {{4001, 8}}},
      {100, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "record " << c.record << " of " << c.recordSectors << " sectors");
    const Pieces got = MftRecordPieces(mft, c.record, c.recordSectors);
    ASSERT_EQ(got.size(), c.pieces.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].firstLba, c.pieces[i].firstLba);
      EXPECT_EQ(got[i].sectorCount, c.pieces[i].sectorCount);
    }
    EXPECT_EQ(MftRecordLba(mft, c.record, c.recordSectors).value_or(0), got.empty() ? 0 : got[0].firstLba);
    // The record's first sector leads back to the same pieces.
    if (!got.empty()) {
      const Pieces at = RecordPiecesAt(mft, got[0].firstLba, c.recordSectors);
      ASSERT_EQ(at.size(), got.size());
      EXPECT_EQ(at.back().firstLba, got.back().firstLba);
    }
  }
  // A sector outside the MFT, or one that starts no record, is taken as it lies.
  for (uint64_t lba : {50ull, 2002ull}) {
    const Pieces at = RecordPiecesAt(mft, lba, 2);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0].firstLba, lba);
    EXPECT_EQ(at[0].sectorCount, 2u);
  }
}

}  // namespace
}  // namespace kestrun

namespace kestrun {
namespace {

// Builds an attribute-list entry for an unnamed attribute: `vcn` is the first cluster of the part
// it describes and `record` the file record holding that part. The fixed fields take 26 bytes,
// rounded up to 32.
std::vector<uint8_t> ListEntry(uint32_t type, uint64_t vcn, uint32_t record) {
  std::vector<uint8_t> e(32, 0);
  PutU32(&e[0], type);
  PutU16(&e[4], 32);
  e[7] = 26;
  PutU64(&e[8], vcn);
  PutU32(&e[16], record);
  return e;
}

// A volume as Windows leaves a file whose record overflowed: a resident
// attribute list, the first part of $DATA in the base record and the rest in
// an extension record; and a file whose only name lies in an extension
// record. 4 KiB clusters, the MFT at sector 16.
TEST(NtfsRecord, ResidentAttributeListsJoinBaseAndExtensionRecords) {
  PartInfo part;
  part.fsType = kFsNtfs;
  part.bootSector[13] = 8;
  std::vector<uint8_t> image(512 * 512, 0);
  // Copies the record as it stands, so call this only after the last change to it, the base record
  // number included.
  auto put = [&](uint32_t number, Record& r) { std::memcpy(&image[16 * 512 + number * 1024], r.bytes().data(), 1024); };
  auto list = [](std::initializer_list<std::vector<uint8_t>> entries) {
    std::vector<uint8_t> v;
    for (const auto& e : entries) v.insert(v.end(), e.begin(), e.end());
    return v;
  };

  Record base(10);
  base.Resident(0x10, std::vector<uint8_t>(48, 0))
      .Resident(0x20, list({ListEntry(0x10, 0, 10), ListEntry(0x30, 0, 10), ListEntry(0x80, 0, 10), ListEntry(0x80, 2, 11)}))
      .Name(u"split.bin", 1);
  // The run list gets its closing zero from the padding, as 64 + 3 bytes round up to 72. 15000
  // bytes need four clusters: two here and two in the extension record.
  base.NonResident(0x80, {0x11, 0x02, 0x14}, 15000);  // clusters 20-21
  Record ext(11);
  const size_t at = ext.Next();
  // Offsets start from 0 again in each part's run list, so 0x28 is cluster 40 and not 20 + 40. The
  // file's size stands in the first part; this one carries 0.
  ext.NonResident(0x80, {0x11, 0x02, 0x28}, 0).LowestVcn(at, 2);  // clusters 40-41
  PutU32(&ext.bytes()[32], 10);
  put(10, base);
  put(11, ext);

  Record resident(12);
  resident.Resident(0x10, std::vector<uint8_t>(48, 0))
      .Resident(0x20, list({ListEntry(0x10, 0, 12), ListEntry(0x30, 0, 13), ListEntry(0x80, 0, 12)}))
      .Resident(0x80, {'h', 'e', 'l', 'l', 'o'});
  Record names(13);
  names.Name(u"elsewhere.txt", 1, 77);
  PutU32(&names.bytes()[32], 12);
  put(12, resident);
  put(13, names);

  const std::string path = ::testing::TempDir() + "/resident_lists.img";
  // The temporary stream closes at the end of this statement, so the image is complete before
  // RegionForPath opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  ReadContext ctx;
  SectorSource s(ctx);
  RegionResult r = RegionForPath(path);
  ASSERT_EQ(r.error, RegionError::kNone);
  ASSERT_TRUE(OpenSource(r.region, s));
  // 32 sectors hold 16 records, so numbers 10 to 13 lie inside the MFT.
  const std::vector<SectorExtent> mft{{16, 32}};
  NtfsGeometry g;
  g.sectorsPerCluster = 8;
  // This keeps pointers to the source and the extents, so both must outlive the parse calls below.
  RecordSource more{&s, g, &mft};

  ParsedRecord pr;
  ASSERT_TRUE(ParseFileRecord(part, base.View(), 16 + 20, NtfsParseOptions{}, pr, &more));
  EXPECT_EQ(pr.node.name, "split.bin");
  EXPECT_EQ(pr.node.size, 15000u);
  ASSERT_TRUE(pr.node.flags & kNodeExtentList);
  // The joined parts are stored as pairs of first sector and sector count: cluster 20 is sector 20
  // * 8 = 160, cluster 40 is 320, and two clusters are 16 sectors.
  ByteView blob(pr.node.blob.data(), pr.node.blob.size());
  ASSERT_EQ(blob.size(), 32u);
  EXPECT_EQ(blob.u64(0), 160u);
  EXPECT_EQ(blob.u64(8), 16u);
  EXPECT_EQ(blob.u64(16), 320u);
  EXPECT_EQ(blob.u64(24), 16u);

  ASSERT_TRUE(ParseFileRecord(part, resident.View(), 16 + 24, NtfsParseOptions{}, pr, &more));
  EXPECT_EQ(pr.node.name, "elsewhere.txt");
  EXPECT_EQ(pr.node.parentId, 77u);
  EXPECT_EQ(pr.node.size, 5u);
  EXPECT_TRUE(pr.node.flags & kNodeResident);
  // The name and parent came from record 13, but the data is still placed at record 12's own
  // sector, 16 + 12 * 2, because its five bytes lie inside that record.
  EXPECT_EQ(pr.node.firstLba, 16u + 24);

  // The extension records themselves are marked for removal, under their base.
  ASSERT_TRUE(ParseFileRecord(part, names.View(), 16 + 26, NtfsParseOptions{}, pr, &more));
  EXPECT_TRUE(pr.node.flags & kNodeRemoved);
  EXPECT_EQ(pr.node.parentId, 12u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kestrun
