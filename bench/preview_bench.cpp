// Preview timings: the thumbnail of a photo against a full decode of the
// same photo by Qt (the reference, in the same run), and the full preview of
// a PDF (its text). Files are given on the command line:
//   preview_bench PHOTO.jpg DOCUMENT.pdf [benchmark options]
#include <benchmark/benchmark.h>

#include <QImage>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "content/FileTypes.h"
#include "content/preview/Preview.h"

namespace {

std::vector<uint8_t> photo, document;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file's bytes as the medium would give them (already in memory: the
// read itself is not what is measured).
kestrun::PreviewReader ReaderOver(const std::vector<uint8_t>& bytes) {
  return [&bytes](const kestrun::PreviewRequest&, uint8_t* buffer, uint64_t length) -> uint64_t {
    const uint64_t n = std::min<uint64_t>(length, bytes.size());
    std::memcpy(buffer, bytes.data(), static_cast<size_t>(n));
    return n;
  };
}

void Thumbnail(benchmark::State& state) {
  const auto r = kestrun::MakePreviewRequest(kestrun::kPreviewThumbnail, 0, 1, 0, photo.size(), kestrun::kTypeJpg,
                                             false, "photo.jpg");
  const auto read = ReaderOver(photo);
  for (auto _ : state) {
    const kestrun::Thumbnail t = kestrun::BuildThumbnail(r, read, {});
    if (!t.ok) state.SkipWithError(t.why.c_str());
    benchmark::DoNotOptimize(t.jpeg.data());
  }
}

void QtFullDecode(benchmark::State& state) {
  for (auto _ : state) {
    QImage img;
    img.loadFromData(photo.data(), static_cast<int>(photo.size()), "JPG");
    if (img.isNull()) state.SkipWithError("Qt cannot decode the photo");
    benchmark::DoNotOptimize(img.constBits());
  }
}

void PdfPreview(benchmark::State& state) {
  const auto r = kestrun::MakePreviewRequest(kestrun::kPreviewFull, 0, 1, 0, document.size(), kestrun::kTypePdf, false,
                                             "document.pdf");
  const auto read = ReaderOver(document);
  size_t chars = 0;
  for (auto _ : state) {
    const kestrun::PreviewMessage m = kestrun::BuildPreview(r, read, {});
    if (m.kind != kestrun::kPreviewText) state.SkipWithError("the PDF gave no text");
    chars = m.text.size();
  }
  state.counters["chars"] = static_cast<double>(chars);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 3) {
    std::cerr << "usage: preview_bench PHOTO.jpg DOCUMENT.pdf [benchmark options]\n";
    return 2;
  }
  photo = ReadFile(argv[1]);
  document = ReadFile(argv[2]);
  benchmark::RegisterBenchmark("thumbnail", Thumbnail)->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RegisterBenchmark("qt_full_decode", QtFullDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RegisterBenchmark("pdf_preview", PdfPreview)->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
