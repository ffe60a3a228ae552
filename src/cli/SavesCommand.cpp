/*
 * Lists, deletes and moves saved scans, which are addressed by their position in a sorted list and
 * not by a stored id. ListedSaves fixes that order, and SaveByNumber builds the same list again to
 * turn a typed number into a record. Each action first calls ReportUnreadableIndex, so that an
 * index that cannot be read is not mistaken for an empty one. Exit status 2 means a wrong command
 * line or number, 1 that the work itself failed.
 */
#include "cli/SavesCommand.h"

#include <algorithm>
#include <cstdio>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "cli/Json.h"
#include "cli/LsCommand.h"
#include "io/RegionForPath.h"
#include "platform/ImageFile.h"
#include "platform/SystemInfo.h"

namespace kestrun::cli {

std::vector<ScanSaveRecord> ListedSaves(const ScanSaves& saves) {
  std::vector<ScanSaveRecord> list = saves.ReadIndex();
  // Newest first; of two saves of the same second, the one made later.
  std::reverse(list.begin(), list.end());
  // The sort must be stable, since it is the reversal that puts the later entry first among equal
  // times. Index entries A 10:00, B 10:00, C 09:00 reverse to C, B, A and sort to B, A, C.
  std::stable_sort(list.begin(), list.end(),
                   [](const ScanSaveRecord& a, const ScanSaveRecord& b) { return a.savedAt > b.savedAt; });
  return list;
}

bool ReportUnreadableIndex(const ScanSaves& saves) {
  bool unreadable = false;
  // Only the flag matters here; the records returned are dropped, and callers read the index again
  // for their list.
  saves.ReadAllRecords(&unreadable);
  if (!unreadable) return false;
  // Asks the system for its reason. Zero means it has no error to give, and the message then falls
  // back to a general text.
  const int error = platform::FileReadError(saves.IndexPath());
  std::fprintf(stderr,
               "kestrun-cli: the index of saved scans, %s, cannot be read: %s\n"
               "Make it readable again (or move it away to start a new, empty list).\n",
               saves.IndexPath().c_str(),
               error ? platform::ErrorText(error).c_str() : "it is larger than an index can be, or a read of it failed");
  return true;
}

// The number is a position in the list as it stands now, so once a save is gone from the index,
// those below it move up: after deleting 2, the former 3 is 2.
std::optional<ScanSaveRecord> SaveByNumber(const ScanSaves& saves, const std::string& number) {
  const auto list = ListedSaves(saves);
  size_t n = 0;
  for (char c : number) {
    // Zero doubles as the mark for bad input, as the list counts from 1; "1x", "-1" and an empty
    // string all end up refused below. Checking n before the multiplication keeps it under about a
    // million, so a long row of digits cannot wrap round to a valid number.
    if (c < '0' || c > '9' || n > 100000) {
      n = 0;
      break;
    }
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n == 0 || n > list.size()) {
    std::fprintf(stderr, "kestrun-cli: no saved scan number %s (kestrun-cli saves lists %zu)\n", number.c_str(),
                 list.size());
    return std::nullopt;
  }
  // "12" gives n = 12 and so the element at index 11.
  return list[n - 1];
}

// videoKind counts only for kModeVideo; a kind not named here gives plain "video", and an unknown
// mode shows its number, so that every record can be listed.
std::string SaveModeName(uint32_t mode, uint32_t videoKind) {
  switch (mode) {
    case kModeDeep: return "deep";
    case kModeDeleted: return "deleted";
    case kModeFormatted: return "formatted";
    case kModeUsb: return "usb";
    case kModeRecycleEmptied: return "recycle";
    case kModeLostPartitions: return "lost";
    case kModeVideo:
      return videoKind == kVideoMp4 ? "video (MP4)" : videoKind == kVideoMov ? "video (MOV)"
                                    : videoKind == kVideoMts ? "video (MTS)" : "video";
    case kModeImaging: return "imaging";
    default: return StrFormat("mode %u", mode);
  }
}

int RunSavesCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  ScanSaves saves(ScanSaveFolder(app));
  const auto& pos = args.positional();
  // A bare "saves" means list. Words left over after "list" match no branch and end at the usage
  // text.
  const std::string action = pos.size() >= 2 ? pos[1] : "list";
  if (action == "list" && pos.size() <= 2) {
    if (ReportUnreadableIndex(saves)) return 1;
    const auto list = ListedSaves(saves);
    if (common.json) {
      std::printf("{\"folder\": %s, \"saves\": [", JsonString(saves.folder()).c_str());
      for (size_t i = 0; i < list.size(); ++i) {
        const auto& r = list[i];
        // Numbers are i + 1, as in the table below, so a script can hand them straight to delete
        // or move.
        std::printf("%s{\"number\": %zu, \"savedAt\": %s, \"mode\": %s, \"scanned\": %s, \"readSuccess\": %s, "
                    "\"title\": %s, \"device\": %s, \"devicePath\": %s, \"startLba\": %llu, \"dataFile\": %s}",
                    i ? ",\n " : "", i + 1, JsonString(r.savedAt).c_str(),
                    JsonString(SaveModeName(r.mode, r.videoKind)).c_str(), JsonString(r.scannedShare).c_str(),
                    JsonString(r.readSuccess).c_str(), JsonString(r.title).c_str(), JsonString(r.diskName).c_str(),
                    JsonString(r.devicePath).c_str(), static_cast<unsigned long long>(r.scanFirst),
                    JsonString(r.dataPath).c_str());
      }
      std::printf("]}\n");
      return 0;
    }
    if (list.empty()) {
      std::printf("No saved scans (they are kept in %s).\n", saves.folder().c_str());
      return 0;
    }
    std::printf("  #  %-19s  %-12s  %7s  %7s  %s\n", "Saved", "Mode", "Scanned", "Read OK", "Source");
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& r = list[i];
      std::printf("%3zu  %-19s  %-12s  %7s  %7s  %s (%s)\n", i + 1, Printable(r.savedAt).c_str(),
                  SaveModeName(r.mode, r.videoKind).c_str(), Printable(r.scannedShare).c_str(),
                  Printable(r.readSuccess).c_str(),
                  Printable(r.title).c_str(), Printable(r.devicePath).c_str());
    }
    std::printf("Continue one with: kestrun-cli resume N\n");
    return 0;
  }
  if (action == "delete" && pos.size() == 3) {
    if (ReportUnreadableIndex(saves)) return 1;
    // r holds its own copy of the record, which is why its savedAt can still be printed after the
    // save is deleted.
    const auto r = SaveByNumber(saves, pos[2]);
    if (!r) return 2;
    if (!saves.DeleteScanSave(*r)) {
      std::fprintf(stderr, "kestrun-cli: the saved scan of %s could not be deleted\n", Printable(r->savedAt).c_str());
      return 1;
    }
    if (!common.quiet) std::printf("Deleted the saved scan of %s.\n", Printable(r->savedAt).c_str());
    return 0;
  }
  // Without --to this does not match, and the command ends with the usage text and status 2.
  if (action == "move" && pos.size() == 3 && args.value("to")) {
    if (ReportUnreadableIndex(saves)) return 1;
    const auto r = SaveByNumber(saves, pos[2]);
    if (!r) return 2;
    // The target is resolved before the save is touched, so a wrong device path leaves the save as
    // it was.
    RegionResult to = RegionForPath(*args.value("to"));
    if (to.error != RegionError::kNone) {
      std::fprintf(stderr, "kestrun-cli: %s\n", to.message.c_str());
      return 1;
    }
    // Filled in by MoveScanSave; the message takes the new device path from it, while r still
    // describes the save before the move.
    ScanSaveRecord moved;
    if (!saves.MoveScanSave(*r, to.region, &moved)) {
      std::fprintf(stderr, "kestrun-cli: the saved scan could not be moved to %s\n", args.value("to")->c_str());
      return 1;
    }
    if (!common.quiet)
      std::printf("The saved scan of %s now belongs to %s.\n", Printable(r->savedAt).c_str(),
                  Printable(moved.devicePath).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: kestrun-cli saves [--json] | saves delete N | saves move N --to DEVICE\n");
  return 2;
}

}  // namespace kestrun::cli
