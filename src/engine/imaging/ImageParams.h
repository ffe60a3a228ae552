// What an imaging run is asked to do (chosen before it starts), how it
// ended, and the texts that sum it up.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ScanTypes.h"
#include "io/PartInfo.h"

namespace kestrun {

class Engine;

// The size choices of the image dialog: 0 whole device, then at most
// 512 MiB, 1 GiB, 4 GiB, 8 GiB, 16 GiB.
constexpr int kImageSizeChoices = 6;
// Sectors a size choice allows; 0 for the whole device (and bad choices).
uint64_t ImageSizeCap(int choice);

// The image file the desktop program writes into a chosen folder.
constexpr const char* kImageFileName = "Disk.img";
std::string ImagePathInFolder(const std::string& folder);
// The rescue map and the statistics beside an image.
std::string MapPathOf(const std::string& imagePath);
std::string LogPathOf(const std::string& imagePath);

struct ImageSettings {
  std::string imagePath;
  int sizeChoice = 0;
  // Continue the image its rescue map describes instead of replacing it.
  bool resume = false;
  // Shown in the final message; from the configuration ("ProName").
  std::string programName;
  // Written into the map's comment.
  std::string commandLine;
  // The final message goes to the prompt (the desktop); the command line
  // prints its own summary.
  bool showFinalMessage = true;
};

// How an imaging run ended. Written by the imaging thread; read after the
// job has ended.
struct ImagingOutcome {
  bool ran = false;          // the image was opened and reading began
  bool stopped = false;      // the user stopped it
  bool writeFailed = false;  // writing the image failed: imaging stopped there
  uint64_t bytesTotal = 0;
  uint64_t bytesFinished = 0;
  uint64_t bytesBad = 0;       // tried and not read
  uint64_t bytesNotTried = 0;  // not reached (a stop, a write failure)
  bool mapNotWritten = false;  // the last map could not be written: the one on disk is older
  std::string error;           // why it failed or could not start
  std::string message;         // the final message
  bool Complete() const { return ran && !writeFailed && bytesFinished == bytesTotal; }
};

// Checks the image's place and size, caps region by the size choice and
// selects it as the device to read. Refusals are told through the engine's
// prompt; false then. `isFolder`: path is a folder to hold "Disk.img".
bool SetImageParams(Engine& engine, PartInfo& region, const std::string& path, int sizeChoice, bool isFolder,
                    bool resume);

// The sizes of the imaging record: what was read, what failed and the whole.
struct ImagingFigures {
  uint64_t ok = 0, failed = 0, total = 0;  // bytes
  uint32_t SuccessRate() const;            // of the bytes tried; never 100 while one failed
};
ImagingFigures FiguresOf(const ScanProgress& record);
// "Total: .. Imaged: .. Failed: .. Success rate: ..%", in the language's words.
std::string ImageSummary(const ImagingFigures& f, const std::string& summaryFormat);
// The statistics line kept beside the image.
std::string ImageStatistics(const ImagingFigures& f);

}  // namespace kestrun
