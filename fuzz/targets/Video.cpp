// Fuzz entries for video rebuilding: the moov tables, and the MP4 scanner
// over a small medium (its atoms, NAL starts and the rebuilding that reads
// the medium back).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "content/VideoFiles.h"
#include "io/SectorSource.h"
#include "platform/BlockDevice.h"

using namespace kestrun;

namespace {

// Serves reads from its own copy of the bytes. A read is met in full or refused, never shortened.
class BytesDevice : public platform::BlockDevice {
 public:
  explicit BytesDevice(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  platform::IoStatus ReadAt(uint64_t offset, uint32_t n, uint8_t* dst) override {
    // The offset is compared first so that the subtraction cannot wrap. With 8192 bytes, a read of
    // 512 at 8000 is refused because only 192 are left.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return {false, 5};
    std::memcpy(dst, bytes_.data() + offset, n);
    return {true, 0};
  }
  uint64_t SizeBytes() override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

int FuzzMoov(const uint8_t* data, size_t size) {
  SummariseMoov(data, size);
  return 0;
}

int FuzzMp4Scan(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> medium(data, data + size);
  // Rounds up to 4096 and adds one more block of zeros, so the medium is whole sectors and never
  // empty: 5000 bytes become 12288, none become 4096.
  medium.resize((medium.size() + 4095) / 4096 * 4096 + 4096, 0);
  ReadContext ctx;
  auto device = std::make_shared<BytesDevice>(medium);
  // Any path opens this one device, so the region's path is only a label. The capture shares
  // ownership and keeps the device alive as long as the opener.
  ctx.opener = [device](const std::string&, int*) -> std::shared_ptr<platform::BlockDevice> { return device; };
  PartInfo region;
  region.devicePath = "fuzz";
  region.sectorCount = region.deviceSectors = medium.size() / 512;
  region.sourceKind = kSourceDevice;
  SectorSource source(ctx);
  if (!OpenSource(region, source)) return 0;
  Mp4VideoScanner scanner;
  scanner.ScanChunk(medium.data(), medium.size(), 0);
  scanner.BuildFiles(source, nullptr, nullptr);
  return 0;
}
