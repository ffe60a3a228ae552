#include "platform/TimedDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kestrun::platform {

using Clock = std::chrono::steady_clock;

namespace {

// Staging memory above this is let go after the read that needed it.
constexpr size_t kKeptStaging = 8u << 20;

std::shared_ptr<uint8_t> AllocAligned(size_t bytes) {
  void* p = nullptr;
  if (bytes == 0 || posix_memalign(&p, 4096, bytes) != 0) return nullptr;
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

}  // namespace

bool AlignedBuffer::Reserve(size_t bytes) {
  if (mem_ && size_ >= bytes) return true;
  mem_.reset();
  size_ = 0;
  mem_ = AllocAligned(std::max<size_t>(bytes, 4096));
  if (mem_) size_ = std::max<size_t>(bytes, 4096);
  return mem_ != nullptr;
}

void AlignedBuffer::Release() {
  mem_.reset();
  size_ = 0;
}

bool AlignedBuffer::Renew(std::shared_ptr<void>& old) {
  old = mem_;
  mem_ = AllocAligned(size_);
  if (!mem_) size_ = 0;
  return mem_ != nullptr;
}

// One batch: its pieces, where they stand, and the memory they land in.
// Shared with the lanes that work on it, so that memory parked after a
// time-out lives as long as a request may still write into it.
struct TimedDevice::Batch {
  enum Phase : uint8_t { kWaiting, kOnDevice, kDone };
  struct Piece {
    Phase phase = kWaiting;
    IoStatus result;
    Clock::time_point started;
  };

  std::mutex lock;
  std::condition_variable cv;
  // Guarded by lock.
  std::vector<ReadPiece> pieces;
  std::vector<Piece> state;
  uint8_t* dst = nullptr;
  size_t next = 0;    // the next piece to issue
  size_t limit = 0;   // pieces below this may be issued
  bool cancelled = false;
  std::shared_ptr<void> parked;
};

// One helper thread. Shared with its thread, so that a lane abandoned in a
// hung request outlives the TimedDevice.
struct TimedDevice::Lane {
  std::shared_ptr<BlockDevice> device;
  std::thread thread;  // touched only by the TimedDevice's caller
  std::mutex lock;
  std::condition_variable cv;
  // Guarded by lock.
  std::shared_ptr<Batch> batch;
  bool inFlight = false;  // the device is working on a piece
  bool stop = false;

  static void Run(std::shared_ptr<Lane> lane) {
    Lane& s = *lane;
    for (;;) {
      std::shared_ptr<Batch> b;
      {
        std::unique_lock<std::mutex> g(s.lock);
        s.cv.wait(g, [&] { return s.stop || s.batch; });
        if (s.stop) return;
        b = s.batch;
      }
      for (;;) {
        size_t index;
        ReadPiece piece;
        uint8_t* dst;
        {
          std::unique_lock<std::mutex> g(b->lock);
          b->cv.wait(g, [&] { return b->cancelled || b->next >= b->pieces.size() || b->next < b->limit; });
          if (b->cancelled || b->next >= b->pieces.size()) break;
          index = b->next++;
          piece = b->pieces[index];
          dst = b->dst;
          b->state[index].phase = Batch::kOnDevice;
          b->state[index].started = Clock::now();
          // Marked while the batch lock is held: the caller never sees a
          // piece on the device whose lane is not busy.
          std::lock_guard<std::mutex> l(s.lock);
          s.inFlight = true;
        }
        b->cv.notify_all();  // its time runs from now
        const IoStatus r = s.device->ReadAt(piece.offset, piece.bytes, dst + piece.bufferOffset);
        {
          std::lock_guard<std::mutex> g(b->lock);
          {
            std::lock_guard<std::mutex> l(s.lock);
            s.inFlight = false;
          }
          b->state[index].phase = Batch::kDone;
          b->state[index].result = r;
          if (!r.ok)
            b->cancelled = true;  // nothing after a failed piece is issued
          else
            b->limit = b->pieces.size();
        }
        b->cv.notify_all();
      }
      std::lock_guard<std::mutex> g(s.lock);
      if (s.batch == b) s.batch.reset();
    }
  }
};

TimedDevice::TimedDevice(std::shared_ptr<BlockDevice> device) : device_(std::move(device)) {}

TimedDevice::~TimedDevice() {
  for (auto& lane : lanes_) {
    bool busy;
    {
      std::lock_guard<std::mutex> g(lane->lock);
      lane->stop = true;
      busy = lane->inFlight;
    }
    lane->cv.notify_all();
    // A lane stuck in a hung request ends by itself when the request
    // returns; nobody waits for it.
    if (busy)
      lane->thread.detach();
    else
      lane->thread.join();
  }
}

size_t TimedDevice::HungRequests() {
  size_t n = 0;
  for (auto& lane : lanes_) {
    std::lock_guard<std::mutex> g(lane->lock);
    n += lane->inFlight;
  }
  return n;
}

BatchResult TimedDevice::ReadBatch(const std::vector<ReadPiece>& pieces, ReadTarget& target) {
  BatchResult out;
  out.status = {true, 0};
  if (pieces.empty()) return out;
  if (!target.data()) {
    out.status = {false, ENOMEM};
    return out;
  }
  // Between batches a lane is busy only with a request abandoned after its
  // time-out: a batch never returns while a piece it waited for is on the
  // device, unless that piece hung.
  const size_t depth = std::min(kDepth, pieces.size());
  std::vector<Lane*> use;
  for (auto& lane : lanes_) {
    if (use.size() == depth) break;
    std::lock_guard<std::mutex> g(lane->lock);
    if (!lane->inFlight) use.push_back(lane.get());
  }
  while (use.size() < depth && lanes_.size() < kMaxLanes) {
    auto lane = std::make_shared<Lane>();
    lane->device = device_;
    lane->thread = std::thread(Lane::Run, lane);
    lanes_.push_back(lane);
    use.push_back(lane.get());
  }
  if (use.empty()) {
    out.status = {false, ETIMEDOUT};
    out.refused = true;
    return out;
  }

  auto b = std::make_shared<Batch>();
  b->pieces = pieces;
  b->state.resize(pieces.size());
  b->dst = target.data();
  b->limit = lastFailed_ ? 1 : pieces.size();
  for (Lane* lane : use) {
    {
      std::lock_guard<std::mutex> g(lane->lock);
      lane->batch = b;
    }
    lane->cv.notify_all();
  }

  std::unique_lock<std::mutex> g(b->lock);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto limit = std::chrono::milliseconds(pieces[i].timeoutMs);
    Batch::Piece& p = b->state[i];
    // Each piece has its time from the moment it reached the device. A free
    // lane takes it at once; the bound only guards against a lane that never
    // runs.
    bool ok = b->cv.wait_for(g, limit + std::chrono::seconds(30), [&] { return p.phase != Batch::kWaiting; });
    if (ok) ok = b->cv.wait_until(g, p.started + limit, [&] { return p.phase == Batch::kDone; });
    if (!ok) {
      out.status = {false, ETIMEDOUT};
      break;
    }
    if (!p.result.ok) {
      out.status = p.result;
      break;
    }
    ++out.piecesRead;
  }
  lastFailed_ = !out.status.ok;
  if (out.status.ok) return out;

  // A failure: nothing more is issued. The pieces still on the device end
  // in their own time, or they hung too.
  b->cancelled = true;
  b->cv.notify_all();
  std::vector<size_t> hung;
  for (size_t j = 0; j < pieces.size(); ++j) {
    Batch::Piece& p = b->state[j];
    if (p.phase != Batch::kOnDevice) continue;
    if (!b->cv.wait_until(g, p.started + std::chrono::milliseconds(pieces[j].timeoutMs),
                          [&] { return p.phase == Batch::kDone; }))
      hung.push_back(j);
  }
  if (hung.empty()) return out;
  std::sort(hung.begin(), hung.end(), [&](size_t x, size_t y) { return pieces[x].bufferOffset < pieces[y].bufferOffset; });
  // The memory stays with the hung requests; the target gets new memory
  // with everything but their pieces, which were not read.
  uint8_t* old = b->dst;
  const size_t size = target.size();
  if (!target.Renew(b->parked)) {
    out.status = {false, ENOMEM};
    return out;
  }
  uint8_t* now = target.data();
  size_t at = 0;
  for (size_t j : hung) {
    const size_t from = std::min(pieces[j].bufferOffset, size);
    const size_t to = std::min(from + pieces[j].bytes, size);
    if (from > at) std::memcpy(now + at, old + at, from - at);
    std::memset(now + from, 0, to - from);
    at = std::max(at, to);
  }
  if (size > at) std::memcpy(now + at, old + at, size - at);
  return out;
}

BatchResult TimedDevice::ReadBatch(const std::vector<ReadPiece>& pieces, uint8_t* dst) {
  if (pieces.empty()) return ReadBatch(pieces, staging_);
  // The pieces of a batch are one run of the caller's buffer.
  size_t first = SIZE_MAX, end = 0;
  for (const ReadPiece& p : pieces) {
    first = std::min(first, p.bufferOffset);
    end = std::max(end, p.bufferOffset + p.bytes);
  }
  BatchResult out;
  if (!staging_.Reserve(end - first)) {
    out.status = {false, ENOMEM};
    return out;
  }
  std::vector<ReadPiece> local = pieces;
  for (ReadPiece& p : local) p.bufferOffset -= first;
  out = ReadBatch(local, staging_);
  if (uint8_t* from = staging_.data())
    for (size_t i = 0; i < out.piecesRead; ++i)
      std::memcpy(dst + pieces[i].bufferOffset, from + local[i].bufferOffset, pieces[i].bytes);
  if (staging_.size() > kKeptStaging) staging_.Release();
  return out;
}

IoStatus TimedDevice::Read(uint64_t offset, uint32_t bytes, uint8_t* dst, uint32_t timeoutMs) {
  return ReadBatch({ReadPiece{offset, bytes, 0, timeoutMs}}, dst).status;
}

}  // namespace kestrun::platform
