#include "platform/TimedDevice.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kestrun::platform {

struct TimedDevice::State {
  std::shared_ptr<BlockDevice> device;
  std::mutex lock;
  std::condition_variable cv;
  // Request, guarded by lock.
  bool pending = false;  // a request was issued and has not finished
  bool done = false;
  bool stop = false;
  uint64_t offset = 0;
  uint32_t bytes = 0;
  IoStatus result;
  // The helper's own buffer, 4096-aligned for direct I/O.
  uint8_t* buffer = nullptr;
  size_t capacity = 0;

  ~State() { std::free(buffer); }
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
    busy = state_->pending;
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
    s->cv.wait(g, [&] { return s->stop || (s->pending && !s->done); });
    if (s->stop && !(s->pending && !s->done)) return;
    const uint64_t offset = s->offset;
    const uint32_t bytes = s->bytes;
    uint8_t* buf = s->buffer;
    g.unlock();
    IoStatus r = s->device->ReadAt(offset, bytes, buf);
    g.lock();
    s->result = r;
    s->done = true;
    s->pending = false;
    s->cv.notify_all();
    if (s->stop) return;
  }
}

IoStatus TimedDevice::Read(uint64_t offset, uint32_t bytes, uint8_t* dst, uint32_t timeoutMs) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  const auto limit = std::chrono::milliseconds(timeoutMs);
  // Drain an abandoned request first.
  if (s.pending && !s.cv.wait_for(g, limit, [&] { return !s.pending; })) return {false, ETIMEDOUT};
  if (bytes > s.capacity) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) return {false, ENOMEM};
    std::free(s.buffer);
    s.buffer = static_cast<uint8_t*>(p);
    s.capacity = bytes;
  }
  s.offset = offset;
  s.bytes = bytes;
  s.done = false;
  s.pending = true;
  s.cv.notify_all();
  if (!s.cv.wait_for(g, limit, [&] { return s.done; })) return {false, ETIMEDOUT};
  if (s.result.ok) std::memcpy(dst, s.buffer, bytes);
  return s.result;
}

}  // namespace kestrun::platform
