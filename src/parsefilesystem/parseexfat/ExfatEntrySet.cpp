#include "parsefilesystem/parseexfat/ExfatEntrySet.h"

namespace kestrun {
namespace {

bool IsFile(uint8_t t) { return t == 0x85 || t == 0x05; }
bool IsStream(uint8_t t) { return t == 0xC0 || t == 0x40; }
bool IsName(uint8_t t) { return t == 0xC1 || t == 0x41; }
bool IsLabel(uint8_t t) { return t == 0x83 || t == 0x03; }

}  // namespace

bool IsValidVolumeLabelEntry(const uint8_t* e) {
  if (!IsLabel(e[0]) || e[1] >= 16) return false;
  const int count = e[1];
  for (int i = 0; i < count; ++i)
    if (e[2 + 2 * i] == 0 && e[3 + 2 * i] == 0) return false;
  for (int i = count * 2 + 2; i < 32; ++i)
    if (e[i] != 0) return false;
  return true;
}

bool IsValidEntrySetSector(const uint8_t* s, int first) {
  int completed = 0, opened = 0;
  int remaining = 0;       // secondary entries still expected in the open set
  bool inSet = false, streamSeen = false, streamOfOpenSet = false;
  for (int i = first; i < 16; ++i) {
    const uint8_t* e = s + 32 * i;
    const uint8_t t = e[0];
    if (t == 0x00) break;
    if ((i == 1 && t == 0x81) || (i == 2 && t == 0x82)) continue;
    if (IsLabel(t)) {
      if (!IsValidVolumeLabelEntry(e)) return false;
      continue;
    }
    if (IsFile(t)) {
      if (inSet) return false;  // a new set before the last one was complete
      remaining = e[1];
      inSet = remaining > 0;
      streamSeen = false;
      ++opened;
      if (!inSet) return false;
      continue;
    }
    if (IsStream(t) || IsName(t)) {
      if (!inSet) return false;
      if (!streamSeen) {
        if (!IsStream(t)) return false;
        streamSeen = true;
        streamOfOpenSet = true;
      } else if (!IsName(t)) {
        return false;
      }
      if (--remaining == 0) {
        inSet = false;
        ++completed;
        streamOfOpenSet = false;
      }
      continue;
    }
    return false;  // no other entry type belongs here
  }
  if (completed > 0) return true;
  if (!(opened == 1 && streamOfOpenSet)) return false;
  // One set that runs past this sector: every entry must belong to it.
  bool fileSeen = false;
  for (int i = 0; i < 16; ++i) {
    const uint8_t t = s[32 * i];
    if (IsFile(t)) {
      if (fileSeen) return false;
      fileSeen = true;
      if (i < 15 && !IsStream(s[32 * (i + 1)])) return false;
    } else if (IsStream(t)) {
      if (i > 0 && !IsFile(s[32 * (i - 1)])) return false;
    } else if (!IsName(t)) {
      return false;
    }
  }
  return true;
}

bool LooksLikeExfatRootSector(const uint8_t* s) {
  const bool labelFirst = IsValidVolumeLabelEntry(s) && s[32] == 0x81 && s[64] == 0x82;
  const bool bitmapFirst = s[0] == 0x81 && s[32] == 0x82;
  if (!labelFirst && !bitmapFirst) return false;
  // A freshly formatted volume has nothing after its bitmap and up-case
  // entries; its root is still a root.
  if (s[96] == 0x00) return true;
  return IsValidEntrySetSector(s, 3);
}

}  // namespace kestrun
