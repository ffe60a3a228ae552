// The browser's link to the preview worker: builds requests from the result
// store's nodes, reads the files through the recovery writer, and brings the
// worker's results to the interface thread as signals. Thumbnails are kept
// as JPEG bytes by the worker; the pictures drawn from them are cached here.
// Interface thread only (the worker's callbacks hop over by queued calls).
#pragma once

#include <QCache>
#include <QObject>
#include <QPixmap>
#include <memory>

#include "content/preview/PreviewWorker.h"

namespace kestrun {
class ResultStore;
class RecoveryWriter;
}  // namespace kestrun

namespace kestrun::ui {

class PreviewService : public QObject {
  Q_OBJECT
 public:
  PreviewService(ResultStore& store, RecoveryWriter& writer, QObject* parent = nullptr);
  ~PreviewService() override;

  // What a thumbnail cell draws. Requests the thumbnail when it has not
  // been asked for; returns the state now.
  struct Cell {
    PreviewWorker::ThumbState state = PreviewWorker::ThumbState::kNone;
    QPixmap picture;  // at the cell's device pixel ratio
    QString text;     // a text thumbnail
  };
  Cell ThumbnailFor(uint32_t slot, uint32_t id, qreal devicePixelRatio);
  // What is known of a file's bytes before it is recovered: the check of
  // its content against its type, made in the background with its
  // thumbnail (asked for here when it was not yet), and whether where its
  // data lies was guessed. A guessed placement counts as whole only when
  // the check confirms it, and never for a video put together from pieces.
  enum class ContentState { kNotChecked, kChecking, kWhole, kMismatch, kGuessed };
  ContentState ContentStateFor(uint32_t slot, uint32_t id);
  // Queues the full preview of a file; false for a node that is not a file.
  bool RequestFull(uint32_t slot, uint32_t id);
  // The folder shown changed: queued thumbnails are dropped.
  void FolderChanged();
  // The results are about to be rebuilt: nothing is read until the next request.
  void Reset();
  // The worker reads nothing while the results change on this thread.
  class Hold {
   public:
    explicit Hold(PreviewService* s) : s_(s) {
      if (s_) s_->worker_->Hold(true);
    }
    ~Hold() {
      if (s_) s_->worker_->Hold(false);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    PreviewService* s_;
  };
  PreviewWorker& Worker() { return *worker_; }

 signals:
  void thumbnailReady(quint32 slot, quint32 id);
  void previewReady(quint32 slot, quint32 id, std::shared_ptr<kestrun::PreviewMessage> message);

 private:
  bool MakeRequest(uint32_t kind, uint32_t slot, uint32_t id, PreviewRequest& out) const;
  ResultStore& store_;
  RecoveryWriter& writer_;
  std::unique_ptr<PreviewWorker> worker_;
  QCache<quint64, QPixmap> pixmaps_;
};

}  // namespace kestrun::ui
