#include "results/RecoveryWriter.h"

#include <filesystem>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/UserPrompt.h"
#include "engine/ScanJob.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"
#include "platform/OutputDir.h"
#include "results/PackedTime.h"
#include "results/RecoveryNames.h"

namespace kestrun {
namespace {

constexpr uint32_t kChunkSectorsOut = 8192;  // 4 MiB a read
std::atomic<int> gBusy{0};

struct BusyScope {
  BusyScope() { ++gBusy; }
  ~BusyScope() { --gBusy; }
};

bool Checked(const FileNode& n) { return n.CheckState() == 1 || n.CheckState() == 2; }

// The resident data of an NTFS file, from its FILE record.
bool ReadResident(SectorSource& s, const FileNode& n, std::vector<uint8_t>& out) {
  std::vector<uint8_t> rec;
  if (!ReadFileRecords(s, n.firstLba, 1, rec)) return false;
  ByteView r(rec.data(), rec.size());
  NtfsGeometry g;
  return r.startsWith("FILE") && ReadAttributeValue(s, g, r, kAttrData, kFileRecordBytes, out) && out.size() == n.size;
}

}  // namespace

bool ReadNodeData(SectorSource& source, const PartInfo& p, uint32_t id, uint64_t maxBytes, std::vector<uint8_t>& out) {
  out.clear();
  const FileNode* n = GetNode(p, id);
  if (!n || n->IsDirectory()) return false;
  const uint64_t want = std::min<uint64_t>(n->size, maxBytes);
  if (n->flags & kNodeResident) {
    if (!ReadResident(source, *n, out)) return false;
    out.resize(static_cast<size_t>(std::min<uint64_t>(out.size(), want)));
    return true;
  }
  std::vector<uint8_t> chunk;
  for (const auto& f : GetFileFrags(p, id, &source)) {
    if (out.size() >= want) break;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(f.sectorCount, (want - out.size() + 511) / 512));
    chunk.assign(static_cast<size_t>(count) * 512, 0);
    if (count == 0 || !ReadSectors(source, f.firstLba, count, chunk.data())) return false;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(chunk.size(), want - out.size())));
  }
  return out.size() == want;
}

bool RecoveryWriter::RecoveryBusy() { return gBusy.load() > 0; }

RecoveryWriter::RecoveryWriter(Engine& engine, ResultStore& store, WriterSettings settings)
    : engine_(engine), store_(store), settings_(std::move(settings)) {}

RecoveryWriter::~RecoveryWriter() {
  if (running_) running_->state = 2;
  if (worker_.joinable()) worker_.join();
}

std::string RecoveryWriter::CheckDestination(const std::string& folder, uint64_t totalBytes) const {
  if (folder.empty()) return "NeedSaveDir";
  int error = 0;
  auto dir = platform::OutputDir::OpenRoot(folder, &error);
  if (!dir) return "SaveDirErr";
  // Writing onto the disk being recovered could overwrite what is to be saved.
  const PartInfo source = engine_.read.CurrentDevice();
  const std::string sourceDisk = platform::DiskOfDeviceNode(source.devicePath);
  if (!sourceDisk.empty() && platform::DiskHoldingPath(folder) == sourceDisk) return "SaveDirInRecoverPart";
  std::error_code ec;
  if (!source.scopePath.empty() && source.sourceKind != kSourceImageFile) {
    const auto scope = std::filesystem::weakly_canonical(source.scopePath, ec).string();
    const auto dest = std::filesystem::weakly_canonical(folder, ec).string();
    if (!scope.empty() && dest.rfind(scope, 0) == 0) return "SaveDirInRecoverPart";
  }
  const uint64_t free = dir->FreeBytes();
  if (free != 0 && free < totalBytes / 100 * 103) return "SavePartSmall";
  return {};
}

void RecoveryWriter::CountUnder(uint32_t slot, uint32_t id, uint32_t& files, uint64_t& bytes) const {
  std::vector<uint32_t> stack{id};
  size_t guard = 0;
  while (!stack.empty() && ++guard < 50'000'000) {
    const uint32_t cur = stack.back();
    stack.pop_back();
    const FileNode* n = store_.GetStoreNode(slot, cur);
    if (!n) continue;
    if (n->IsFile()) {
      ++files;
      bytes += n->size;
    } else {
      for (uint32_t c : store_.ListChildren(slot, cur)) stack.push_back(c);
    }
  }
}

void RecoveryWriter::CountSelected(uint32_t& files, uint64_t& bytes) {
  files = 0;
  bytes = 0;
  for (uint32_t slot = 3; slot < store_.Count(); ++slot) {
    const FileNode* root = store_.GetStoreNode(slot, kRootId);
    if (!root || !Checked(*root)) continue;
    std::vector<uint32_t> stack = store_.ListChildren(slot, kRootId);
    while (!stack.empty()) {
      const uint32_t cur = stack.back();
      stack.pop_back();
      const FileNode* n = store_.GetStoreNode(slot, cur);
      if (!n || !Checked(*n)) continue;
      if (n->IsFile()) {
        ++files;
        bytes += n->size;
      } else {
        for (uint32_t c : store_.ListChildren(slot, cur)) stack.push_back(c);
      }
    }
  }
}

bool RecoveryWriter::ScanEndRuleRefuses(const std::string& operation) const {
  ScanJob* job = engine_.CurrentJob();
  const bool scanning = job && engine_.RunningThreads() > 0 &&
                        (job->JobState() == kJobRunning || job->JobState() == kJobPaused);
  if (!scanning || !settings_.mustScanEnd) return false;
  engine_.ShowMessage(FormatText(engine_.Lang("MustScanEndToHand"), {engine_.Lang(operation)}));
  return true;
}

std::shared_ptr<SaveThreadParam> RecoveryWriter::RecoverSelected(const std::string& destination, uint32_t policy) {
  if (running_ || ScanEndRuleRefuses("Recover")) return nullptr;
  // Directory check states follow their children, bottom-up.
  bool anySelected = false;
  for (uint32_t slot = 3; slot < store_.Count(); ++slot) {
    PartInfo& part = store_.Slot(slot);
    for (uint32_t id = part.nodeCount; id-- > 1;) {
      const FileNode* n = GetNode(part, id);
      if (n && n->IsFile() && Checked(*n)) store_.UpdateParentCheckState(slot, id);
    }
    const FileNode* root = store_.GetStoreNode(slot, kRootId);
    anySelected = anySelected || (root && Checked(*root));
  }
  if (!anySelected) {
    engine_.ShowMessage(engine_.Lang("SelRecoverFile"));
    return nullptr;
  }
  engine_.reporter.Report(2, "", true);
  engine_.read.ResetOtherStats();
  lastFiles_ = totalFiles_ = 0;
  lastBytes_ = totalBytes_ = 0;
  auto p = std::make_shared<SaveThreadParam>();
  p->destination = destination;
  p->readErrorPolicy = policy;
  Launch(p, true);
  return p;
}

std::shared_ptr<SaveThreadParam> RecoveryWriter::RecoverItem(uint32_t slot, uint32_t id, const std::string& destination,
                                                             uint32_t policy) {
  if (running_ || ScanEndRuleRefuses("Recover") || !store_.GetStoreNode(slot, id)) return nullptr;
  engine_.reporter.Report(28, "Quick save file", true);
  engine_.read.ResetOtherStats();
  auto p = std::make_shared<SaveThreadParam>();
  p->destination = destination;
  p->slot = slot;
  p->id = id;
  p->readErrorPolicy = policy;
  Launch(p, false);
  return p;
}

void RecoveryWriter::Launch(std::shared_ptr<SaveThreadParam> p, bool all) {
  ScanJob* job = engine_.CurrentJob();
  resumeScan_ = job && engine_.RunningThreads() > 0 && job->JobState() == kJobRunning;
  if (resumeScan_) job->Pause();
  running_ = p;
  worker_ = std::thread([this, p, all] {
    BusyScope busy;
    if (all)
      SaveAllToDirThread(*p);
    else
      SaveCurrFileThread(*p);
  });
}

bool RecoveryWriter::Wait() {
  if (worker_.joinable()) worker_.join();
  const bool finished = running_ && running_->state.load() == 3;
  if (running_ && !finished) engine_.ShowMessage(engine_.Lang("RecoverTerminat"));
  running_.reset();
  if (resumeScan_) {
    if (ScanJob* job = engine_.CurrentJob()) job->Continue();
    resumeScan_ = false;
  }
  return finished;
}

std::string RecoveryWriter::EndReport() {
  const ReadPair other = engine_.read.GetReadStats().other;
  if (other.failed != 0) {
    std::string text = FormatText(engine_.Lang("RecoverEncountErr"), {static_cast<uint64_t>(other.failed)});
    if (engine_.read.CurrentDevice().removable) text += "\n" + engine_.Lang("MaybeUsbPoorContact");
    engine_.ShowMessage(text);
    engine_.reporter.Report(24, StrFormat("Disk scan error: %u / %u", other.failed, other.total), true);
  }
  return FormatText(engine_.Lang("RecoverTotalInfo"), {static_cast<uint64_t>(lastFiles_), SizeText(lastBytes_)});
}

void RecoveryWriter::Publish() { engine_.progress.Publish(record_); }

std::unique_ptr<platform::OutputDir> RecoveryWriter::MakeOutputRoot(SaveThreadParam& p) {
  int error = 0;
  auto chosen = platform::OutputDir::OpenRoot(p.destination, &error);
  if (!chosen) return nullptr;
  std::unique_ptr<platform::OutputDir> root =
      FolderEndsWith(p.destination, settings_.saveDir) ? std::move(chosen) : chosen->MakeSubdir(SafeComponent(settings_.saveDir), &error);
  if (root) p.outputRoot = lastOutputFolder_ = root->path();
  return root;
}

void RecoveryWriter::SaveAllToDirThread(SaveThreadParam& p) {
  record_ = ScanProgress{};
  record_.kind = kProgressRecover;
  CountSelected(record_.totalFiles, record_.totalBytes);
  Publish();
  SectorSource source(engine_.read);
  OpenSourcePrompt(engine_.read.CurrentDevice(), source);
  auto root = MakeOutputRoot(p);
  if (root) {
    for (uint32_t slot = 3; slot < store_.Count() && p.state.load() != 2; ++slot) {
      const FileNode* r = store_.GetStoreNode(slot, kRootId);
      if (!r || !Checked(*r)) continue;
      int error = 0;
      std::string folderName = SafeComponent(r->name);
      auto folder = root->MakeSubdir(folderName, &error);
      if (!folder) folder = root->MakeSubdir(RepairComponent(folderName), &error);
      if (!folder) continue;
      for (uint32_t c : store_.ListChildren(slot, kRootId)) WriteTree(p, source, *folder, slot, c, true);
    }
  }
  totalFiles_ += lastFiles_;
  totalBytes_ += lastBytes_;
  Close(source);
  uint32_t running = 0;
  p.state.compare_exchange_strong(running, 3);
}

void RecoveryWriter::SaveCurrFileThread(SaveThreadParam& p) {
  record_ = ScanProgress{};
  record_.kind = kProgressRecover;
  CountUnder(p.slot, p.id, record_.totalFiles, record_.totalBytes);
  Publish();
  lastFiles_ = 0;
  lastBytes_ = 0;
  auto root = MakeOutputRoot(p);
  SectorSource source(engine_.read);
  OpenSourcePrompt(engine_.read.CurrentDevice(), source);
  if (root) WriteTree(p, source, *root, p.slot, p.id, false);
  totalFiles_ += lastFiles_;
  totalBytes_ += lastBytes_;
  Close(source);
  uint32_t running = 0;
  p.state.compare_exchange_strong(running, 3);
}

const PartInfo* RecoveryWriter::PartitionOf(uint32_t slot, uint32_t id, uint32_t& realSlot, uint32_t& realId) const {
  realSlot = slot;
  realId = id;
  if (slot & kViewSlotBit) {
    ClassView& v = const_cast<ResultStore&>(store_).View(static_cast<int>(slot & 0xFFFF));
    if (id >= v.nodes.size() || v.nodes[id].sourceSlot < 0) return nullptr;
    realSlot = static_cast<uint32_t>(v.nodes[id].sourceSlot);
    realId = v.nodes[id].sourceId;
  }
  return realSlot < store_.Count() ? &store_.Slot(realSlot) : nullptr;
}

void RecoveryWriter::WriteTree(SaveThreadParam& p, SectorSource& source, platform::OutputDir& top, uint32_t slot,
                               uint32_t id, bool checkedOnly) {
  // Depth first without recursion: deep trees from damaged disks cannot
  // exhaust the stack.
  struct Item {
    std::shared_ptr<platform::OutputDir> dir;
    uint32_t id;
  };
  std::shared_ptr<platform::OutputDir> topDir(&top, [](platform::OutputDir*) {});
  std::vector<Item> stack{{topDir, id}};
  while (!stack.empty()) {
    if (p.state.load() == 2 || source.Cancelled) return;
    Item item = stack.back();
    stack.pop_back();
    const FileNode* n = store_.GetStoreNode(slot, item.id);
    if (!n || (checkedOnly && !Checked(*n))) continue;
    const std::string name = SafeComponent(n->name);
    if (n->IsDirectory()) {
      int error = 0;
      std::unique_ptr<platform::OutputDir> sub = item.dir->MakeSubdir(name, &error);
      // Something else (a file, a link) holds the name: take a free one.
      if (!sub && (error == ELOOP || error == ENOTDIR || error == EEXIST)) {
        const std::string other = FreeName(*item.dir, name);
        if (!other.empty()) sub = item.dir->MakeSubdir(other, &error);
      }
      if (!sub) sub = item.dir->MakeSubdir(RepairComponent(name), &error);
      if (!sub) continue;
      std::shared_ptr<platform::OutputDir> shared(std::move(sub));
      const auto children = store_.ListChildren(slot, item.id);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({shared, *it});
      continue;
    }
    record_.currentName = n->name;
    record_.currentSize = n->size;
    record_.currentWritten = 0;
    uint32_t realSlot, realId;
    const PartInfo* part = PartitionOf(slot, item.id, realSlot, realId);
    if (part) WriteFile(p, source, *item.dir, *part, *n);
    ++record_.filesDone;
    Publish();
  }
}

bool RecoveryWriter::ReadChunk(SaveThreadParam& p, SectorSource& source, uint64_t lba, uint32_t count, uint8_t* buffer) {
  if (p.readErrorPolicy != kZerosForUnreadable) return ReadSectorsPrompt(engine_.read.CurrentDevice(), source, lba, count, buffer);
  if (ReadSectors(source, lba, count, buffer) || count == 1) return true;
  // Narrow the failure down so only the unreadable sectors stay zeros.
  const uint32_t half = count / 2;
  ReadChunk(p, source, lba, half, buffer);
  ReadChunk(p, source, lba + half, count - half, buffer + static_cast<size_t>(half) * 512);
  return true;
}

bool RecoveryWriter::WriteFile(SaveThreadParam& p, SectorSource& source, platform::OutputDir& dir, const PartInfo& part,
                               const FileNode& n) {
  int error = 0;
  std::string name = FreeName(dir, SafeComponent(n.name));
  std::unique_ptr<platform::OutputFile> out = name.empty() ? nullptr : dir.CreateFile(name, &error);
  if (!out) {
    name = FreeName(dir, RepairComponent(n.name));
    out = name.empty() ? nullptr : dir.CreateFile(name, &error);
  }
  if (!out) return false;
  ++lastFiles_;
  if (n.size == 0) return true;
  bool failed = false;
  const auto frags = GetFileFrags(part, n.id, &source);
  if (!frags.empty() && (n.flags & kNodeResident)) {
    std::vector<uint8_t> data;
    if (ReadResident(source, n, data) && out->Write(data.data(), data.size())) {
      lastBytes_ += data.size();
      record_.bytesWritten += data.size();
      record_.currentWritten = data.size();
    }
  } else if (!frags.empty()) {
    std::vector<uint8_t> buffer(static_cast<size_t>(kChunkSectorsOut) * 512);
    uint64_t written = 0;
    for (const auto& f : frags) {
      if (written >= n.size || failed) break;
      const uint64_t needed = (n.size - written + 511) / 512;
      const uint64_t sectors = std::min(f.sectorCount, needed);
      for (uint64_t done = 0; done < sectors; done += kChunkSectorsOut) {
        if (p.state.load() == 2) {
          failed = true;
          break;
        }
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectorsOut, sectors - done));
        if (!ReadChunk(p, source, f.firstLba + done, count, buffer.data())) {
          failed = true;
          break;
        }
        const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(count) * 512, n.size - written);
        if (!out->Write(buffer.data(), static_cast<size_t>(bytes))) {
          failed = true;
          break;
        }
        written += bytes;
        lastBytes_ += bytes;
        record_.bytesWritten += bytes;
        record_.currentWritten += bytes;
        Publish();
      }
    }
    if (failed && p.readErrorPolicy == kEmptyFailedFile) out->Truncate(0);
  }
  if (n.created != 0 && n.modified != 0)
    if (auto t = UnpackToUnixTime(n.modified)) out->SetTimes(*t, *t);
  out->Close();
  return !failed;
}

bool RecoveryWriter::QuickOpenItem(uint32_t slot, uint32_t id) {
  if (running_ || ScanEndRuleRefuses("Open")) return false;
  const FileNode* n = store_.GetStoreNode(slot, id);
  if (!n || n->IsDirectory() || settings_.tempFolder.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(settings_.tempFolder, ec);
  {
    std::lock_guard<std::mutex> g(registerLock_);
    uint64_t held = 0;
    std::erase_if(quickOpenRegister_, [&](const auto& e) {
      std::error_code rec;
      if (!std::filesystem::exists(e.first, rec) || std::filesystem::remove(e.first, rec)) return true;
      held += e.second;
      return false;
    });
    if (quickOpenRegister_.size() >= 11 || held > 536870912ull) {
      engine_.ShowMessage(engine_.Lang("CloseTempFileToOpenNew"));
      return false;
    }
  }
  engine_.reporter.Report(28, "Quick open file", true);
  auto p = std::make_shared<SaveThreadParam>();
  p->destination = settings_.tempFolder;
  p->slot = slot;
  p->id = id;
  p->readErrorPolicy = kEmptyFailedFile;
  ScanJob* job = engine_.CurrentJob();
  resumeScan_ = job && engine_.RunningThreads() > 0 && job->JobState() == kJobRunning;
  if (resumeScan_) job->Pause();
  running_ = p;
  std::string written;
  worker_ = std::thread([this, p, &written] {
    BusyScope busy;
    record_ = ScanProgress{};
    record_.kind = kProgressRecover;
    record_.totalFiles = 1;
    const FileNode* node = store_.GetStoreNode(p->slot, p->id);
    record_.totalBytes = node ? node->size : 0;
    Publish();
    int error = 0;
    auto dir = platform::OutputDir::OpenRoot(p->destination, &error);
    SectorSource source(engine_.read);
    OpenSourcePrompt(engine_.read.CurrentDevice(), source);
    uint32_t realSlot, realId;
    const PartInfo* part = PartitionOf(p->slot, p->id, realSlot, realId);
    if (dir && node && part) {
      const std::string name = FreeName(*dir, SafeComponent(node->name));
      WriteFile(*p, source, *dir, *part, *node);
      written = dir->path() + "/" + name;
    }
    Close(source);
    uint32_t running = 0;
    p->state.compare_exchange_strong(running, 3);
  });
  const bool finished = Wait();
  if (!finished || written.empty()) return false;
  {
    std::lock_guard<std::mutex> g(registerLock_);
    quickOpenRegister_.emplace_back(written, n->size);
  }
  return platform::OpenWithDesktop(written);
}

uint64_t RecoveryWriter::ReadItemHead(uint32_t slot, uint32_t id, uint8_t* buffer, uint64_t length) {
  if (!buffer || length == 0 || length > 67108864ull) return 0;
  const FileNode* n = store_.GetStoreNode(slot, id);
  uint32_t realSlot, realId;
  const PartInfo* part = PartitionOf(slot, id, realSlot, realId);
  if (!n || !part || n->IsDirectory()) return 0;
  // A tracked buffer is never written past its recorded size.
  if (const uint32_t room = MemoryAccountant::TrackedSize(buffer); room != 0 && room < length) {
    engine_.accountant.ReportMemError(kMemCopyTooLong, 130);
    length = room;
  }
  length = std::min<uint64_t>(length, n->size);
  SectorSource source(engine_.read);
  if (!OpenSource(engine_.read.CurrentDevice(), source)) return 0;
  if (n->flags & kNodeResident) {
    std::vector<uint8_t> data;
    if (!ReadResident(source, *n, data)) return 0;
    const uint64_t take = std::min<uint64_t>(length, data.size());
    std::memcpy(buffer, data.data(), static_cast<size_t>(take));
    return take;
  }
  std::vector<uint8_t> chunk(static_cast<size_t>(kChunkSectorsOut) * 512);
  uint64_t copied = 0;
  for (const auto& f : GetFileFrags(*part, n->id, &source)) {
    for (uint64_t done = 0; done < f.sectorCount && copied < length; done += kChunkSectorsOut) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({kChunkSectorsOut, f.sectorCount - done, (length - copied + 511) / 512}));
      if (!ReadSectorsPrompt(engine_.read.CurrentDevice(), source, f.firstLba + done, count, chunk.data())) return copied;
      const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(count) * 512, length - copied);
      std::memcpy(buffer + copied, chunk.data(), static_cast<size_t>(take));
      copied += take;
    }
    if (copied >= length) break;
  }
  return copied;
}

}  // namespace kestrun
