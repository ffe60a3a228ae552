// What the command line tells its user when a disk refuses to open for lack
// of rights: the same command again through sudo, or joining the disk group.
#pragma once

#include <string>
#include <vector>

namespace kestrun::cli {

// The advice is for block devices only: a file refused is its owner's and
// mode's doing, which no group changes. args is the command line as typed
// (args[0] the program); user the account to name for the group; root
// whether the program already runs as root (then rights are not what is
// missing and the advice only says what was refused); inDiskGroup whether it
// holds the disk group's rights already (then joining it is no advice).
std::string PermissionAdvice(const std::vector<std::string>& args, const std::string& user, bool root,
                             bool inDiskGroup);

// A word as a POSIX shell reads it back: quoted only when it has to be.
std::string ShellWord(const std::string& word);

}  // namespace kestrun::cli
