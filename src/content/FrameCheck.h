// Whether a coded picture decodes cleanly. Where a video's piece boundary
// lies inside one large coded picture, the picture's own structure cannot
// tell which bytes belong to it; its entropy decoding can: wrong bytes in
// the middle throw the decoder off, and it reports broken macroblocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrun {

enum class VideoCodec { kH264, kHevc };

// The problems the decoder reports for one sample (0: clean), given the
// stream's configuration record (the avcC or hvcC body) and the samples
// before it (decoded first, so that the pictures it refers to exist; what
// they cause is not counted); -1 when it could not be tried.
int FrameDecodeErrors(VideoCodec codec, const std::vector<uint8_t>& config,
                      const std::vector<std::vector<uint8_t>>& before, const uint8_t* sample, size_t size);

// Sends the decoder library's log, for the whole process, to the counter
// the check above reads instead of the terminal. Any thread; once is enough.
void QuietDecoderLog();

}  // namespace kestrun
