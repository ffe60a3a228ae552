#include "cli/Args.h"

#include <cerrno>
#include <cstdlib>

namespace kestrun::cli {

Args::Args(int argc, char** argv, const std::set<std::string>& valueOptions, const std::set<std::string>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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

std::optional<uint64_t> Args::number(const std::string& name, std::string& error) const {
  auto v = value(name);
  if (!v) return std::nullopt;
  const char* s = v->c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(s, &end, 0);
  if (v->empty() || *end != '\0' || errno == ERANGE || (*s == '-')) {
    error = "--" + name + ": not a number: " + *v;
    return std::nullopt;
  }
  return static_cast<uint64_t>(n);
}

}  // namespace kestrun::cli
