#include "platform/TimedDevice.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kestrun::platform {
namespace {

// Batches this large come from a scan reading in order; small reads (a file's
// extents, a boot sector) do not make the device read on.
constexpr uint64_t kReadOnFrom = 1 << 20;

}  // namespace

struct TimedDevice::State {
  struct Slot {
    uint8_t* buffer = nullptr;  // 4096-aligned for direct I/O
    size_t capacity = 0;
    bool full = false;          // holds a finished piece the caller has not copied yet
    size_t piece = 0;
    IoStatus result;
  };

  std::shared_ptr<BlockDevice> device;
  std::mutex lock;
  std::condition_variable cv;
  // Guarded by lock.
  std::vector<ReadPiece> batch;
  size_t nextToIssue = 0;
  bool cancelled = false;  // the caller gave up on the rest of the batch
  bool inFlight = false;   // the device is working on a piece
  bool stop = false;
  // After a batch that ended well, the helper reads on: the piece that
  // follows it, in case the next batch starts there (a scan reads in order).
  bool readingOn = false;
  Slot slots[2];

  ~State() {
    for (auto& s : slots) std::free(s.buffer);
  }
  bool CanIssue() const {
    return !cancelled && nextToIssue < batch.size() && !slots[nextToIssue % 2].full;
  }
};

TimedDevice::TimedDevice(std::shared_ptr<BlockDevice> device)
    : device_(std::move(device)), state_(std::make_shared<State>()) {
  state_->device = device_;
  worker_ = std::thread(Run, state_);
}

TimedDevice::~TimedDevice() {
  bool busy;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->stop = true;
    state_->cancelled = true;
    busy = state_->inFlight;
  }
  state_->cv.notify_all();
  // A helper stuck in a hung request keeps the device and its state alive and
  // ends by itself when the request returns.
  if (busy)
    worker_.detach();
  else
    worker_.join();
}

void TimedDevice::Run(std::shared_ptr<State> s) {
  std::unique_lock<std::mutex> g(s->lock);
  for (;;) {
    s->cv.wait(g, [&] { return s->stop || s->CanIssue(); });
    if (s->stop) return;
    const size_t index = s->nextToIssue++;
    const ReadPiece piece = s->batch[index];
    State::Slot& slot = s->slots[index % 2];
    if (slot.capacity < piece.bytes) {
      void* p = nullptr;
      std::free(slot.buffer);
      slot.buffer = posix_memalign(&p, 4096, piece.bytes) == 0 ? static_cast<uint8_t*>(p) : nullptr;
      slot.capacity = slot.buffer ? piece.bytes : 0;
    }
    uint8_t* buf = slot.buffer;
    s->inFlight = true;
    g.unlock();
    IoStatus r = buf ? s->device->ReadAt(piece.offset, piece.bytes, buf) : IoStatus{false, ENOMEM};
    g.lock();
    s->inFlight = false;
    slot.result = r;
    slot.piece = index;
    slot.full = true;
    if (!r.ok) s->cancelled = true;  // nothing after a failed piece is read
    s->cv.notify_all();
  }
}

BatchResult TimedDevice::ReadBatch(const std::vector<ReadPiece>& pieces, uint8_t* dst) {
  State& s = *state_;
  BatchResult out;
  std::unique_lock<std::mutex> g(s.lock);
  const uint32_t firstTimeout = pieces.empty() ? 0 : pieces.front().timeoutMs;
  const bool continues = s.readingOn && !pieces.empty() && s.batch.size() == 1 &&
                         s.batch[0].offset == pieces[0].offset && s.batch[0].bytes == pieces[0].bytes && !s.cancelled;
  s.readingOn = false;
  if (continues) {
    // The helper has read (or is reading) the first piece already: keep it.
    s.batch = pieces;
  } else {
    s.cancelled = true;
    // Drain a request abandoned earlier (or read on in vain).
    if (s.inFlight && !s.cv.wait_for(g, std::chrono::milliseconds(firstTimeout), [&] { return !s.inFlight; })) {
      out.status = {false, ETIMEDOUT};
      return out;
    }
    s.batch = pieces;
    s.nextToIssue = 0;
    s.slots[0].full = s.slots[1].full = false;
  }
  s.cancelled = false;
  s.cv.notify_all();
  out.status = {true, 0};
  for (size_t i = 0; i < pieces.size(); ++i) {
    State::Slot& slot = s.slots[i % 2];
    if (!s.cv.wait_for(g, std::chrono::milliseconds(pieces[i].timeoutMs), [&] { return slot.full && slot.piece == i; })) {
      s.cancelled = true;  // the hung piece finishes into the helper's buffer
      out.status = {false, ETIMEDOUT};
      break;
    }
    if (!slot.result.ok) {
      out.status = slot.result;
      break;
    }
    // Copy without the lock so the helper can go on with the next piece.
    g.unlock();
    std::memcpy(dst + pieces[i].bufferOffset, slot.buffer, pieces[i].bytes);
    g.lock();
    slot.full = false;
    ++out.piecesRead;
    s.cv.notify_all();
  }
  s.cancelled = true;
  s.slots[0].full = s.slots[1].full = false;
  uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.bytes;
  if (out.status.ok && total >= kReadOnFrom && !s.inFlight) {
    const ReadPiece& last = pieces.back();
    s.batch = {ReadPiece{last.offset + last.bytes, pieces.front().bytes, 0, pieces.front().timeoutMs}};
    s.nextToIssue = 0;
    s.cancelled = false;
    s.readingOn = true;
    s.cv.notify_all();
  }
  return out;
}

IoStatus TimedDevice::Read(uint64_t offset, uint32_t bytes, uint8_t* dst, uint32_t timeoutMs) {
  return ReadBatch({ReadPiece{offset, bytes, 0, timeoutMs}}, dst).status;
}

}  // namespace kestrun::platform
