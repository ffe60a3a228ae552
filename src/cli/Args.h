// A small command-line parser: positional words and --name[=value] options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrun::cli {

class Args {
 public:
  // valueOptions take a value (next word or after "="); others are flags.
  Args(int argc, char** argv, const std::set<std::string>& valueOptions, const std::set<std::string>& flags);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::vector<std::string>& positional() const { return positional_; }
  bool flag(const std::string& name) const { return flags_.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;
  // Parses a decimal or 0x-prefixed hexadecimal number: digits only (no
  // sign, spaces or octal); error naming the option when malformed or past
  // 2^64 - 1.
  std::optional<uint64_t> number(const std::string& name, std::string& error) const;
  // The option names given, in the order of the command line.
  const std::vector<std::string>& given() const { return given_; }

 private:
  std::vector<std::string> positional_;
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> given_;
  std::string error_;
};

}  // namespace kestrun::cli
