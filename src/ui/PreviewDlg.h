// The preview window: a frame that first shows a waiting page with the
// file's name, size and times, then the content page with the picture, the
// text or the hexadecimal dump, buttons to switch between them, Recover and
// Close. One frame for the whole run; closing hides it.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <memory>

#include "content/preview/Preview.h"
#include "ui/ckctrl/SkinDialog.h"

class QPlainTextEdit;
class QScrollArea;
class QLabel;

namespace kestrun::ui {

class CSkinButton;
class CTransparentStatic;
class PreviewService;

// A picture in a scrollable area: fitted to the width, scrolled by the bar
// or the wheel when taller; a click is passed on.
class CPicWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CPicWnd(QWidget* parent = nullptr);
  void SetPicture(const QImage& image);
  const QImage& Picture() const { return image_; }
  QSize sizeHint() const override;

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QImage image_;
};

// The content page.
class CPreviewChildDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CPreviewChildDlg(QWidget* parent = nullptr);
  // Shows a message: the picture, the text, or the dump.
  void Show(const PreviewMessage& message);
  void ShowHex();
  void ShowMain();  // the picture, or the text
  bool ShowingHex() const { return showingHex_; }
  QString EditText() const;
  bool PictureShown() const;
  CSkinButton* HexButton() const { return hex_; }
  CSkinButton* MainButton() const { return main_; }
  CSkinButton* RecoverButton() const { return recover_; }
  CSkinButton* CloseButton() const { return close_; }

 signals:
  void recoverRequested();
  void closeRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Layout();
  PreviewMessage message_;
  QString dump_;
  QString mainText_;
  bool showingHex_ = false;
  CSkinButton* hex_ = nullptr;
  CSkinButton* main_ = nullptr;
  CSkinButton* recover_ = nullptr;
  CSkinButton* close_ = nullptr;
  QPlainTextEdit* edit_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  CPicWnd* picture_ = nullptr;
  CTransparentStatic* caption_ = nullptr;
  CTransparentStatic* refer_ = nullptr;
};

class CPreviewDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  CPreviewDlg(PreviewService& service, QWidget* parent = nullptr);
  // Shows the waiting page for a file and asks for its preview.
  void OpenFor(uint32_t slot, uint32_t id);
  bool Waiting() const { return waiting_; }
  uint32_t CurrentSlot() const { return slot_; }
  uint32_t CurrentId() const { return id_; }
  CPreviewChildDlg* Content() const { return child_; }
  QString WaitingText() const;
  // Forgets the file shown (the results are being rebuilt) and hides.
  void Forget();

 signals:
  void recoverRequested(quint32 slot, quint32 id);

 protected:
  void LayoutChildren(int width, int height) override;
  void OnCloseRequest() override;

 private:
  void OnPreviewReady(quint32 slot, quint32 id, std::shared_ptr<PreviewMessage> message);
  void ShowContent();
  PreviewService& service_;
  QWidget* waitPage_ = nullptr;
  CTransparentStatic* prepare_ = nullptr;
  CTransparentStatic* lines_[4] = {};
  CPreviewChildDlg* child_ = nullptr;
  QTimer repaint_;
  QElapsedTimer sinceRequest_;
  std::shared_ptr<PreviewMessage> pending_;
  uint32_t slot_ = 0, id_ = 0;
  bool waiting_ = false;
};

}  // namespace kestrun::ui
