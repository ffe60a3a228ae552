/*
 * Decodes one video sample with libavcodec and returns how many errors the decoder logged
 * meanwhile. The log callback is process-wide, so the count and its switch are thread-local, which
 * keeps checks on different threads apart. Each call opens its own decoder, feeds it the earlier
 * samples, zeroes the count, then sends the sample and drains the decoder.
 */
#include "content/FrameCheck.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace kestrun {
namespace {

// The decoder speaks through one process-wide log; what it says while a
// check runs on this thread is counted, and nothing is printed.
thread_local bool tCounting = false;
thread_local int tErrors = 0;

void CountingLog(void*, int level, const char*, va_list) {
  // Lower levels are more severe, so fatal messages count too, but warnings do not.
  if (tCounting && level <= AV_LOG_ERROR) ++tErrors;
}

}  // namespace

void QuietDecoderLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(CountingLog); });
}

int FrameDecodeErrors(VideoCodec codec, const std::vector<uint8_t>& config,
                      const std::vector<std::vector<uint8_t>>& before, const uint8_t* sample, size_t size) {
  QuietDecoderLog();
  if (!sample || size == 0 || size > (64u << 20) || config.size() > (1u << 20)) return -1;
  const AVCodec* c = avcodec_find_decoder(codec == VideoCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!c) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  if (!ctx) return -1;
  int result = -1;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  if (!config.empty()) {
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata) {
      std::memcpy(ctx->extradata, config.data(), config.size());
      ctx->extradata_size = static_cast<int>(config.size());
    }
  }
  // Decoding stays on the calling thread; messages from a worker thread would miss this thread's
  // counter.
  ctx->thread_count = 1;
  // Pictures before a key picture are decoded too: the check is of the bytes.
  ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
  ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
  tErrors = 0;
  tCounting = true;
  auto send = [&](const uint8_t* data, size_t n) {
    if (av_new_packet(pkt, static_cast<int>(n)) < 0) return false;
    std::memcpy(pkt->data, data, n);
    const bool sent = avcodec_send_packet(ctx, pkt) >= 0;
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, frame) >= 0) av_frame_unref(frame);
    return sent;
  };
  if (avcodec_open2(ctx, c, nullptr) >= 0 && (pkt = av_packet_alloc()) && (frame = av_frame_alloc())) {
    for (const auto& b : before)
      if (!b.empty() && b.size() <= (64u << 20)) send(b.data(), b.size());
    tErrors = 0;
    // A refused packet adds one to whatever was logged, so a silent rejection cannot score 0.
    if (!send(sample, size)) ++tErrors;
    // A null packet starts the drain: pictures held back come out, and errors logged meanwhile
    // still count.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) >= 0) av_frame_unref(frame);
    result = tErrors;
  }
  tCounting = false;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return result;
}

}  // namespace kestrun
