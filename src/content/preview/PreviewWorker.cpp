#include "content/preview/PreviewWorker.h"

namespace kestrun {

namespace {
// Thumbnails kept at most; the oldest go first and are made again when drawn.
constexpr size_t kStoredThumbnails = 6000;
}  // namespace

std::vector<PreviewRequest> PreviewQueue::Push(const PreviewRequest& r) {
  if (r.kind == kPreviewFull) {
    // One full preview waits at a time: the newer replaces it.
    if (!items_.empty() && items_.back().kind == kPreviewFull) items_.pop_back();
    items_.push_back(r);
  } else if (!items_.empty() && items_.back().kind == kPreviewFull) {
    // The full preview the user waits for stays newest.
    PreviewRequest full = items_.back();
    items_.back() = r;
    items_.push_back(full);
  } else {
    items_.push_back(r);
  }
  std::vector<PreviewRequest> dropped;
  while (items_.size() > kCap) {
    dropped.push_back(items_.front());
    items_.pop_front();
  }
  return dropped;
}

bool PreviewQueue::TakeNewest(PreviewRequest& out) {
  if (items_.empty()) return false;
  out = std::move(items_.back());
  items_.pop_back();
  return true;
}

std::vector<PreviewRequest> PreviewQueue::DropThumbnails() {
  std::vector<PreviewRequest> dropped;
  std::deque<PreviewRequest> kept;
  for (auto& r : items_) (r.kind == kPreviewFull ? kept.emplace_back(std::move(r)) : dropped.emplace_back(std::move(r)));
  items_ = std::move(kept);
  return dropped;
}

PreviewWorker::PreviewWorker(PreviewReader reader, PreviewOptions options, Callbacks callbacks)
    : reader_(std::move(reader)), callbacks_(std::move(callbacks)), options_(std::move(options)) {}

PreviewWorker::~PreviewWorker() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PreviewWorker::RequestPreview(const PreviewRequest& request) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stop_) return;
    if (request.kind != kPreviewFull) marks_[KeyOf(request.slot, request.id)] = ThumbState::kPending;
    PushLocked(request);
    // The user waits for a full preview: what is being built gives way to it.
    if (request.kind == kPreviewFull && busy_) RaiseCancel(busyFull_ ? kDropIt : kAgainLater);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void PreviewWorker::PushLocked(const PreviewRequest& request) {
  for (const PreviewRequest& d : queue_.Push(request))
    if (d.kind != kPreviewFull) {
      auto it = marks_.find(KeyOf(d.slot, d.id));
      if (it == marks_.end() || it->second != ThumbState::kPending) continue;
      // A newer request for the same node may still be queued: it keeps the mark.
      bool queued = false;
      for (const PreviewRequest& q : queue_.Items())
        if (q.kind != kPreviewFull && q.slot == d.slot && q.id == d.id) queued = true;
      if (!queued) marks_.erase(it);
    }
  mostQueued_ = std::max(mostQueued_, queue_.Size());
}

PreviewWorker::ThumbState PreviewWorker::Lookup(uint32_t slot, uint32_t id, Thumbnail* out) const {
  std::lock_guard<std::mutex> g(lock_);
  const Key k = KeyOf(slot, id);
  auto it = marks_.find(k);
  if (it == marks_.end()) return ThumbState::kNone;
  if (out) {
    auto t = thumbs_.find(k);
    if (t != thumbs_.end()) *out = t->second;
  }
  return it->second;
}

void PreviewWorker::ClearQueue() {
  std::lock_guard<std::mutex> g(lock_);
  for (const PreviewRequest& d : queue_.DropThumbnails()) {
    auto it = marks_.find(KeyOf(d.slot, d.id));
    if (it != marks_.end() && it->second == ThumbState::kPending) marks_.erase(it);
  }
}

void PreviewWorker::Reset() {
  std::unique_lock<std::mutex> g(lock_);
  PreviewRequest r;
  while (queue_.TakeNewest(r)) {
  }
  marks_.clear();
  thumbs_.clear();
  thumbOrder_.clear();
  ++generation_;
  ++thumbGeneration_;
  if (busy_) RaiseCancel(kDropIt);
  idle_.wait(g, [this] { return !busy_; });
}

void PreviewWorker::RaiseCancel(int why) {
  // A build to be dropped is never turned into one to be made again.
  if (cancel_.load() < why) cancel_ = why;
}

void PreviewWorker::Hold(bool on) {
  std::unique_lock<std::mutex> g(lock_);
  // Holds nest: the worker goes on when the last one ends.
  held_ = on ? held_ + 1 : std::max(held_ - 1, 0);
  if (on) {
    if (busy_) RaiseCancel(kAgainLater);
    idle_.wait(g, [this] { return !busy_; });
  } else {
    g.unlock();
    wake_.notify_all();
  }
}

void PreviewWorker::SetThumbnailPixels(int pixels) {
  std::lock_guard<std::mutex> g(lock_);
  if (options_.thumbnailPixels == pixels) return;
  options_.thumbnailPixels = pixels;
  queue_.DropThumbnails();
  marks_.clear();
  thumbs_.clear();
  thumbOrder_.clear();
  // Only thumbnails: a full preview being built still reaches its window.
  ++thumbGeneration_;
}

int PreviewWorker::ThumbnailPixels() const {
  std::lock_guard<std::mutex> g(lock_);
  return options_.thumbnailPixels;
}

size_t PreviewWorker::Queued() const {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.Size();
}
size_t PreviewWorker::MostQueued() const {
  std::lock_guard<std::mutex> g(lock_);
  return mostQueued_;
}
uint64_t PreviewWorker::Built() const {
  std::lock_guard<std::mutex> g(lock_);
  return built_;
}

void PreviewWorker::WaitIdle() const {
  std::unique_lock<std::mutex> g(lock_);
  idle_.wait(g, [this] { return (!busy_ && queue_.Size() == 0) || stop_; });
}

void PreviewWorker::Store(const PreviewRequest& r, Thumbnail&& t, uint64_t generation) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (generation != thumbGeneration_) return;
    const Key k = KeyOf(r.slot, r.id);
    marks_[k] = t.ok ? ThumbState::kReady : ThumbState::kMissing;
    // One that could not be made is kept too when it tells what its content check said.
    if (t.ok || t.content != ContentVerdict::kNotChecked) {
      if (thumbs_.emplace(k, std::move(t)).second) thumbOrder_.push_back(k);
      while (thumbOrder_.size() > kStoredThumbnails) {
        thumbs_.erase(thumbOrder_.front());
        marks_.erase(thumbOrder_.front());
        thumbOrder_.pop_front();
      }
    }
  }
  if (callbacks_.thumbnailReady) callbacks_.thumbnailReady(r.slot, r.id);
}

void PreviewWorker::Run() {
  for (;;) {
    PreviewRequest r;
    PreviewOptions options;
    uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return stop_ || (held_ == 0 && queue_.Size() > 0); });
      if (stop_) {
        busy_ = false;
        idle_.notify_all();
        return;
      }
      queue_.TakeNewest(r);
      // A thumbnail made since it was asked for is not made again.
      if (r.kind != kPreviewFull) {
        auto it = marks_.find(KeyOf(r.slot, r.id));
        if (it == marks_.end() || it->second != ThumbState::kPending) {
          idle_.notify_all();
          continue;
        }
      }
      busy_ = true;
      busyFull_ = r.kind == kPreviewFull;
      cancel_ = kGoOn;
      options = options_;
      generation = r.kind == kPreviewFull ? generation_ : thumbGeneration_;
    }
    if (r.kind == kPreviewFull) {
      PreviewMessage m;
      try {
        m = BuildPreview(r, reader_, options);
      } catch (...) {
        // Out of memory or a decoder's own failure: the window still hears back.
        m = PreviewMessage();
        m.kind = kPreviewText;
        m.textMode = true;
        m.text = options.lang ? options.lang("ReadDataFailed") : u"ReadDataFailed";
      }
      bool current;
      {
        std::lock_guard<std::mutex> g(lock_);
        current = generation == generation_ && cancel_ == kGoOn;
        if (generation == generation_ && cancel_ == kAgainLater) PushLocked(r);
      }
      if (current && callbacks_.previewReady) callbacks_.previewReady(r, std::move(m));
    } else {
      Thumbnail t;
      try {
        t = BuildThumbnail(r, reader_, options);
      } catch (...) {
        t = Thumbnail();
        t.why = "the thumbnail could not be made";
      }
      bool given = false;
      {
        // A thumbnail given up is made later: it stays pending and queued.
        std::lock_guard<std::mutex> g(lock_);
        if (cancel_ != kGoOn) {
          given = true;
          if (generation == thumbGeneration_) PushLocked(r);
        }
      }
      if (!given) Store(r, std::move(t), generation);
    }
    std::lock_guard<std::mutex> g(lock_);
    ++built_;
    busy_ = false;
    cancel_ = kGoOn;
    idle_.notify_all();
  }
}

}  // namespace kestrun
