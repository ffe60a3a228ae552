// Placeholder until the transport-stream walker lands.
#include "content/VideoFiles.h"

namespace kestrun {

struct MtsFragmentScanner::Impl {};
MtsFragmentScanner::MtsFragmentScanner() : impl_(std::make_unique<Impl>()) {}
MtsFragmentScanner::~MtsFragmentScanner() = default;
void MtsFragmentScanner::ScanChunk(const uint8_t*, size_t, uint64_t) {}
void MtsFragmentScanner::ChunkMissing(uint64_t) {}
void MtsFragmentScanner::Finish() {}
uint32_t MtsFragmentScanner::FragmentCount() const { return 0; }
std::vector<VideoFile> MtsFragmentScanner::BuildFiles(const VideoProgress&, const std::function<bool()>&) { return {}; }

}  // namespace kestrun
