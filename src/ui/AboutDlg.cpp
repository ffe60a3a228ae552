/*
 * Builds a dialog of "label: value" lines above an OK button that accepts it. The constructor
 * collects the lines first, then derives the fixed size from their number and widest text.
 * PaintOver draws with the same row constants, so both have to change together.
 */
#include "ui/AboutDlg.h"

#include <QDate>
#include <QLocale>
#include <QPainter>
#include <QSysInfo>

#include "base/Version.h"
#include "ui/MessageDlg.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/SkinButton.h"

namespace kestrun::ui {

namespace {
constexpr int kRow = 28, kTop = 55;
}

QString CAboutDlg::BuildDate() {
  // The compiler pads a one-digit day with a second space; simplified() drops it so that the
  // format matches: "Mar  5 2024" gives "2024.3.5". The C locale reads the English month name
  // whatever the user's locale is.
  const QDate d = QLocale(QLocale::C).toDate(QString::fromLatin1(__DATE__).simplified(), QStringLiteral("MMM d yyyy"));
  return d.isValid() ? QStringLiteral("%1.%2.%3").arg(d.year()).arg(d.month()).arg(d.day()) : QString();
}

QString CAboutDlg::DateText(const QString& ymd, bool english) {
  const QStringList parts = ymd.split(QLatin1Char('.'));
  // An empty date from BuildDate does not split into three parts and passes through; the
  // constructor then leaves the line out.
  if (!english || parts.size() != 3) return ymd;
  return QStringLiteral("%1/%2/%3")
      .arg(parts[2].toUInt(), 2, 10, QLatin1Char('0'))
      .arg(parts[1].toUInt(), 2, 10, QLatin1Char('0'))
      .arg(parts[0].toUInt(), 4, 10, QLatin1Char('0'));
}

CAboutDlg::CAboutDlg(QWidget* parent) : CSkinDialogEx(parent) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Lang("About"));
  setWindowTitle(Lang("About"));
  setFont(RoleFont("Dialog"));
  auto add = [this](const char* key, const QString& value) {
    if (!value.isEmpty()) lines_ << QStringLiteral("%1: %2").arg(Lang(key), value);
  };
  add("SoftName", SoftCfg("LocalName"));
  add("SoftVer", QString::fromLatin1(kVersionText) + QStringLiteral("  ") + QSysInfo::buildCpuArchitecture());
  add("BuildTime", DateText(BuildDate(), EnglishInterface()));
  add("Website", SoftCfg("Web"));
  add("SoftCreater", SoftCfg("SoftCreater"));
  add("ServerMail", SoftCfg("ServerMail"));
  add("Copyright", SoftCfg("Copyright"));
  add("Company", SoftCfg("Company"));
  ok_ = new CSkinButton(Lang("OK"), this);
  StyleDialogButton(ok_, true);
  connect(ok_, &QAbstractButton::clicked, this, &QDialog::accept);
  const QFontMetrics fm(font());
  int w = 360;
  // The 60 px are a 30 px margin on each side; a line too long for the 640 px limit is elided in
  // its middle by PaintOver.
  for (const QString& l : lines_) w = std::max(w, fm.horizontalAdvance(l) + 60);
  setFixedSize(std::min(w, 640), kTop + static_cast<int>(lines_.size()) * kRow + 70);
}

void CAboutDlg::PaintOver(QPainter& p) {
  p.setFont(font());
  p.setPen(QColor(0x20, 0x21, 0x24));
  for (int i = 0; i < lines_.size(); ++i)
    p.drawText(QRect(30, kTop + i * kRow, width() - 60, kRow), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(font()).elidedText(lines_[i], Qt::ElideMiddle, width() - 60));
}

void CAboutDlg::LayoutChildren(int width, int height) { ok_->setGeometry((width - 82) / 2, height - 46, 82, 28); }

}  // namespace kestrun::ui
