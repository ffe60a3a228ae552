// The recovery writer: copies found files from the scanned medium into a
// folder the user chose, with their names, folders and times. The source is
// only ever read; nothing is written outside the output root.
//
// Each operation runs on its own worker thread; the caller shows progress
// from the engine's progress channel (kind-3 records) and may stop it by
// setting the operation's state to 2. One operation at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/ContentCheck.h"
#include "engine/Engine.h"
#include "platform/TimedDevice.h"
#include "results/ResultStore.h"

namespace kestrun {

namespace platform {
class OutputDir;
class OutputFile;
}

enum ReadErrorPolicy : uint32_t {
  kEmptyFailedFile = 0,  // a file with a read error is left empty
  kKeepWrittenPart = 1,  // keep what was written, go on with the next file
  kZerosForUnreadable = 2,  // read on; unreadable sectors become zeros
};

// How one selected file ended.
enum class FileOutcome : uint8_t {
  kWhole = 0,       // every byte written
  kDamaged = 1,     // written, but parts could not be read, were placed by a guess, or fail the type's check
  kNotWritten = 2,  // no file was left at the destination
};

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct FileResult {
  std::string path;  // relative to the output root, "/" separated
  FileOutcome outcome = FileOutcome::kWhole;
  std::string reason;                  // why it is damaged or not written
  std::vector<ByteRange> unreadable;   // ranges of the file that could not be read or are in doubt
  ContentVerdict content = ContentVerdict::kNotChecked;  // what the check of its type said
  bool inDoubt = false;  // the ranges were read, but may not hold the file's own bytes
  bool deferred = false;  // written and named; its content check still runs (counted when it ends)
};

// What a recovery did, file by file for every file that did not end whole.
struct RecoveryReport {
  uint32_t selected = 0;
  uint32_t whole = 0;
  uint32_t damaged = 0;
  uint32_t notWritten = 0;
  uint64_t bytes = 0;
  bool stoppedByUser = false;
  std::string stopReason;  // why the recovery ended before its last file, when it did
  std::string outputRoot;
  std::vector<FileResult> problems;  // the damaged and the not written files, in order
  // Every selected file ended whole.
  bool AllWhole() const { return !stoppedByUser && stopReason.empty() && damaged == 0 && notWritten == 0; }
  // Nothing at all reached the destination.
  bool NothingWritten() const { return whole + damaged == 0 && selected != 0; }
};

struct SaveThreadParam {
  // 0 running, 2 stop asked (the file being written is removed), 3 finished,
  // 4 stop asked after the file being written.
  std::atomic<uint32_t> state{0};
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

class RecoveryWriter {
 public:
  RecoveryWriter(Engine& engine, ResultStore& store, WriterSettings settings);
  ~RecoveryWriter();

  // The destination checks of the save dialog: "" when the folder can be
  // used, else the language key of the reason (NeedSaveDir, SaveDirErr,
  // SaveDirInRecoverPart, SavePartSmall). A folder that does not exist yet
  // is judged by the nearest folder above it that does; nothing is created.
  std::string CheckDestination(const std::string& folder, uint64_t totalBytes) const;
  // The language key of the last refusal of RecoverSelected / RecoverItem /
  // QuickOpenItem, empty when the last one started.
  const std::string& LastRefusal() const { return lastRefusal_; }
  // Files and bytes that RecoverSelected would write / under one node.
  void CountSelected(uint32_t& files, uint64_t& bytes);
  void CountUnder(uint32_t slot, uint32_t id, uint32_t& files, uint64_t& bytes) const;

  // Start the operations; null when a rule refused (the user was told why).
  std::shared_ptr<SaveThreadParam> RecoverSelected(const std::string& destination, uint32_t readErrorPolicy);
  std::shared_ptr<SaveThreadParam> RecoverItem(uint32_t slot, uint32_t id, const std::string& destination,
                                               uint32_t readErrorPolicy);
  // Waits for the running operation; resumes a scan it paused. True when it finished (state 3).
  bool Wait();
  // Asks the running operation to stop: the file being written is removed
  // at once (even while a read of it waits on the device), the rest are
  // listed as not written. Wait() still follows.
  void Stop();
  // Asks the running operation to stop once the file being written is
  // finished; the rest are listed as not written. Stop() may still follow.
  void StopAfterCurrentFile();
  // Waits at most limit for the operation's worker; true when it is done.
  bool WaitFor(std::chrono::milliseconds limit);
  // "RecoverTotalInfo" text of the last run; shows "RecoverEncountErr" first when reads failed.
  std::string EndReport();

  bool QuickOpenItem(uint32_t slot, uint32_t id);
  // The first `length` bytes of a file (at most 64 MiB) for previews, or 0
  // when they cannot all be read. Any thread, while the results are not
  // being rebuilt; a device that went away ends the read instead of asking
  // the user back. stopAsked, when given, is asked while the device is read
  // and ends the read early when it says so.
  uint64_t ReadItemHead(uint32_t slot, uint32_t id, uint8_t* buffer, uint64_t length,
                        const std::function<bool()>& stopAsked = {});

  // Files written (whole or damaged) and bytes written by the last run.
  uint32_t FilesWritten() const { return report_.whole + report_.damaged; }
  uint64_t BytesWritten() const { return report_.bytes; }
  // The last run, file by file; read it after Wait().
  const RecoveryReport& Report() const { return report_; }
  const std::string& LastOutputFolder() const { return lastOutputFolder_; }
  static bool RecoveryBusy();

 private:
  bool ScanEndRuleRefuses(const std::string& operation) const;
  bool Refuse(const std::string& key);
  void Launch(std::shared_ptr<SaveThreadParam> p, bool all);
  void SaveAllToDirThread(SaveThreadParam& p);
  void SaveCurrFileThread(SaveThreadParam& p);
  std::unique_ptr<platform::OutputDir> MakeOutputRoot(SaveThreadParam& p);
  bool OpenSourceFor(SectorSource& source);
  void WriteTree(SaveThreadParam& p, SectorSource& source, platform::OutputDir* dir, const std::string& relDir,
                 uint32_t slot, uint32_t id, bool checkedOnly);
  void NotWrittenUnder(uint32_t slot, uint32_t id, const std::string& relPath, bool checkedOnly,
                       const std::string& reason);
  // keepDir, when given, is dir itself: a whole file's content check may
  // then go on beside the next files (the result says deferred, and
  // CollectChecks counts it).
  FileResult WriteFile(SaveThreadParam& p, SectorSource& source, platform::OutputDir& dir, const std::string& relDir,
                       const PartInfo& part, const FileNode& node, std::string* createdName = nullptr,
                       const std::shared_ptr<platform::OutputDir>& keepDir = nullptr);
  // Counts a result in order behind the checks still running.
  void CountInOrder(const FileResult& r);
  // Gives the files whose checks ended their verdict, times and count, in
  // the order they were written; with all, waits for every check.
  void CollectChecks(bool all);
  bool GiveFinalName(platform::OutputDir& dir, const std::string& part, std::string& name, const std::string& original,
                     int& error);
  bool CopyExtents(SaveThreadParam& p, SectorSource& source, platform::OutputFile& out, const PartInfo& part,
                   const FileNode& n, FileResult& result);
  static void JudgeContent(const ContentCheckResult& c, bool carved, uint64_t size, uint64_t guess, FileResult& result);
  bool CopyDecoded(SaveThreadParam& p, SectorSource& source, platform::OutputFile& out, const PartInfo& part,
                   const FileNode& n, FileResult& result);
  // The data of the files about to be written, read ahead together.
  struct ReadAhead;
  void ReadAheadFor(SaveThreadParam& p, SectorSource& source, uint32_t slot, const std::vector<uint32_t>& ids);
  void Count(const FileResult& r);
  void Publish();
  const PartInfo* PartitionOf(uint32_t slot, uint32_t id, uint32_t& realSlot, uint32_t& realId) const;

  Engine& engine_;
  ResultStore& store_;
  WriterSettings settings_;
  std::thread worker_;
  std::shared_ptr<SaveThreadParam> running_;
  bool resumeScan_ = false;
  ScanProgress record_;
  RecoveryReport report_;
  std::string lastOutputFolder_;
  std::string lastRefusal_;
  std::string stopReason_;
  std::atomic<bool> workerDone_{true};  // set by the worker when the destination or the source failed
  // The working copy being written, so that Stop() can remove it from
  // another thread; guarded by partLock_.
  std::mutex partLock_;
  platform::OutputDir* partDir_ = nullptr;
  std::string partName_;
  bool partRemoved_ = false;
  std::unique_ptr<ReadAhead> readAhead_;  // worker thread only
  // Results waiting behind content checks that run on threads of their own
  // (each check owns its bytes; only the worker thread touches the queue).
  struct PendingCheck;
  std::deque<std::unique_ptr<PendingCheck>> pendingChecks_;
  uint64_t pendingCheckBytes_ = 0;
  std::vector<uint32_t> readAheadIds_;    // to be read ahead by the next WriteFile
  uint32_t readAheadSlot_ = 0;
  platform::AlignedBuffer copyBuffer_;    // worker thread only
  std::mutex registerLock_;
  std::vector<std::pair<std::string, uint64_t>> quickOpenRegister_;
};

}  // namespace kestrun
