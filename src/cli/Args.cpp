/*
 * Sorts the words of a command line into positional words, flags and named values, and turns a
 * named value into a 64-bit number on request. The constructor does all the parsing and stops at
 * the first bad option, leaving the error text set and the later words unread, so callers check
 * ok() before using the rest.
 */
#include "cli/Args.h"

#include <cstdint>

namespace kestrun::cli {

Args::Args(int argc, char** argv, const std::set<std::string>& valueOptions, const std::set<std::string>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A word such as "-x" and a bare "--" count as positional; options after "--" are still
    // parsed.
    if (a.rfind("--", 0) != 0 || a == "--") {
      positional_.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    given_.push_back(name);
    if (valueOptions.count(name)) {
      if (!hasValue) {
        if (i + 1 >= argc) {
          error_ = "--" + name + " needs a value";
          return;
        }
        // The next word is taken whatever it looks like, so "--mode --json" gives mode the value
        // "--json".
        value = argv[++i];
      }
      values_[name] = value;
    } else if (flags.count(name) && !hasValue) {
      flags_.insert(name);
    } else {
      error_ = "unknown option --" + name;
      return;
    }
  }
}

std::optional<std::string> Args::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// An absent option also returns nullopt but leaves error untouched, so the caller tells it from a
// malformed one by the error text.
std::optional<uint64_t> Args::number(const std::string& name, std::string& error) const {
  auto v = value(name);
  if (!v) return std::nullopt;
  // Digits only: no sign, no spaces, and a leading 0 is not octal (a sector
  // number copied from a listing as 0100 is sector 100).
  const bool hex = v->size() > 2 && (*v)[0] == '0' && ((*v)[1] == 'x' || (*v)[1] == 'X');
  const unsigned base = hex ? 16 : 10;
  uint64_t n = 0;
  bool any = false, over = false;
  for (size_t i = hex ? 2 : 0; i < v->size(); ++i) {
    const char c = (*v)[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else {
      error = "--" + name + ": not a number: '" + *v + "' (a whole number, decimal or 0x hexadecimal)";
      return std::nullopt;
    }
    any = true;
    // Tests before multiplying, so n never wraps. For 18446744073709551616 the last step has n =
    // 1844674407370955161 and d = 6; the limit is 1844674407370955160, so over is set. The loop
    // goes on, so a later bad character is still reported as not a number.
    if (n > (UINT64_MAX - d) / base) over = true;
    else n = n * base + d;
  }
  if (!any) {
    error = "--" + name + ": not a number: '" + *v + "' (a whole number, decimal or 0x hexadecimal)";
    return std::nullopt;
  }
  if (over) {
    error = "--" + name + ": out of range: " + *v;
    return std::nullopt;
  }
  return n;
}

}  // namespace kestrun::cli
