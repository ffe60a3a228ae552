#include "platform/TimedDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kestrun::platform {

// One helper thread and its two buffers. Shared with its thread, so that a
// lane abandoned in a hung request outlives the TimedDevice.
struct TimedDevice::Lane {
  struct Slot {
    uint8_t* buffer = nullptr;  // 4096-aligned for direct I/O
    size_t capacity = 0;
    bool full = false;          // holds a finished piece the caller has not copied yet
    size_t piece = 0;
    IoStatus result;
  };

  std::shared_ptr<BlockDevice> device;
  std::thread thread;  // touched only by the TimedDevice's caller
  std::mutex lock;
  std::condition_variable cv;
  // Guarded by lock.
  std::vector<ReadPiece> batch;
  size_t nextToIssue = 0;
  bool cancelled = true;  // no batch, or the caller gave up on the rest of it
  bool inFlight = false;  // the device is working on a piece
  bool stop = false;
  Slot slots[2];

  ~Lane() {
    for (auto& s : slots) std::free(s.buffer);
  }
  bool CanIssue() const {
    return !cancelled && nextToIssue < batch.size() && !slots[nextToIssue % 2].full;
  }

  static void Run(std::shared_ptr<Lane> lane) {
    Lane& s = *lane;
    std::unique_lock<std::mutex> g(s.lock);
    for (;;) {
      s.cv.wait(g, [&] { return s.stop || s.CanIssue(); });
      if (s.stop) return;
      const size_t index = s.nextToIssue++;
      const ReadPiece piece = s.batch[index];
      Slot& slot = s.slots[index % 2];
      if (slot.capacity < piece.bytes) {
        void* p = nullptr;
        std::free(slot.buffer);
        slot.buffer = posix_memalign(&p, 4096, piece.bytes) == 0 ? static_cast<uint8_t*>(p) : nullptr;
        slot.capacity = slot.buffer ? piece.bytes : 0;
      }
      uint8_t* buf = slot.buffer;
      s.inFlight = true;
      g.unlock();
      IoStatus r = buf ? s.device->ReadAt(piece.offset, piece.bytes, buf) : IoStatus{false, ENOMEM};
      g.lock();
      s.inFlight = false;
      slot.result = r;
      slot.piece = index;
      slot.full = true;
      if (!r.ok) s.cancelled = true;  // nothing after a failed piece is read
      s.cv.notify_all();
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
      lane->cancelled = true;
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

TimedDevice::Lane* TimedDevice::FreeLane() {
  // Between batches a lane is busy only with a request abandoned after its
  // time-out: a failed piece stops its lane, and a batch read whole leaves
  // nothing behind.
  for (auto& lane : lanes_) {
    std::lock_guard<std::mutex> g(lane->lock);
    if (!lane->inFlight) return lane.get();
  }
  if (lanes_.size() >= kMaxLanes) return nullptr;
  auto lane = std::make_shared<Lane>();
  lane->device = device_;
  lane->thread = std::thread(Lane::Run, lane);
  lanes_.push_back(lane);
  return lane.get();
}

BatchResult TimedDevice::ReadBatch(const std::vector<ReadPiece>& pieces, uint8_t* dst) {
  BatchResult out;
  out.status = {true, 0};
  if (pieces.empty()) return out;
  Lane* lane = FreeLane();
  if (!lane) {
    out.status = {false, ETIMEDOUT};
    out.refused = true;
    return out;
  }
  Lane& s = *lane;
  std::unique_lock<std::mutex> g(s.lock);
  s.batch = pieces;
  s.nextToIssue = 0;
  s.slots[0].full = s.slots[1].full = false;
  s.cancelled = false;
  s.cv.notify_all();
  for (size_t i = 0; i < pieces.size(); ++i) {
    Lane::Slot& slot = s.slots[i % 2];
    if (!s.cv.wait_for(g, std::chrono::milliseconds(pieces[i].timeoutMs), [&] { return slot.full && slot.piece == i; })) {
      out.status = {false, ETIMEDOUT};  // the hung piece finishes into the lane's buffer
      break;
    }
    if (!slot.result.ok) {
      out.status = slot.result;
      break;
    }
    // Copy without the lock so the lane can go on with the next piece.
    g.unlock();
    std::memcpy(dst + pieces[i].bufferOffset, slot.buffer, pieces[i].bytes);
    g.lock();
    slot.full = false;
    ++out.piecesRead;
    s.cv.notify_all();
  }
  s.cancelled = true;
  s.slots[0].full = s.slots[1].full = false;
  return out;
}

IoStatus TimedDevice::Read(uint64_t offset, uint32_t bytes, uint8_t* dst, uint32_t timeoutMs) {
  return ReadBatch({ReadPiece{offset, bytes, 0, timeoutMs}}, dst).status;
}

}  // namespace kestrun::platform
