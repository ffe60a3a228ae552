// Boot-medium mode: copies the program's own folder onto a chosen removable
// volume, so the rescue can run from there on a machine that does not start.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "io/PartInfo.h"

class QWidget;

namespace kestrun::ui {

// Asks, copies and shows the outcome; true when the copy is complete.
bool InstallBootMedium(QWidget* parent, const PartInfo& region);

// Copies every file under source to the same relative path under target
// (created when missing), except "Uninst.exe". Links in the source are not
// followed and not copied; nothing is written through a link in the target;
// a target inside the source (or the source itself) is refused. Stops at the
// first failure, or when stop reads 2. True when everything was copied.
bool CopyProgramFolder(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::atomic<int>* stop, std::string& failedPath);

// Copies the program that runs from exeDir so that the copy runs from target:
// exeDir whole when Base.dat lies beside the executable (a build or copied
// folder); for an installed program (<prefix>/bin with its resources in
// <prefix>/share/kestrun) the resource folder with kestrun and kestrun-cli
// put beside its files, and nothing else of <prefix>/bin.
bool CopyProgram(const std::filesystem::path& exeDir, const std::filesystem::path& target,
                 const std::atomic<int>* stop, std::string& failedPath);

}  // namespace kestrun::ui
