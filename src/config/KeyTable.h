// A small table of (key, value) texts. Keys are kept in lower case with a
// trailing ":"; lookups add the colon when missing and ignore case. A later
// insert of the same key replaces the value.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrun {

class KeyTable {
 public:
  static std::string NormaliseKey(const std::string& key);
  void Set(const std::string& key, const std::string& value);
  std::optional<std::string> Find(const std::string& key) const;
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace kestrun
