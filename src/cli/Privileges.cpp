/*
 * Builds the advice shown when a disk refuses to open, with a command line the user can paste into
 * a shell. PermissionAdvice passes the arguments through ShellWord, so paths with spaces or quotes
 * survive the paste.
 */
#include "cli/Privileges.h"

namespace kestrun::cli {

// An empty word is not plain: it comes back as '' so that it still counts as an argument.
std::string ShellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789_-+=./,:@%") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string PermissionAdvice(const std::vector<std::string>& args, const std::string& user, bool root,
                             bool inDiskGroup) {
  if (root) return " (refused even to root: the device or the file system below it allows no reading)";
  std::string command = "sudo";
  for (size_t i = 0; i < args.size(); ++i)
    // A program started through PATH is found by sudo the same way.
    command += " " + ShellWord(i == 0 && args[0].find('/') == std::string::npos ? std::string("kestrun-cli") : args[i]);
  if (inDiskGroup)
    return "\nThis account is in the 'disk' group already: the device's owner or mode leaves that group out "
           "(ls -l shows them). Run the same command as root:\n  " + command;
  // $USER skips ShellWord on purpose: quoted, the shell would no longer expand it.
  const std::string name = user.empty() ? std::string("$USER") : ShellWord(user);
  return "\nReading a disk needs root or membership of the 'disk' group. Run the same command as root:\n"
         "  " + command + "\n"
         "or join the 'disk' group, then log out and in again (its members can read every disk):\n"
         "  sudo usermod -aG disk " + name;
}

}  // namespace kestrun::cli
