/*
 * Converts legacy-encoded text to UTF-8 through iconv, replacing what will not convert and
 * carrying on.
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>

namespace kestrun::platform {

std::string AnsiToUtf8(std::string_view in, bool chinese) {
  iconv_t cd = iconv_open("UTF-8", chinese ? "GBK" : "CP1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::string out;
    // Without a converter ASCII is kept, and each higher byte becomes one U+FFFD.
    for (char c : in) out += (static_cast<unsigned char>(c) < 0x80) ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    return out;
  }
  std::string out;
  std::string src(in);
  char* inp = src.data();
  size_t inLeft = src.size();
  char buf[256];
  while (inLeft > 0) {
    char* outp = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    out.append(buf, sizeof buf - outLeft);
    // E2BIG just means buf is full: inp and inLeft already point past the converted input, so the
    // next round continues there.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // an unconvertible byte
      ++inp;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace kestrun::platform
