/*
 * Turns printf-style formats into strings in two ways. StrFormat measures and then prints with
 * vsnprintf, trusting its format to match the arguments. FormatText walks a text it does not
 * trust, takes each placeholder apart, and hands StrFormat a rebuilt one with capped width and
 * precision and a type that fits the value it passes. Arguments are used up strictly from left to
 * right.
 */
#include "base/StrFormat.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

// The language-text formatter builds each conversion from checked parts and
// passes the matching argument type, so non-literal formats are safe here.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace kestrun {

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call consumes ap, so the printing call needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte holds the terminator vsnprintf writes; the second resize drops it. An error
    // or an empty result leaves out empty.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

namespace {

std::string ArgAsString(const TextArg& a) {
  if (auto s = std::get_if<std::string>(&a)) return *s;
  if (auto i = std::get_if<int64_t>(&a)) return std::to_string(*i);
  if (auto u = std::get_if<uint64_t>(&a)) return std::to_string(*u);
  return StrFormat("%g", std::get<double>(a));
}

}  // namespace

std::string FormatText(const std::string& fmt, std::initializer_list<TextArg> args) {
  std::vector<TextArg> list(args);
  size_t next = 0;
  std::string out;
  out.reserve(fmt.size() + 32);
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    size_t j = i + 1;
    if (j < fmt.size() && fmt[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    std::string flags;
    // A leading zero is taken here as a flag, so "%08d" gives flag "0" and width 8.
    while (j < fmt.size() && (fmt[j] == '-' || fmt[j] == '0' || fmt[j] == '+' || fmt[j] == ' ' || fmt[j] == '#')) {
      if (flags.size() < 5) flags.push_back(fmt[j]);
      ++j;
    }
    int width = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      width = width * 10 + (fmt[j] - '0');
      // Capping after each digit also keeps a long run of digits from overflowing the int.
      if (width > 64) width = 64;
      ++j;
    }
    int prec = -1;
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      prec = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        prec = prec * 10 + (fmt[j] - '0');
        if (prec > 32) prec = 32;
        ++j;
      }
    }
    // Length modifiers, including I64 and I32, are skipped: the value's real type is known from
    // the variant, and "ll" is put in where an integer is printed.
    while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h' || fmt[j] == 'z' || fmt[j] == 'I' ||
                              fmt[j] == '6' || fmt[j] == '4' || fmt[j] == '3' || fmt[j] == '2'))
      ++j;
    if (j >= fmt.size()) {  // dangling '%': keep it as text
      out.append(fmt, i, std::string::npos);
      break;
    }
    char conv = fmt[j];
    i = j;
    // Precision 0 must be kept, as "%.0f" differs from "%f", while -1 means none was given.
    // "%-8.3I64u" becomes "%-8.3" here and "%-8.3llu" below.
    std::string spec = "%" + flags + (width ? std::to_string(width) : "") +
                       (prec >= 0 ? "." + std::to_string(prec) : "");
    // Null once the arguments run out; a number then prints as 0 and a string as empty.
    const TextArg* arg = next < list.size() ? &list[next] : nullptr;
    switch (conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'c': {
        ++next;
        // A string under a numeric placeholder is added whole, without width or precision.
        if (arg && std::holds_alternative<std::string>(*arg)) {
          out += std::get<std::string>(*arg);
          break;
        }
        long long sv = 0;
        unsigned long long uv = 0;
        if (arg) {
          if (auto p = std::get_if<int64_t>(arg)) { sv = *p; uv = static_cast<unsigned long long>(*p); }
          else if (auto q = std::get_if<uint64_t>(arg)) { uv = *q; sv = static_cast<long long>(*q); }
          else { sv = static_cast<long long>(std::get<double>(*arg)); uv = static_cast<unsigned long long>(sv); }
        }
        if (conv == 'c') {
          out.push_back(static_cast<char>(uv));
        } else if (conv == 'd' || conv == 'i') {
          out += StrFormat((spec + "lld").c_str(), sv);
        } else {
          std::string s = spec + "ll" + conv;
          out += StrFormat(s.c_str(), uv);
        }
        break;
      }
      case 'f': case 'g': case 'e': {
        ++next;
        double dv = 0;
        if (arg) {
          if (auto p = std::get_if<double>(arg)) dv = *p;
          else if (auto q = std::get_if<int64_t>(arg)) dv = static_cast<double>(*q);
          else if (auto r = std::get_if<uint64_t>(arg)) dv = static_cast<double>(*r);
          else { out += std::get<std::string>(*arg); break; }
        }
        std::string s = spec + conv;
        out += StrFormat(s.c_str(), dv);
        break;
      }
      case 's': case 'S': {
        ++next;
        std::string v = arg ? ArgAsString(*arg) : std::string();
        // Precision cuts and width pads, both counted in bytes: "%-6.3s" with "abcdef" gives "abc"
        // and three blanks.
        if (prec >= 0 && v.size() > static_cast<size_t>(prec)) v.resize(static_cast<size_t>(prec));
        if (static_cast<int>(v.size()) < width) {
          std::string pad(static_cast<size_t>(width) - v.size(), ' ');
          v = flags.find('-') != std::string::npos ? v + pad : pad + v;
        }
        out += v;
        break;
      }
      // next is not advanced, so the argument stays for the following placeholder.
      default:  // unknown conversion: keep the text as it stands
        out += spec;
        out.push_back(conv);
        break;
    }
  }
  return out;
}

}  // namespace kestrun
