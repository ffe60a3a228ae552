/*
 * Stores and looks up text pairs by a linear scan; both paths normalise the key first, so "Web",
 * "web" and "WEB:" reach one entry.
 */
#include "config/KeyTable.h"

#include "base/Utf.h"

namespace kestrun {

std::string KeyTable::NormaliseKey(const std::string& key) {
  std::string k = ToLowerAscii(key);
  if (k.empty() || k.back() != ':') k.push_back(':');
  return k;
}

void KeyTable::Set(const std::string& key, const std::string& value) {
  std::string k = NormaliseKey(key);
  for (auto& e : entries_) {
    if (e.first == k) {
      e.second = value;
      return;
    }
  }
  // Reached only for a new key, which keeps keys unique.
  entries_.emplace_back(std::move(k), value);
}

std::optional<std::string> KeyTable::Find(const std::string& key) const {
  std::string k = NormaliseKey(key);
  for (const auto& e : entries_)
    if (e.first == k) return e.second;
  return std::nullopt;
}

}  // namespace kestrun
