// The recovery writer: copies found files from the scanned medium into a
// folder the user chose, with their names, folders and times. The source is
// only ever read; nothing is written outside the output root.
//
// Each operation runs on its own worker thread; the caller shows progress
// from the engine's progress channel (kind-3 records) and may stop it by
// setting the operation's state to 2. One operation at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "results/ResultStore.h"

namespace kestrun {

namespace platform {
class OutputDir;
}

enum ReadErrorPolicy : uint32_t {
  kEmptyFailedFile = 0,  // a file with a read error is left empty
  kKeepWrittenPart = 1,  // keep what was written, go on with the next file
  kZerosForUnreadable = 2,  // read on; unreadable sectors become zeros
};

struct SaveThreadParam {
  std::atomic<uint32_t> state{0};  // 0 running, 2 stop asked, 3 finished
  std::string destination;
  uint32_t slot = 0;
  uint32_t id = 0;
  uint32_t existingChoice = 1;  // recorded; a free numbered name is always chosen
  uint32_t readErrorPolicy = kKeepWrittenPart;
  std::string outputRoot;       // set by the worker
};

struct WriterSettings {
  std::string saveDir = "Kestrun Recovered";  // "SaveDir"
  bool mustScanEnd = false;                   // "MustScanEnd"
  std::string tempFolder;                     // where quick open puts its copies
};

// The data of a file node, at most maxBytes of it (resident NTFS data, or
// the sectors of its extents); false when it cannot be read.
bool ReadNodeData(SectorSource& source, const PartInfo& partition, uint32_t id, uint64_t maxBytes,
                  std::vector<uint8_t>& out);

class RecoveryWriter {
 public:
  RecoveryWriter(Engine& engine, ResultStore& store, WriterSettings settings);
  ~RecoveryWriter();

  // The destination checks of the save dialog: "" when the folder can be
  // used, else the language key of the reason (NeedSaveDir, SaveDirErr,
  // SaveDirInRecoverPart, SavePartSmall).
  std::string CheckDestination(const std::string& folder, uint64_t totalBytes) const;
  // Files and bytes that RecoverSelected would write / under one node.
  void CountSelected(uint32_t& files, uint64_t& bytes);
  void CountUnder(uint32_t slot, uint32_t id, uint32_t& files, uint64_t& bytes) const;

  // Start the operations; null when a rule refused (the user was told why).
  std::shared_ptr<SaveThreadParam> RecoverSelected(const std::string& destination, uint32_t readErrorPolicy);
  std::shared_ptr<SaveThreadParam> RecoverItem(uint32_t slot, uint32_t id, const std::string& destination,
                                               uint32_t readErrorPolicy);
  // Waits for the running operation; resumes a scan it paused. True when it finished (state 3).
  bool Wait();
  // "RecoverTotalInfo" text of the last run; shows "RecoverEncountErr" first when reads failed.
  std::string EndReport();

  bool QuickOpenItem(uint32_t slot, uint32_t id);
  // The first `length` bytes of a file (at most 64 MiB) for previews.
  uint64_t ReadItemHead(uint32_t slot, uint32_t id, uint8_t* buffer, uint64_t length);

  uint32_t FilesWritten() const { return lastFiles_; }
  uint64_t BytesWritten() const { return lastBytes_; }
  const std::string& LastOutputFolder() const { return lastOutputFolder_; }
  static bool RecoveryBusy();

 private:
  bool ScanEndRuleRefuses(const std::string& operation) const;
  void Launch(std::shared_ptr<SaveThreadParam> p, bool all);
  void SaveAllToDirThread(SaveThreadParam& p);
  void SaveCurrFileThread(SaveThreadParam& p);
  std::unique_ptr<platform::OutputDir> MakeOutputRoot(SaveThreadParam& p);
  void WriteTree(SaveThreadParam& p, SectorSource& source, platform::OutputDir& dir, uint32_t slot, uint32_t id,
                 bool checkedOnly);
  bool WriteFile(SaveThreadParam& p, SectorSource& source, platform::OutputDir& dir, const PartInfo& part,
                 const FileNode& node);
  bool ReadChunk(SaveThreadParam& p, SectorSource& source, uint64_t lba, uint32_t count, uint8_t* buffer);
  void Publish();
  const PartInfo* PartitionOf(uint32_t slot, uint32_t id, uint32_t& realSlot, uint32_t& realId) const;

  Engine& engine_;
  ResultStore& store_;
  WriterSettings settings_;
  std::thread worker_;
  std::shared_ptr<SaveThreadParam> running_;
  bool resumeScan_ = false;
  ScanProgress record_;
  uint32_t lastFiles_ = 0, totalFiles_ = 0;
  uint64_t lastBytes_ = 0, totalBytes_ = 0;
  std::string lastOutputFolder_;
  std::mutex registerLock_;
  std::vector<std::pair<std::string, uint64_t>> quickOpenRegister_;
};

}  // namespace kestrun
