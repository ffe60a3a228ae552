// Names of recovered files and folders. Names come from the disk and are
// never trusted: a name is always one path component, never "." or "..",
// never empty, at most 255 bytes; an existing file is never overwritten.
#pragma once

#include <string>

namespace kestrun {

namespace platform {
class OutputDir;
}

// The component to create for a name read from a disk: "/" and NUL become
// "_", colons become blanks, "." / ".." / "" become "_", and a name longer
// than 255 bytes is shortened (keeping its extension, never cutting a character).
std::string SafeComponent(const std::string& name);
// After a failed creation: characters a file system may refuse (\ / : * ? " < > |,
// and anything neither printable ASCII nor a CJK ideograph) become digits.
std::string RepairComponent(const std::string& name);
// name, or "base (n).ext" with the first n from 1 to 1023 that is free.
std::string FreeName(const platform::OutputDir& dir, const std::string& name);
// The output root for a chosen folder: the folder itself when its last
// component is saveDir, else the folder joined with saveDir.
bool FolderEndsWith(const std::string& folder, const std::string& saveDir);

}  // namespace kestrun
