#include "ui/PreviewService.h"

#include <QMetaObject>

#include "app/Session.h"
#include "content/ContentCheck.h"
#include "base/Utf.h"
#include "results/RecoveryWriter.h"
#include "results/ResultStore.h"
#include "ui/UiServices.h"

namespace kestrun::ui {
namespace {

quint64 KeyOf(uint32_t slot, uint32_t id) { return (quint64{slot} << 32) | id; }

// Pictures drawn from thumbnails are kept up to this much memory (KiB); the
// worker keeps every thumbnail's small JPEG, so a dropped one is quick to redraw.
constexpr int kPixmapCacheKiB = 96 * 1024;

}  // namespace

PreviewService::PreviewService(ResultStore& store, RecoveryWriter& writer, QObject* parent)
    : QObject(parent), store_(store), writer_(writer), pixmaps_(kPixmapCacheKiB) {
  qRegisterMetaType<std::shared_ptr<kestrun::PreviewMessage>>();
  PreviewOptions options;
  options.chinese = UiServices::Ready() && !EnglishInterface();
  options.lang = [](const char* key) { return Lang(key).toStdU16String(); };
  PreviewWorker::Callbacks callbacks;
  // The worker's thread never touches a window: the results hop over.
  callbacks.thumbnailReady = [this](uint32_t slot, uint32_t id) {
    QMetaObject::invokeMethod(this, [this, slot, id] { emit thumbnailReady(slot, id); }, Qt::QueuedConnection);
  };
  callbacks.previewReady = [this](const PreviewRequest& r, PreviewMessage&& m) {
    auto message = std::make_shared<PreviewMessage>(std::move(m));
    const uint32_t slot = r.slot, id = r.id;
    QMetaObject::invokeMethod(
        this, [this, slot, id, message] { emit previewReady(slot, id, message); }, Qt::QueuedConnection);
  };
  RecoveryWriter* w = &writer_;
  // Previews never ask the user back for a device that went away: the
  // preview simply says the data cannot be read. A read the worker gives
  // up (a failing disk can take minutes) ends at its next request.
  PreviewReader reader = [this, w](const PreviewRequest& r, uint8_t* buffer, uint64_t length) -> uint64_t {
    const PreviewWorker* worker = worker_.get();
    return w->ReadItemHead(r.slot, r.id, buffer, std::min(length, kPreviewReadLimit),
                           [worker] { return worker && worker->CancelAsked(); });
  };
  worker_ = std::make_unique<PreviewWorker>(std::move(reader), std::move(options), std::move(callbacks));
}

PreviewService::~PreviewService() {
  // The worker's callbacks name this object: it goes first.
  worker_->Reset();
  worker_.reset();
}

bool PreviewService::MakeRequest(uint32_t kind, uint32_t slot, uint32_t id, PreviewRequest& out) const {
  const FileNode* n = store_.GetStoreNode(slot, id);
  if (!n || n->IsDirectory()) return false;
  out = MakePreviewRequest(kind, slot, id, n->firstLba, n->size, n->typeId, (n->flags & kNodeResident) != 0, n->name);
  return true;
}

PreviewService::Cell PreviewService::ThumbnailFor(uint32_t slot, uint32_t id, qreal dpr) {
  Cell cell;
  const int pixels = static_cast<int>(kThumbnailSide * dpr + 0.5);
  if (worker_->ThumbnailPixels() != pixels) {
    worker_->SetThumbnailPixels(pixels);
    pixmaps_.clear();
  }
  if (QPixmap* p = pixmaps_.object(KeyOf(slot, id))) {
    cell.state = PreviewWorker::ThumbState::kReady;
    cell.picture = *p;
    return cell;
  }
  Thumbnail t;
  cell.state = worker_->Lookup(slot, id, &t);
  if (cell.state == PreviewWorker::ThumbState::kNone) {
    PreviewRequest r;
    if (!MakeRequest(kPreviewThumbnail, slot, id, r)) {
      cell.state = PreviewWorker::ThumbState::kMissing;
      return cell;
    }
    worker_->RequestPreview(r);
    cell.state = PreviewWorker::ThumbState::kPending;
    return cell;
  }
  if (cell.state != PreviewWorker::ThumbState::kReady) return cell;
  if (t.isText) {
    cell.text = QString::fromStdU16String(t.text.substr(0, 400));
    return cell;
  }
  QPixmap pm;
  if (!pm.loadFromData(t.jpeg.data(), static_cast<uint>(t.jpeg.size()), "JPG")) {
    cell.state = PreviewWorker::ThumbState::kMissing;
    return cell;
  }
  pm.setDevicePixelRatio(dpr);
  pixmaps_.insert(KeyOf(slot, id), new QPixmap(pm), std::max(1, pm.width() * pm.height() * 4 / 1024));
  cell.picture = pm;
  return cell;
}

PreviewService::ContentState PreviewService::ContentStateFor(uint32_t slot, uint32_t id) {
  const FileNode* n = store_.GetStoreNode(slot, id);
  if (!n || n->IsDirectory() || n->size == 0) return ContentState::kNotChecked;
  // A grouped view's node stands for one of a partition's.
  uint32_t realSlot = 0, realId = 0;
  const bool carved = store_.SourceOf(slot, id, realSlot, realId) && store_.Slot(realSlot).fsType == kFsCarved;
  const bool guessed = GuessedFrom(*n) < n->size;
  const auto unchecked = [&] { return guessed ? ContentState::kGuessed : ContentState::kNotChecked; };
  if (!HasContentCheck(n->typeId) || n->size > kPreviewReadLimit) return unchecked();
  Thumbnail t;
  switch (worker_->Lookup(slot, id, &t)) {
    case PreviewWorker::ThumbState::kNone: {
      PreviewRequest r;
      if (!MakeRequest(kPreviewThumbnail, slot, id, r)) return unchecked();
      worker_->RequestPreview(r);
      return ContentState::kChecking;
    }
    case PreviewWorker::ThumbState::kPending:
      return ContentState::kChecking;
    default:
      break;
  }
  if (t.content == ContentVerdict::kFailed) return ContentState::kMismatch;
  if (t.content == ContentVerdict::kPassed)
    return guessed && (carved || !t.contentCoversAll) ? ContentState::kGuessed : ContentState::kWhole;
  return unchecked();
}

bool PreviewService::RequestFull(uint32_t slot, uint32_t id) {
  PreviewRequest r;
  if (!MakeRequest(kPreviewFull, slot, id, r)) return false;
  worker_->RequestPreview(r);
  return true;
}

void PreviewService::FolderChanged() { worker_->ClearQueue(); }

void PreviewService::Reset() {
  worker_->Reset();
  pixmaps_.clear();
}

}  // namespace kestrun::ui
