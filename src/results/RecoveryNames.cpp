/*
 * Turns names found on a disk into names that can be written to the output folder. SafeComponent
 * is the common last step: RepairComponent passes its result through it, and so does FreeName for
 * its numbered candidates. Lengths are counted in bytes, up to 255.
 */
#include "results/RecoveryNames.h"

#include "base/StrFormat.h"
#include "base/Utf.h"
#include "platform/OutputDir.h"

namespace kestrun {
namespace {

// Cutting "aé" to 2 bytes gives "a", since the second byte would split the "é".
std::string ShortenUtf8(const std::string& s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return s.substr(0, cut);
}

}  // namespace

std::string SafeComponent(const std::string& in) {
  std::string n;
  n.reserve(in.size());
  for (char c : in) {
    if (c == '/' || c == '\0') n.push_back('_');
    else if (c == ':') n.push_back(' ');
    else n.push_back(c);
  }
  // "." and ".." would otherwise name directories.
  if (n.empty() || n == "." || n == "..") n = "_" + n;
  if (n.size() > 255) {
    const size_t dot = n.rfind('.');
    // A tail of up to 16 bytes, dot included, survives the shortening as the extension.
    std::string ext = dot != std::string::npos && dot > 0 && n.size() - dot <= 16 ? n.substr(dot) : std::string();
    n = ShortenUtf8(n.substr(0, n.size() - ext.size()), 255 - ext.size()) + ext;
  }
  return n;
}

std::string RepairComponent(const std::string& name) {
  std::u16string u = Utf8ToUtf16(name);
  uint32_t h = 2166136261u;  // digits chosen from the name, so a repair is repeatable
  for (char16_t c : u) h = (h ^ c) * 16777619u;
  for (auto& c : u) {
    const bool bad = c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
                     c == u'>' || c == u'|';
    const bool allowed = (c >= 0x20 && c <= 0x7E) || (c >= 0x4E00 && c <= 0x9FA5);
    if (bad || !allowed) {
      // Advancing h at each replacement lets neighbouring bad characters get different digits.
      h = h * 1103515245u + 12345u;
      c = static_cast<char16_t>(u'0' + (h >> 16) % 10);
    }
  }
  return SafeComponent(Utf16ToUtf8(u));
}

std::string FreeName(const platform::OutputDir& dir, const std::string& name) {
  if (!dir.Exists(name)) return name;
  // An extension is a short, non-empty tail after the last dot ("_.." has none).
  const size_t dot = name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot >= 1 && dot + 1 < name.size() && name.size() - dot <= 16;
  const std::string base = hasExt ? name.substr(0, dot) : name;
  const std::string ext = hasExt ? "." + ToLowerAscii(name.substr(dot + 1)) : std::string();
  for (unsigned n = 1; n <= 1023; ++n) {
    // The number and the extension always fit: a long name gives up the end of its base instead.
    const std::string suffix = StrFormat(" (%u)", n) + ext;
    std::string candidate = SafeComponent(ShortenUtf8(base, 255 - suffix.size()) + suffix);
    if (!dir.Exists(candidate)) return candidate;
  }
  // Empty when all 1,023 numbers are taken; callers have to check for it.
  return {};
}

// Compares the whole last component: "/mnt/out/" ends with "out", "/mnt/myout" does not.
bool FolderEndsWith(const std::string& folder, const std::string& saveDir) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  const size_t slash = f.rfind('/');
  const std::string last = slash == std::string::npos ? f : f.substr(slash + 1);
  return !saveDir.empty() && last == saveDir;
}

}  // namespace kestrun
