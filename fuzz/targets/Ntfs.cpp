// Fuzz entries for the NTFS record layer: a FILE record (parse and
// summary), a run list, an index block, and an LZNT1 compression unit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parsefilesystem/parsentfs/Lznt1.h"
#include "parsefilesystem/parsentfs/NtfsFileRecord.h"
#include "parsefilesystem/parsentfs/NtfsIndex.h"

using namespace kestrun;

int FuzzFileRecord(const uint8_t* data, size_t size) {
  std::vector<uint8_t> rec(kFileRecordBytes, 0);
  std::copy(data, data + std::min<size_t>(size, rec.size()), rec.begin());
  ApplyFixedUpdateSequence(rec.data());
  PartInfo p;
  p.fsType = kFsNtfs;
  p.bootSector[13] = size > 0 ? static_cast<uint8_t>(1u << (data[0] % 8)) : 8;
  ParsedRecord pr;
  if (ParseFileRecord(p, ByteView(rec.data(), rec.size()), 100, NtfsParseOptions{}, pr)) {
    AddRootAndLost(p, "Lost");
    pr.node.id = 6 + pr.node.id % 1000;  // keep the table small: the fuzz target is the record decoder
    AddNode(p, pr.node, false);
    ResolveAttributeLists(p);
    GetFileFrags(p, pr.node.id);
  }
  FileRecordSummary s;
  if (SummariseFileRecord(ByteView(rec.data(), rec.size()), s)) {
    FileNode n;
    NodeFromSummary(p, s, 100, n);
  }
  return 0;
}

int FuzzRunList(const uint8_t* data, size_t size) {
  std::vector<NtfsRun> runs;
  if (DecodeRunList(ByteView(data, size), runs)) RunsToExtents(runs, 2048, 8);
  return 0;
}

int FuzzIndexBlock(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(kIndexBlockBytes, 0);
  std::copy(data, data + std::min<size_t>(size, block.size()), block.begin());
  std::vector<FileNode> out;
  ApplyIndexFixups(block.data(), block.size());
  ParseIndexBlock(ByteView(block.data(), block.size()), out);
  IndexBlockReferences(ByteView(block.data(), block.size()));
  return 0;
}

int FuzzLznt1(const uint8_t* data, size_t size) {
  // A unit of 16 clusters of 4 KiB, the largest NTFS compresses.
  std::vector<uint8_t> out(65536);
  Lznt1DecompressUnit(ByteView(data, size), out.data(), out.size());
  return 0;
}
