// Engine: the objects the application creates once and hands down: the read
// context (settings, counters, CurrentDevice), the memory accountant, the
// event reporter, the user prompt, the front end's event sink, the scan hooks,
// the shared progress snapshot, the persistent scan options and the running
// thread count. Two engines can live side by side (tests do that).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/ReportEvent.h"
#include "base/TrackedMemory.h"
#include "engine/ScanHooks.h"
#include "engine/ScanProgress.h"
#include "engine/ScanTypes.h"
#include "engine/imaging/ImageParams.h"
#include "io/SectorSource.h"

namespace kestrun {

class ScanJob;
class UserPrompt;

// Makes p the CurrentDevice and sets MaxSectorsPerRead for the coming scan:
// 1 MiB, 32 KiB while imaging (mode 11), 128 KiB for USB devices below 140 GiB.
void SelectDevice(ReadContext& context, const PartInfo& p, int scanMode);

class Engine {
 public:
  explicit Engine(MemoryAccountant& accountant = ProcessAccountant(), EventReporter& reporter = ProcessReporter());
  ~Engine();

  void SetPrompt(UserPrompt* prompt);
  void SetLanguage(std::function<std::string(const std::string&)> langText);
  std::string Lang(const std::string& key) const { return read.Lang(key); }
  UserPrompt* prompt() const { return read.prompt; }
  // Shows a plain message through the prompt.
  void ShowMessage(const std::string& text);

  void ThreadBegin(const char* name);
  void ThreadEnd(const char* name);
  int RunningThreads() const { return runningThreads_.load(); }

  // A kind-11 status line for the progress display.
  void PublishStatus(const std::string& title, const std::string& text, const std::string& third = {});

  ReadContext read;
  MemoryAccountant& accountant;
  EventReporter& reporter;
  EngineEvents* events = nullptr;  // null: the default behaviour of EngineEvents
  ScanHooks* hooks = nullptr;      // null: no recognisers
  ProgressChannel progress;
  // Kept across scans: the last settings the user chose.
  ScanOptions options;
  bool OptionsSet = false;
  // The next imaging run (SetImageParams), and how the last one ended.
  ImageSettings imaging;
  ImagingOutcome imagingOutcome;
  // Available memory in MiB, when known (for the result extras rule).
  std::function<std::optional<MemoryStatus>()> memoryStatus;
  // Clock of the scans (milliseconds since 1970); empty: the system clock.
  std::function<uint64_t()> nowMs;

  // Saved scans, installed by the layer that keeps them (empty: none).
  // saveScan writes the job's state (worker thread, between chunks);
  // findSave names the saved scan a new job continues (asking the user
  // where that is the rule; empty: none); loadScan reads it into the job.
  std::function<bool(ScanJob&)> saveScan;
  std::function<std::string(ScanJob&)> findSave;
  std::function<bool(ScanJob&, const std::string&)> loadScan;
  // What the next jobs do at their end: 0 ask whether to save, 1 save, 2 not.
  std::atomic<int> saveAtEndRule{0};

  ScanJob* CurrentJob() const { return job_.get(); }
  // Waits for the current job's threads and drops it.
  void FinishJob();

 private:
  friend bool StartScan(Engine&, const PartInfo&, int);
  std::atomic<int> runningThreads_{0};
  EngineEvents defaultEvents_;
  ScanHooks defaultHooks_;
  std::unique_ptr<ScanJob> job_;

 public:
  EngineEvents& Events() { return events ? *events : defaultEvents_; }
  ScanHooks& Hooks() { return hooks ? *hooks : defaultHooks_; }
};

}  // namespace kestrun
