// Fuzz entry for the picture of a video: the moov walk, the sample tables
// and the decoding of the first key sample. The input's length picks the
// size asked for, so that both the whole picture and a thumbnail are made.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "content/FileTypes.h"
#include "content/preview/Preview.h"

using namespace kestrun;

int FuzzVideoPicture(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  VideoPicture(bytes, kTypeMp4, size % 3 == 0 ? 0 : kThumbnailSide);
  return 0;
}
