// The per-type validators of signature carving, one source file per format
// family, registered in one table (Carving.cpp). Each walks the file from its
// first sector through CarveRead and returns a CarveStatus; what it must keep
// between blocks lives in the context (offset and words).
#pragma once

#include <string>

#include "content/Carving.h"

namespace kestrun {

using Validator = uint32_t (*)(CarveContext&, const CarveWindow&);

uint32_t ValidateOle(CarveContext& c, const CarveWindow& w);         // 36
uint32_t ValidateZip(CarveContext& c, const CarveWindow& w);         // 37, 38, 61, 89, 118
uint32_t ValidateChm(CarveContext& c, const CarveWindow& w);         // 39
uint32_t ValidateHlp(CarveContext& c, const CarveWindow& w);         // 41
uint32_t ValidateJpeg(CarveContext& c, const CarveWindow& w);        // 46
uint32_t ValidateBmp(CarveContext& c, const CarveWindow& w);         // 48
uint32_t ValidateTiff(CarveContext& c, const CarveWindow& w);        // 51
uint32_t ValidateMp3(CarveContext& c, const CarveWindow& w);         // 54
uint32_t ValidateRar(CarveContext& c, const CarveWindow& w);         // 62
uint32_t ValidateFlv(CarveContext& c, const CarveWindow& w);         // 64
uint32_t ValidateRealMedia(CarveContext& c, const CarveWindow& w);   // 66
uint32_t ValidateQuickTime(CarveContext& c, const CarveWindow& w);   // 67-72, 150, 202
uint32_t ValidateDwg(CarveContext& c, const CarveWindow& w);         // 75
uint32_t ValidateMpegPs(CarveContext& c, const CarveWindow& w);      // 82
uint32_t ValidateMatroska(CarveContext& c, const CarveWindow& w);    // 86
uint32_t ValidateAsf(CarveContext& c, const CarveWindow& w);         // 108
uint32_t ValidateEps(CarveContext& c, const CarveWindow& w);         // 146
uint32_t ValidateRiff(CarveContext& c, const CarveWindow& w);        // 147
uint32_t ValidatePng(CarveContext& c, const CarveWindow& w);         // 44
uint32_t ValidateGif(CarveContext& c, const CarveWindow& w);         // 45
uint32_t ValidatePdf(CarveContext& c, const CarveWindow& w);         // 40
uint32_t Validate7z(CarveContext& c, const CarveWindow& w);          // 60
uint32_t ValidateOgg(CarveContext& c, const CarveWindow& w);         // 55
uint32_t ValidateMidi(CarveContext& c, const CarveWindow& w);        // 57
uint32_t ValidateText(CarveContext& c, const CarveWindow& w);        // 43, 79, 163, 164
uint32_t ValidateCab(CarveContext& c, const CarveWindow& w);         // 84
uint32_t ValidateMpegTs(CarveContext& c, const CarveWindow& w);      // 88, 143

// Make, model (or software) and date of a TIFF structure (also the Exif
// block of a JPEG); `tiff` starts at the byte-order mark.
struct TiffTexts {
  std::string make, model, software, date, dateOriginal, dateDigitized;
};
void ReadTiffTexts(ByteView tiff, TiffTexts& out);
// Attaches make, model-or-software and date to the context; false when all are empty.
void AttachCameraMeta(CarveContext& c, const CarveWindow& w, const TiffTexts& t);

}  // namespace kestrun
