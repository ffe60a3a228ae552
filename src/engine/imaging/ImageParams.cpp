/*
 * Decides whether an imaging run may start, and words its figures. SetImageParams turns the user's
 * path and size choice into an image path and a sector count, stopping at the first check that
 * fails. It writes to the region and the imaging settings only after the last check, so a refusal
 * leaves both as they were. The other functions work from their arguments alone.
 */
#include "engine/imaging/ImageParams.h"

#include <algorithm>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "engine/Engine.h"
#include "platform/DeviceStack.h"
#include "platform/ImageFile.h"
#include "platform/SystemInfo.h"

namespace kestrun {

uint64_t ImageSizeCap(int choice) {
  // Counted in 512-byte sectors: choice 1 is 0x100000 sectors, or 512 MiB. Since 0 stands for no
  // cap, a caller has to test for it before taking a minimum.
  static constexpr uint64_t kCaps[kImageSizeChoices] = {0, 0x100000, 0x200000, 0x800000, 0x1000000, 0x2000000};
  return choice > 0 && choice < kImageSizeChoices ? kCaps[choice] : 0;
}

std::string ImagePathInFolder(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder + kImageFileName;
  return folder + "/" + kImageFileName;
}

std::string MapPathOf(const std::string& imagePath) { return imagePath + ".map"; }
std::string LogPathOf(const std::string& imagePath) { return imagePath + ".log"; }

bool SetImageParams(Engine& engine, PartInfo& region, const std::string& path, int sizeChoice, bool isFolder,
                    bool resume) {
  if (path.empty()) {
    engine.ShowMessage(engine.Lang("ImageNoFolder"));
    return false;
  }
  std::string imagePath;
  if (isFolder) {
    if (!platform::IsDirectory(path)) {
      engine.ShowMessage(engine.Lang("ImageBadFolder"));
      return false;
    }
    imagePath = ImagePathInFolder(path);
  } else {
    const size_t slash = path.find_last_of('/');
    // A bare "a.img" is checked against ".", "/a.img" against "/", and "/x/a.img" against "/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (path.back() == '/' || platform::IsDirectory(path) || !platform::IsDirectory(folder)) {
      engine.ShowMessage(engine.Lang("ImageBadFolder"));
      return false;
    }
    imagePath = path;
  }
  if (sizeChoice < 0 || sizeChoice >= kImageSizeChoices) sizeChoice = 0;
  // The region, on the device, capped by the choice.
  const uint64_t onDevice = region.deviceSectors > region.startLba ? region.deviceSectors - region.startLba : 0;
  // onDevice is 0 for a region that starts at or past the device's end, so the zero test below
  // refuses it.
  uint64_t sectors = std::min(region.sectorCount, onDevice);
  if (const uint64_t cap = ImageSizeCap(sizeChoice)) sectors = std::min(sectors, cap);
  if (sectors == 0) {
    engine.ShowMessage(engine.Lang("DevSizeZero"));
    return false;
  }
  // Writing the image must not change what is being read.
  if (platform::DestinationOverlapsSource(region.devicePath, imagePath)) {
    engine.ShowMessage(engine.Lang("ImageOnSource"));
    return false;
  }
  // A folder that takes no files (a read-only mount, no rights) is said so:
  // such a file system often counts no free space either.
  {
    const size_t slash = imagePath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : imagePath.substr(0, slash);
    if (const int error = platform::FolderWriteError(folder)) {
      engine.ShowMessage(FormatText(engine.Lang("ImageOpenFailed"), {platform::ErrorText(error)}) + " " + imagePath);
      return false;
    }
  }
  // Room for the image and a tenth more; a resumed image already holds
  // what it holds.
  bool known = false;
  const uint64_t freeBytes = platform::FreeBytesAt(imagePath, &known);
  if (known) {
    uint64_t have = 0;
    if (resume) have = platform::AllocatedBytesOf(imagePath);  // a stopped image is sparse where it was not read
    const uint64_t need = sectors * kSectorSize;
    const uint64_t missing = need > have ? need - have : 0;
    // Dividing before multiplying keeps the product small. For 1 GiB missing, 2097152 sectors /
    // 100 * 110 asks for 2306810 free sectors. When the free space is not known, this check is
    // skipped.
    if (freeBytes / kSectorSize < missing / kSectorSize / 100 * 110) {
      engine.ShowMessage(engine.Lang("ImageNoSpace"));
      return false;
    }
  }
  // The cap has to be in the region before SelectDevice receives it.
  region.sectorCount = sectors;
  SelectDevice(engine.read, region, kModeImaging);
  // Only these three settings change here; the program name, command line and message switch keep
  // what they held.
  ImageSettings& s = engine.imaging;
  s.imagePath = imagePath;
  s.sizeChoice = sizeChoice;
  s.resume = resume;
  return true;
}

uint32_t ImagingFigures::SuccessRate() const {
  const uint64_t done = ok + failed;
  // Nothing tried yet counts as 100, which also avoids dividing by zero. Otherwise the rate is
  // rounded down: 999 bytes read and 1 failed give 99.
  if (done == 0) return 100;
  uint64_t r = ok * 100 / done;
  if (failed && r == 100) r = 99;
  return static_cast<uint32_t>(r);
}

ImagingFigures FiguresOf(const ScanProgress& r) { return {r.ImageBytesOk, r.ImageBytesFailed, r.ImageBytesTotal}; }

std::string ImageSummary(const ImagingFigures& f, const std::string& format) {
  // A translated format has to expect this order: total, read, failed, rate.
  return FormatText(format, {SizeText(f.total), SizeText(f.ok), SizeText(f.failed), uint64_t{f.SuccessRate()}});
}

std::string ImageStatistics(const ImagingFigures& f) {
  return StrFormat("Caldrix Disk Clone!   All: %s   OK: %s   Failed: %s     Success Rate: %u%%\n", SizeText(f.total).c_str(),
                   SizeText(f.ok).c_str(), SizeText(f.failed).c_str(), f.SuccessRate());
}

}  // namespace kestrun
