// The preview worker: one background thread that builds full previews and
// thumbnails, newest request first, and the store of the thumbnails made.
//
// RequestPreview, Lookup, ClearQueue and Reset may be called from any
// thread (the interface thread in the desktop program); they hold the
// worker's lock only for short copies. The callbacks run on the worker
// thread: the receiver hands their results on to its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "content/preview/Preview.h"

namespace kestrun {

// The order in which requests are served. Not locked: its owner guards it.
class PreviewQueue {
 public:
  static constexpr size_t kCap = 256;
  // Queues a request; returns the requests dropped to keep at most kCap.
  std::vector<PreviewRequest> Push(const PreviewRequest& r);
  // The newest request; false when none is queued.
  bool TakeNewest(PreviewRequest& out);
  // Removes every thumbnail request; returns them.
  std::vector<PreviewRequest> DropThumbnails();
  size_t Size() const { return items_.size(); }
  const std::deque<PreviewRequest>& Items() const { return items_; }

 private:
  std::deque<PreviewRequest> items_;  // oldest first
};

class PreviewWorker {
 public:
  enum class ThumbState { kNone, kPending, kReady, kMissing };
  struct Callbacks {
    // A full preview is ready (message owned by the receiver from here on).
    std::function<void(const PreviewRequest&, PreviewMessage&&)> previewReady;
    // A thumbnail was made, or could not be made.
    std::function<void(uint32_t slot, uint32_t id)> thumbnailReady;
  };

  PreviewWorker(PreviewReader reader, PreviewOptions options, Callbacks callbacks);
  ~PreviewWorker();
  PreviewWorker(const PreviewWorker&) = delete;
  PreviewWorker& operator=(const PreviewWorker&) = delete;

  // Queues a request and wakes the worker (started on the first request).
  // A thumbnail request marks its node as pending.
  void RequestPreview(const PreviewRequest& request);
  // The thumbnail state of a node; `out` gets a ready one, or one that
  // could not be made but carries its content check.
  ThumbState Lookup(uint32_t slot, uint32_t id, Thumbnail* out = nullptr) const;
  // Forgets the queued thumbnail requests (the folder shown changed).
  void ClearQueue();
  // Forgets every request and thumbnail, and waits until no request is
  // being built: afterwards nothing reads through the reader until the next
  // request (the results are about to be rebuilt).
  void Reset();
  // Holds the worker after the request being built (waiting for it), or
  // lets it go on: the interface thread changes the results meanwhile.
  // Every Hold(true) is ended by a Hold(false).
  void Hold(bool on);
  // A new device pixel size for thumbnails; made ones are dropped.
  void SetThumbnailPixels(int pixels);
  int ThumbnailPixels() const;

  // Whether the request being built is to be given up (the results are
  // rebuilt, the worker is held, or a full preview waits behind a
  // thumbnail): a reader checks it between its requests to the device.
  bool CancelAsked() const { return cancel_.load(std::memory_order_relaxed) != kGoOn; }

  // For benchmarks and tests: requests queued now, the most ever queued,
  // requests built.
  size_t Queued() const;
  size_t MostQueued() const;
  uint64_t Built() const;
  // Waits until the queue is empty and nothing is being built.
  void WaitIdle() const;

 private:
  using Key = uint64_t;
  static Key KeyOf(uint32_t slot, uint32_t id) { return (uint64_t{slot} << 32) | id; }
  void Run();
  void Store(const PreviewRequest& r, Thumbnail&& t, uint64_t generation);
  void RaiseCancel(int why);                 // under lock_
  void PushLocked(const PreviewRequest& r);  // under lock_: queues, clears the marks of what the cap drops

  PreviewReader reader_;
  Callbacks callbacks_;
  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable wake_, idle_;
  PreviewOptions options_;
  PreviewQueue queue_;
  std::map<Key, ThumbState> marks_;
  std::map<Key, Thumbnail> thumbs_;
  std::deque<Key> thumbOrder_;  // oldest first, to bound the store
  bool busy_ = false;
  bool busyFull_ = false;  // what is being built is a full preview
  int held_ = 0;  // holds in force
  // Why the build in progress is given up: by Reset or Hold it is built
  // again later (unless Reset forgot it); a thumbnail gives way to a full
  // preview and is built after it; a full preview replaced by a newer one is dropped.
  enum Cancel : int { kGoOn = 0, kAgainLater = 1, kDropIt = 2 };
  std::atomic<int> cancel_{kGoOn};
  bool stop_ = false;
  uint64_t generation_ = 0;       // bumped by Reset: a preview begun before it is dropped
  uint64_t thumbGeneration_ = 0;  // bumped by Reset and a new thumbnail size: such a thumbnail is not stored
  size_t mostQueued_ = 0;
  uint64_t built_ = 0;
  std::thread thread_;
};

}  // namespace kestrun
