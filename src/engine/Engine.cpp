/*
 * Ties the current scan job to the prompt, read context and progress channel it uses, and supplies
 * the default handling of read trouble. Both handlers pause the job, ask through the prompt and
 * return the answer to the reader thread. With no prompt set, the answer counts as a refusal.
 */
#include "engine/Engine.h"

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/Trace.h"
#include "base/UserPrompt.h"
#include "engine/ScanJob.h"

namespace kestrun {

Engine::Engine(MemoryAccountant& acc, EventReporter& rep) : accountant(acc), reporter(rep) {}

// The job keeps a reference to this engine, so its threads must end before the members go.
Engine::~Engine() { FinishJob(); }

void Engine::SetPrompt(UserPrompt* p) { read.prompt = p; }

void Engine::SetLanguage(std::function<std::string(const std::string&)> langText) { read.langText = std::move(langText); }

void Engine::ShowMessage(const std::string& text) {
  if (read.prompt) read.prompt->AskUser(text, "", "");
}

// Needs a matching ThreadEnd: StartScan refuses a new scan while the count is not zero.
void Engine::ThreadBegin(const char* name) {
  ++runningThreads_;
  TraceLine(std::string("Thread begin: ") + name);
}

void Engine::ThreadEnd(const char* name) {
  --runningThreads_;
  TraceLine(std::string("Thread end: ") + name);
}

void Engine::PublishStatus(const std::string& title, const std::string& text, const std::string& third) {
  progress.Publish(MakeStatusRecord(title, text, third));
}

void Engine::FinishJob() {
  if (job_) job_->Join();
  job_.reset();
}

bool EngineEvents::DeviceLost(ScanJob& job) {
  Engine& e = job.engine();
  job.Pause();
  bool retry = e.prompt() && e.prompt()->AskUser(e.Lang("UsbNeedRetry") + " " + job.region().title, e.Lang("Retry"),
                                                  e.Lang("Cancel"));
  // A Stop given while the question was open stays: Retry leaves it alone.
  if (retry)
    job.Retry();
  else
    job.SetWaitingForDevice(true);
  return retry;
}

bool EngineEvents::ReadsFailing(ScanJob& job, uint64_t chunks) {
  Engine& e = job.engine();
  // False when the job was already paused or stopped; Retry is then skipped and that state stays.
  const bool paused = job.Pause();
  const std::string text = FormatText(e.Lang("ReadFailRun"), {chunks, SizeText(chunks * kChunkDataBytes)});
  const bool readOn = e.prompt() && e.prompt()->AskUser(text + " " + job.region().title, e.Lang("Retry"), e.Lang("Stop"));
  if (paused) job.Retry();  // either answer goes on: reading, or building the results
  return readOn;
}

void SelectDevice(ReadContext& ctx, const PartInfo& p, int scanMode) {
  ctx.SetCurrentDevice(p);
  uint32_t n = 2048;
  // Imaging is tested first, so a small removable device being imaged gets 64 sectors, not 256.
  if (scanMode == kModeImaging)
    n = 64;
  else if (p.removable && p.deviceSectors < 0x11800000ULL)
    n = 256;
  ctx.MaxSectorsPerRead = n;
}

}  // namespace kestrun
