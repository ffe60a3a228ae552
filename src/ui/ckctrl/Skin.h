// Skin pictures and colours. Pictures come from the resource archive by the
// names the windows ask for ("Dlg/MainDlg.bmp"); a second picture drawn at
// twice the size ("Dlg/MainDlg@2x.bmp") is used on high-density screens, so
// the logical size is always that of the 1x picture.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace kestrun::ui {

// Where the pictures come from: set once at start (the configuration's
// GetSkinImage); tests may install their own.
using SkinLookup = std::function<std::optional<std::span<const uint8_t>>(const std::string& name)>;
void SetSkinLookup(SkinLookup lookup);

// The picture, with its device pixel ratio set (1 or 2) and the picture key
// colour 0xFF00FF made transparent; null when missing.
QPixmap SkinPixmap(const QString& name);
QImage SkinImage(const QString& name);  // at 1x, as stored, for stretching and outlines
QImage SkinImage2x(const QString& name);  // the twin drawn at twice the size; null when missing

// Fonts by role ("GuideBtn", "MenuBtn" ...). The program installs its own
// (the interface language decides the face); until then a Noto Sans of the
// role's height is used.
using RoleFontLookup = std::function<QFont(const char* role)>;
void SetRoleFontLookup(RoleFontLookup lookup);
QFont SkinRoleFont(const char* role);

// A colour written as the platform's 0x00BBGGRR colour value.
inline QColor FromColorRef(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Program-wide skin colours.
inline constexpr uint32_t kTitleTextColor = 0xFFFFFF;
inline constexpr uint32_t kOutlineKey = 0x00FF00;   // window outline cut from this colour
inline constexpr uint32_t kPictureKey = 0xFF00FF;   // transparent key of button pictures
// The list palette, in this order: alternate row, row background, (spare),
// header and hover row, selected row, header text, text.
inline constexpr uint32_t kListPalette[7] = {0xFAFAFA, 0xFFFFFF, 0xCCEFFF, 0xEFEFEF, 0xF9E4CF, 0x37342F, 0x000000};

}  // namespace kestrun::ui
