// The picture of a video file for its thumbnail and preview.
#include "content/preview/Preview.h"

namespace kestrun {

QImage VideoPicture(const std::vector<uint8_t>&, uint32_t, int) { return {}; }

}  // namespace kestrun
