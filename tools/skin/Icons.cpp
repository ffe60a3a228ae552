/*
 * Draws the icons as line art on a grid of 24 x 24 units that is scaled to the box the caller
 * gives. DrawIcon saves the painter, sets up the grid and a round pen, runs the case for the icon
 * and restores the painter at the end. The cases may therefore change pen, brush and transform
 * freely. The helpers Document, Drive and ArrowHead work in the same grid units and draw with
 * whatever pen is current.
 */
#include "Icons.h"

#include <QPainterPath>
#include <cmath>

namespace skinart {

namespace {

// Builds a page outline with rounded corners and a slanted cut at the top right, then adds the
// crease of the fold as a second, open subpath. Both are in one path, so a single drawPath draws
// the page. The outline starts 1.5 units right of the corner because its last curve ends there.
QPainterPath Document(qreal x0, qreal y0, qreal x1, qreal y1, qreal fold) {
  QPainterPath d;
  d.moveTo(x0 + 1.5, y0);
  d.lineTo(x1 - fold, y0);
  d.lineTo(x1, y0 + fold);
  d.lineTo(x1, y1 - 1.5);
  d.quadTo(x1, y1, x1 - 1.5, y1);
  d.lineTo(x0 + 1.5, y1);
  d.quadTo(x0, y1, x0, y1 - 1.5);
  d.lineTo(x0, y0 + 1.5);
  d.quadTo(x0, y0, x0 + 1.5, y0);
  d.closeSubpath();
  d.moveTo(x1 - fold, y0);
  d.lineTo(x1 - fold, y0 + fold);
  d.lineTo(x1, y0 + fold);
  return d;
}

// A drive: rounded box with a divider and an activity light.
void Drive(QPainter& p, QRectF r, QColor color, QColor bg) {
  // Filling with the background hides anything already drawn behind the drive.
  p.setBrush(bg);
  p.drawRoundedRect(r, 2, 2);
  p.setBrush(Qt::NoBrush);
  // The divider sits 38% of the height above the bottom. For a box from y = 4 to 14 that is 14 -
  // 3.8 = 10.2, which puts the light at 12.1.
  const qreal y = r.bottom() - r.height() * 0.38;
  p.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
  p.setBrush(color);
  p.drawEllipse(QPointF(r.right() - 3, (y + r.bottom()) / 2), 0.9, 0.9);
  // Callers draw open shapes next and rely on the brush being off again.
  p.setBrush(Qt::NoBrush);
}

// Draws two strokes that meet at the tip, each 40 degrees off the direction of travel. Angles run
// counterclockwise from the right, as in QPainterPath arcs, so the y terms are added because
// screen y grows downwards. With tip (4.5, 12), angle 180 and length 6, the strokes start near
// (9.1, 15.9) and (9.1, 8.1), and the arrow points left.
void ArrowHead(QPainter& p, QPointF tip, qreal angleDeg, qreal len = 3.2) {
  const qreal a = angleDeg * M_PI / 180.0;
  const qreal spread = 40 * M_PI / 180.0;
  QPainterPath h;
  h.moveTo(tip.x() - len * std::cos(a - spread), tip.y() + len * std::sin(a - spread));
  h.lineTo(tip);
  h.lineTo(tip.x() - len * std::cos(a + spread), tip.y() + len * std::sin(a + spread));
  p.drawPath(h);
}

}  // namespace

void DrawIcon(QPainter& p, Icon icon, const QRectF& box, QColor color, QColor bg, qreal stroke) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Translating before scaling keeps the box offset in the caller's units; in the other order the
  // offset would be scaled too. A box that is not square stretches the icon.
  p.translate(box.topLeft());
  p.scale(box.width() / 24.0, box.height() / 24.0);
  // The pen is scaled along with the grid: a stroke of 1.5 in a box of 48 comes out 3 units wide.
  QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case Icon::DeepScan: {
      Drive(p, QRectF(2.5, 4, 15, 10), color, bg);
      // The lens is filled with the background so that it covers the corner of the drive. Its
      // handle starts on the rim, 4.6 units from the centre at 45 degrees.
      p.setBrush(bg);
      p.drawEllipse(QPointF(15, 14.5), 4.6, 4.6);
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(18.3, 17.8), QPointF(21.5, 21));
      break;
    }
    case Icon::Deleted: {
      p.drawPath(Document(5, 2.5, 19, 21.5, 4.5));
      QPainterPath arc;
      arc.moveTo(9, 16.5);
      arc.cubicTo(9, 11.5, 15.5, 11, 15.5, 15);
      arc.cubicTo(15.5, 17.2, 13.5, 18, 12, 18);
      p.drawPath(arc);
      // The arrow sits at the start of the curve, not its end. The curve leaves that point
      // straight up, so the head points down, at -90.
      ArrowHead(p, QPointF(9, 16.5), -90, 2.6);
      break;
    }
    case Icon::Formatted: {
      QPainterPath ring;
      // arcMoveTo goes to the start of the arc first; otherwise arcTo would draw a line to it from
      // the path's origin.
      ring.arcMoveTo(QRectF(2.5, 2.5, 19, 19), 110);
      ring.arcTo(QRectF(2.5, 2.5, 19, 19), 110, 300);
      p.drawPath(ring);
      const QPointF end = ring.currentPosition();
      // The arc ends at 110 + 300 = 410, which is 50 degrees. Travelling counterclockwise, the
      // direction there is 50 + 90 = 140.
      ArrowHead(p, end, 140, 3.2);
      p.drawEllipse(QPointF(12, 12), 4.2, 4.2);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12), 1.1, 1.1);
      break;
    }
    case Icon::Usb: {
      // Turns the grid 45 degrees about its centre, so the stick below can be laid out upright.
      // The turn lasts until the restore at the end.
      p.translate(12, 12);
      p.rotate(45);
      p.translate(-12, -12);
      p.drawRoundedRect(QRectF(7.5, 9.5, 9, 12.5), 2, 2);
      p.drawRect(QRectF(9, 3, 6, 6.5));
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawRect(QRectF(10.3, 5, 1.4, 1.6));
      p.drawRect(QRectF(12.3, 5, 1.4, 1.6));
      break;
    }
    case Icon::Recycle: {
      p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
      QPainterPath lid;
      lid.moveTo(9, 6.5);
      lid.lineTo(9.5, 3.5);
      lid.lineTo(14.5, 3.5);
      lid.lineTo(15, 6.5);
      p.drawPath(lid);
      QPainterPath body;
      // The bin is left open at the top, where the line at y = 6.5 already closes it.
      body.moveTo(6, 6.5);
      body.lineTo(7.2, 19.5);
      body.quadTo(7.4, 21, 9, 21);
      body.lineTo(15, 21);
      body.quadTo(16.6, 21, 16.8, 19.5);
      body.lineTo(18, 6.5);
      p.drawPath(body);
      p.drawLine(QPointF(10, 10.5), QPointF(10.3, 17));
      p.drawLine(QPointF(14, 10.5), QPointF(13.7, 17));
      break;
    }
    case Icon::LostPartition: {
      QPainterPath pie;
      pie.moveTo(10.5, 13.5);
      // Three quarters of a circle round (10.5, 13.5), leaving out the top right quarter. The
      // slice below fills that quarter but is centred 3 units further right and up, so it looks
      // pulled out.
      pie.arcTo(QRectF(2, 5, 17, 17), 90, 270);
      pie.closeSubpath();
      p.drawPath(pie);
      QPainterPath slice;
      slice.moveTo(13.5, 10.5);
      slice.arcTo(QRectF(5, 2, 17, 17), 0, 90);
      slice.closeSubpath();
      QColor faint = color;
      faint.setAlphaF(0.45);
      p.setPen(QPen(faint, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(slice);
      break;
    }
    case Icon::Video: {
      p.drawRoundedRect(QRectF(2.5, 6.5, 13.5, 11), 2.2, 2.2);
      // The lens shape stays open at x = 16, where the right side of the body (2.5 + 13.5) closes
      // it.
      QPainterPath lens;
      lens.moveTo(16, 10.5);
      lens.lineTo(21.5, 7.5);
      lens.lineTo(21.5, 16.5);
      lens.lineTo(16, 13.5);
      p.drawPath(lens);
      p.setBrush(color);
      // Without a pen the dot keeps its radius of 1.1; an outline would add half the stroke all
      // round.
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(6.2, 10), 1.1, 1.1);
      break;
    }
    case Icon::Nas: {
      for (qreal y : {3.5, 13.5}) {
        // The light turns the brush on, so it must be off again before the second box is drawn.
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(3.5, y, 17, 7), 1.8, 1.8);
        p.drawLine(QPointF(11.5, y + 3.5), QPointF(17, y + 3.5));
        p.setBrush(color);
        p.drawEllipse(QPointF(7.2, y + 3.5), 0.8, 0.8);
      }
      break;
    }
    case Icon::SystemCrash: {
      p.drawRoundedRect(QRectF(2.5, 3.5, 19, 13.5), 1.8, 1.8);
      p.drawLine(QPointF(12, 17), QPointF(12, 20.5));
      p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
      QPainterPath tri;
      tri.moveTo(12, 6.3);
      tri.lineTo(16.2, 13.8);
      tri.lineTo(7.8, 13.8);
      tri.closeSubpath();
      p.setPen(QPen(color, stroke * 0.75, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(tri);
      p.drawLine(QPointF(12, 9), QPointF(12, 10.9));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12.4), 0.6, 0.6);
      break;
    }
    case Icon::Imaging: {
      Drive(p, QRectF(2, 2.5, 12, 8), color, bg);
      Drive(p, QRectF(10, 13.5, 12, 8), color, bg);
      QPainterPath arrow;
      arrow.moveTo(15.5, 6.5);
      arrow.quadTo(19.5, 6.5, 19.5, 10.8);
      p.drawPath(arrow);
      // The curve's control point is straight above its end, so it arrives heading down and the
      // head uses -90.
      ArrowHead(p, QPointF(19.5, 10.8), -90, 2.6);
      break;
    }
    case Icon::File: {
      p.drawPath(Document(5, 2.5, 19, 21.5, 4.5));
      p.drawLine(QPointF(8.5, 12), QPointF(15.5, 12));
      p.drawLine(QPointF(8.5, 15.5), QPointF(15.5, 15.5));
      // The top line is shorter than the others, ending at 11.5, to stay clear of the fold that
      // starts at 19 - 4.5 = 14.5.
      p.drawLine(QPointF(8.5, 8.5), QPointF(11.5, 8.5));
      break;
    }
    case Icon::Disk: {
      p.drawRoundedRect(QRectF(3.5, 2.5, 17, 19), 2.2, 2.2);
      p.drawEllipse(QPointF(12, 10.5), 5, 5);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 10.5), 1, 1);
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(12, 10.5), QPointF(8, 17.5));
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(17, 18.5), 0.9, 0.9);
      break;
    }
    case Icon::Partition: {
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2.2, 2.2);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(5, 8.5, 8, 7), 1, 1);
      // Lines need a pen, so the one turned off for the filled block comes back.
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(16, 12), QPointF(18.5, 12));
      break;
    }
    case Icon::FreeSpace: {
      QPen dashed = pen;
      // Dash lengths count in pen widths. Round caps would lengthen each dash by half a width at
      // both ends and shrink the gap from 1.4 to 0.4, hence the flat caps.
      dashed.setDashPattern({1.6, 1.4});
      dashed.setCapStyle(Qt::FlatCap);
      p.setPen(dashed);
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2.2, 2.2);
      p.setPen(pen);
      p.drawLine(QPointF(12, 9.5), QPointF(12, 14.5));
      p.drawLine(QPointF(9.5, 12), QPointF(14.5, 12));
      break;
    }
    case Icon::SavedScan: {
      QPainterPath ring;
      ring.arcMoveTo(QRectF(3, 3, 18, 18), 200);
      ring.arcTo(QRectF(3, 3, 18, 18), 200, -330);
      p.drawPath(ring);
      // The arc runs clockwise from 200 degrees, so it sets out towards 110. The head sits at its
      // start and faces the opposite way, 290, into the gap of 30 degrees.
      ArrowHead(p, ring.pointAtPercent(0), 290, 3);
      p.drawLine(QPointF(12, 7.5), QPointF(12, 12));
      p.drawLine(QPointF(12, 12), QPointF(15, 14));
      break;
    }
    case Icon::Folder: {
      QPainterPath f;
      f.moveTo(2.5, 6);
      f.quadTo(2.5, 4, 4.5, 4);
      f.lineTo(9, 4);
      f.lineTo(11, 6.5);
      f.lineTo(19.5, 6.5);
      f.quadTo(21.5, 6.5, 21.5, 8.5);
      f.lineTo(21.5, 18);
      f.quadTo(21.5, 20, 19.5, 20);
      f.lineTo(4.5, 20);
      f.quadTo(2.5, 20, 2.5, 18);
      f.closeSubpath();
      p.drawPath(f);
      p.drawLine(QPointF(2.5, 9.5), QPointF(21.5, 9.5));
      break;
    }
    case Icon::DiskImage: {
      p.drawPath(Document(4.5, 2.5, 19.5, 21.5, 4.5));
      p.drawEllipse(QPointF(12, 14), 4.2, 4.2);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 14), 0.9, 0.9);
      break;
    }
    case Icon::Desktop: {
      // The same screen and stand as in SystemCrash, so a change to one shape belongs in both.
      p.drawRoundedRect(QRectF(2.5, 3.5, 19, 13.5), 1.8, 1.8);
      p.drawLine(QPointF(12, 17), QPointF(12, 20.5));
      p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
      break;
    }
    case Icon::Help: {
      p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
      QPainterPath q;
      q.moveTo(9.2, 9.6);
      q.cubicTo(9.2, 6.2, 14.8, 6.2, 14.8, 9.4);
      q.cubicTo(14.8, 11.6, 12, 11.6, 12, 14);
      p.drawPath(q);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 17.2), 1.15, 1.15);
      break;
    }
    case Icon::Play: {
      p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 3, 3);
      QPainterPath t;
      t.moveTo(10, 8.8);
      t.lineTo(15.2, 12);
      t.lineTo(10, 15.2);
      t.closeSubpath();
      // The pen stays on, so its round joins soften the corners of the filled triangle.
      p.setBrush(color);
      p.drawPath(t);
      break;
    }
    case Icon::Chat: {
      QPainterPath b;
      b.moveTo(6, 4);
      b.lineTo(18, 4);
      b.quadTo(21, 4, 21, 7);
      b.lineTo(21, 13.5);
      b.quadTo(21, 16.5, 18, 16.5);
      b.lineTo(11, 16.5);
      // The bottom edge dips to (6.5, 20.5) and back up to form the tail.
      b.lineTo(6.5, 20.5);
      b.lineTo(6.5, 16.5);
      b.lineTo(6, 16.5);
      b.quadTo(3, 16.5, 3, 13.5);
      b.lineTo(3, 7);
      b.quadTo(3, 4, 6, 4);
      b.closeSubpath();
      p.drawPath(b);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (qreal x : {8.0, 12.0, 16.0}) p.drawEllipse(QPointF(x, 10.3), 1.1, 1.1);
      break;
    }
    case Icon::Refresh: {
      QPainterPath ring;
      ring.arcMoveTo(QRectF(4, 4, 16, 16), 60);
      ring.arcTo(QRectF(4, 4, 16, 16), 60, 290);
      p.drawPath(ring);
      const QPointF end = ring.currentPosition();
      // The arc ends at 60 + 290 = 350 degrees, where counterclockwise travel heads towards 440,
      // that is 80.
      ArrowHead(p, end, 80, 3.2);
      break;
    }
    case Icon::Back: {
      // The shaft stops half a unit short of the tip, so its round cap does not stick out past the
      // point.
      p.drawLine(QPointF(19.5, 12), QPointF(5, 12));
      ArrowHead(p, QPointF(4.5, 12), 180, 6);
      break;
    }
    case Icon::Search: {
      p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
      p.drawLine(QPointF(15.3, 15.3), QPointF(20.5, 20.5));
      break;
    }
  }
  p.restore();
}

}  // namespace skinart
