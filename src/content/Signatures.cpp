// Recognition of file headers at sector starts. The rules are tried in a
// fixed order and the first that matches decides; several rules share their
// first bytes with a longer test, and a sector that passes only the first
// bytes goes on with the next rule that can still match.
#include <cstring>
#include <string_view>

#include "content/Carving.h"
#include "content/FileTypes.h"

namespace kestrun {
namespace {

bool At(const uint8_t* s, size_t at, std::string_view m) { return std::memcmp(s + at, m.data(), m.size()) == 0; }
bool Starts(const uint8_t* s, std::string_view m) { return At(s, 0, m); }

// Web pages and XML after up to ten line breaks.
bool MarkupText(const uint8_t* s) {
  size_t i = 0;
  while (i < 10 && (s[i] == 0x0D || s[i] == 0x0A)) ++i;
  for (std::string_view m : {"<html", "<HTML", "<!doctype", "<!DOCTYPE", "<!--", "<?xml", "<xs:schema"})
    if (At(s, i, m)) return true;
  return false;
}

uint32_t QuickTimeBrand(const uint8_t* s) {
  if (At(s, 8, "M4A ")) return kTypeM4a;
  if (At(s, 8, "3gp")) return kType3gp;
  if (At(s, 8, "M4V ")) return kTypeM4v;
  if (At(s, 8, "isom") || At(s, 8, "mmp4")) return kTypeMp4;
  return kTypeMov;
}

bool DwgVersion(const uint8_t* s) {
  if (!Starts(s, "AC10") || s[6] != 0 || s[7] != 0) return false;
  for (std::string_view d : {"18", "15", "14", "13", "09", "12", "21", "24", "27"})
    if (At(s, 4, d)) return true;
  return false;
}

// The first bytes of the rules below that test a sector's first byte. A
// sector starting with none of them can only match the rules that look
// further in (and the structure tests), so most sectors of noise skip the
// rest. A rule on a new first byte adds it here.
constexpr char kLeadBytes[] =
    "\x00\x01\x1A\x2E\x30\x37\x38\x3F\x46\x47\x49\x4C\x4D\x4F\x50\x52\x5F\x6C\x7B\x7F"
    "\x89\xC5\xCA\xD0\xEF\xFF%<ABFGIMORl{";

struct LeadTable {
  bool lead[256] = {};
  constexpr LeadTable() {
    for (size_t i = 0; i + 1 < sizeof kLeadBytes; ++i) lead[static_cast<uint8_t>(kLeadBytes[i])] = true;
  }
};
constexpr LeadTable kLead;

}  // namespace

uint32_t SignatureRecogniser::Recognise(const uint8_t* s, uint64_t lba) {
  if (!kLead.lead[s[0]]) {
    // The same rules in the same order, those that need a known first byte left out.
    if (At(s, 4, "Standard J")) return kTypeMdb;
    if (At(s, 3, "{\\rtf1")) return kTypeRtf;
    if (At(s, 4, "ftyp")) return QuickTimeBrand(s);
    return Structures(s, lba);
  }
  // Rules 1-2: empty or filled sectors.
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) return kNoType;
  if (std::memcmp(s, "\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F", 8) == 0) return kNoType;
  if (Starts(s, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return kTypeDoc;
  if (At(s, 4, "Standard J")) return kTypeMdb;
  // Rules 5-16; a sector that only shares their first four bytes goes on at the RTF rule.
  bool toRtf = false;
  if (Starts(s, std::string_view("\x00\x01\x00\x00", 4))) {
    if (At(s, 4, "Standard ACE DB")) return kTypeAccdb;
    toRtf = true;
  }
  if (!toRtf) {
    if (Starts(s, "ITSF")) {
      if (s[8] == 0x60) return kTypeChm;  // the header length of a help file
      toRtf = true;
    } else if (Starts(s, "%PDF")) {
      if (At(s, 4, "-1.")) return kTypePdf;
      toRtf = true;
    } else if (Starts(s, std::string_view("\x3F\x5F\x03\x00", 4)) || Starts(s, std::string_view("\x4C\x4E\x02\x00", 4))) {
      return kTypeHlp;
    } else if (Starts(s, "\x01\xC3\x5B\x50")) {
      return kTypePub;
    } else if (Starts(s, "\xEF\xBB\xBF" "M")) {
      if (At(s, 4, "IME-")) return kTypeMht;
      toRtf = true;
    } else if (Starts(s, "MIME")) {
      if (At(s, 4, "-Ver")) return kTypeMht;
      toRtf = true;
    } else if (Starts(s, "From")) {
      if (s[4] == ':') return kTypeMht;
      toRtf = true;
    } else if (Starts(s, "\x89PNG")) {
      if (At(s, 4, "\x0D\x0A\x1A\x0A")) return kTypePng;
      toRtf = true;
    } else if (Starts(s, "GIF8")) {
      if (At(s, 4, "7a") || At(s, 4, "9a")) return kTypeGif;
      toRtf = true;
    } else if (Starts(s, "\x1A\x45\xDF\xA3")) {
      return kTypeMkv;
    } else if (Starts(s, "MSCF")) {
      if (At(s, 4, std::string_view("\0\0\0\0", 4))) return kTypeCab;
      toRtf = true;
    } else if (Starts(s, "ISc(")) {
      return kTypeCab;
    } else if (Starts(s, "MCVL")) {
      return kTypeMcb;
    }
  }
  if (At(s, 0, "{\\rtf1") || At(s, 3, "{\\rtf1")) return kTypeRtf;
  (void)toRtf;  // the rules after it start with other bytes, so recognition simply goes on
  {
    if (s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF) {
      const uint8_t m = s[3];
      if (m == 0xDB || m == 0xE0 || m == 0xE1 || m == 0xEB || m == 0xEE || m == 0xFE || m == 0xC4 || m == 0xE9) return kTypeJpg;
    }
    if ((s[0] == 0 || s[0] == 1) && At(s, 4, std::string_view("\x47\x40\x00\x10", 4))) return kTypeMts;
    if (Starts(s, std::string_view("\x47\x48\x10\x11\x00\x00\x01", 7))) return kTypeM2t;
    bool toTiff = false;
    if (Starts(s, "8BPS")) {
      if (At(s, 4, std::string_view("\x00\x01\x00\x00", 4))) return kTypePsd;
      toTiff = true;
    }
    if (!toTiff && s[0] == 'B' && s[1] == 'M') {
      const uint8_t h = s[14];
      if (s[7] == 0 && s[9] == 0 && s[15] == 0 && (h == 0x0C || h == 0x28 || h == 0x6C || h == 0x7C)) return kTypeBmp;
    }
    if (Starts(s, std::string_view("II\x2A\x00", 4)) || Starts(s, std::string_view("MM\x00\x2A", 4)) ||
        Starts(s, "IIRO") || Starts(s, std::string_view("IIU\x00", 4)))
      return kTypeTif;
    if (Starts(s, "ID3") && (s[3] == 2 || s[3] == 3 || s[3] == 4)) return kTypeMp3;
    if (Starts(s, "MThd")) return kTypeMid;
    bool toFtyp = false;
    if (Starts(s, "\x30\x26\xB2\x75")) {
      if (At(s, 4, "\x8E\x66\xCF\x11")) return kTypeWmv;
      toFtyp = true;
    }
    if (!toFtyp) {
      // MPEG audio frame headers (MPEG-1 layer III with CRC; MPEG-2.5 layer III).
      if (Starts(s, "\xFF\xFA\x90\x40") || Starts(s, "\xFF\xE3\x20\xC0")) return kTypeMp3;
      if (Starts(s, "OggS")) return kTypeOgg;
      if (Starts(s, "MAC ")) return kTypeApe;
      if (Starts(s, "\x37\x7A\xBC\xAF")) {
        if (s[4] == 0x27) return kType7z;
        toFtyp = true;
      }
    }
    if (!toFtyp) {
      if (Starts(s, "PK\x03\x04")) return kTypeZip;
      if (Starts(s, "Rar!")) {
        if (At(s, 4, std::string_view("\x1A\x07\x00", 3))) return kTypeRar;
        toFtyp = true;
      }
    }
    if (!toFtyp) {
      if (Starts(s, "\x5F\x27\xA8\x89")) return kTypeJar;
      if (Starts(s, "\x46\x4C\x56\x01")) return kTypeFlv;
      if (Starts(s, "\x2E\x72\x61\xFD")) return kTypeRam;
      if (Starts(s, ".RMF")) return kTypeRmvb;
      if (Starts(s, "RIFF")) return kTypeRiff;
    }
    if (At(s, 4, "ftyp")) return QuickTimeBrand(s);
    if (Starts(s, std::string_view("\x00\x00\x01\xBA", 4)) &&
        (At(s, 4, std::string_view("\x21\x00\x01\x00", 4)) || At(s, 4, std::string_view("\x44\x00\x04\x00", 4))))
      return kTypeMpg;
    if (s[0] == 'M' && s[1] == 'Z' && s[3] <= 2 && s[5] <= 2) return kTypeExe;
    if (DwgVersion(s)) return kTypeDwg;
    bool toMarkup = false;
    if (Starts(s, "\xC5\xD0\xD3\xC6")) {
      if (At(s, 4, std::string_view("\x20\x00\x00\x00", 4))) return kTypeEps;
      toMarkup = true;
    } else if (Starts(s, "Micr")) {
      if (At(s, 28, "orks")) return kTypeDsw;
      if (At(s, 24, "Solu")) return kTypeSln;
      toMarkup = true;
    } else if (Starts(s, "\xEF\xBB\xBF\x0D")) {
      if (At(s, 28, " Sol")) return kTypeSln;
      toMarkup = true;
    } else if (Starts(s, "<Ui ")) {
      if (At(s, 4, "xmln")) return kTypeXml;
      toMarkup = true;
    }
    if (!toMarkup && (Starts(s, "<?xm") || Starts(s, "l ve"))) return kTypeHtml;
    if (Starts(s, "<HEAD>") || Starts(s, "<script") || Starts(s, std::string_view("\xFF\xFE\x3C\x00", 4)) ||
        Starts(s, "\xEF\xBB\xBF\x3C"))
      return kTypeHtml;
    if (Starts(s, "\xCA\xFE\xBA\xBE")) return kTypeClass;
  }
  return Structures(s, lba);
}

uint32_t SignatureRecogniser::Structures(const uint8_t* s, uint64_t lba) {
  // Structures that the file-system rebuilds read.
  if (tests_.fat32TableStart && tests_.fat32TableStart(s)) return kStructFat32Table;
  if (tests_.exfatEntrySetSector) {
    const uint8_t b0 = s[0];
    if ((b0 == 0x83 || b0 == 0x03) && s[32] == 0x81 && s[64] == 0x82 && tests_.exfatEntrySetSector(s, 3)) {
      lastExfatLba_ = lba;
      return kStructExfatDirEntry;
    }
    const bool lead = b0 == 0x85 || b0 == 0xC0 || b0 == 0xC1 || b0 == 0x05 || b0 == 0x40 || b0 == 0x41 || b0 == 0x83 || b0 == 0x03;
    if (lead && tests_.exfatEntrySetSector(s, 0)) {
      const bool follows = lba == lastExfatLba_ + 1;
      lastExfatLba_ = lba;
      if (!follows) return kStructExfatDirEntry;
    }
  }
  if ((s[0] == 0x0D || s[0] == 0x0A || s[0] == '<') && MarkupText(s)) return kTypeHtml;
  return kNoType;
}

}  // namespace kestrun
