// The program's one palette: what the skin pictures are drawn in (tools/skin)
// and what the windows draw with where they paint themselves.
#pragma once

#include <QColor>

namespace kestrun::ui::palette {

inline const QColor kAccent{0x2F, 0x80, 0xED};
inline const QColor kAccentHover{0x4A, 0x93, 0xF0};
inline const QColor kAccentDown{0x1F, 0x6B, 0xD6};
inline const QColor kPage{0xF1, 0xF1, 0xF1};
inline const QColor kBorder{0xDA, 0xDC, 0xE0};
inline const QColor kText{0x20, 0x21, 0x24};
inline const QColor kSecondary{0x5F, 0x63, 0x68};
inline const QColor kTextDisabled{0x9A, 0xA0, 0xA6};
inline const QColor kDisabledFill{0xC9, 0xCD, 0xD2};

}  // namespace kestrun::ui::palette
