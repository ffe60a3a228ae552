// kestrun-pdftext: the text of a PDF's first pages, for previews. Reads the
// PDF on standard input, prints the pages' text as UTF-8 on standard output.
// It runs as a process of its own with its own limits, so that a damaged or
// hostile file that upsets the PDF library harms nothing but this process.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kInputLimit = 64u << 20;
constexpr size_t kTextLimit = 65536;
constexpr int kPages = 30;

}  // namespace

int main() {
  // Memory and time enough for any preview, never the machine's. (The
  // address sanitizer's shadow memory needs a large address space.)
#ifndef __SANITIZE_ADDRESS__
  const rlimit memory{2048ull << 20, 2048ull << 20};
  setrlimit(RLIMIT_AS, &memory);
#endif
  const rlimit cpu{20, 20};
  setrlimit(RLIMIT_CPU, &cpu);
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  std::vector<char> pdf;
  char buf[65536];
  for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;) {
    pdf.insert(pdf.end(), buf, buf + n);
    if (pdf.size() > kInputLimit) return 2;
  }
  if (pdf.size() < 5 || std::string(pdf.data(), 4) != "%PDF") return 1;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc || doc->is_locked()) return 1;
  std::string out;
  const int pages = std::min(doc->pages(), kPages);
  for (int i = 0; i < pages && out.size() < kTextLimit; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    if (utf8.empty()) continue;
    if (!out.empty()) out += "\r\n";
    out.append(utf8.data(), utf8.size());
  }
  const size_t n = std::min(out.size(), kTextLimit);
  const bool written = std::fwrite(out.data(), 1, n, stdout) == n && std::fflush(stdout) == 0;
  // Done: what the library keeps until the end is the system's to free. A
  // text that did not all reach the program is not a success.
  _exit(written ? 0 : 1);
}
