/*
 * Shows one file of a listed partition on the terminal, or writes its thumbnail to disk.
 * RunShowCommand opens the partition, finds the file's node and builds a preview request with a
 * reader that fetches the file's bytes from the source. From there control goes one of three ways:
 * WriteThumbnail, a dump of the first bytes as hex or text, or the general preview. File content
 * bound for the terminal passes through TerminalText first.
 */
#include "cli/ShowCommand.h"

#include <cstdio>
#include <cstring>

#include "app/Session.h"
#include "base/Utf.h"
#include "cli/Json.h"
#include "cli/LsCommand.h"
#include "content/FileTypes.h"
#include "content/preview/Preview.h"
#include "content/preview/PreviewText.h"
#include "platform/DeviceStack.h"
#include "platform/SafeFile.h"
#include "results/ResultStore.h"

namespace kestrun::cli {
namespace {

// Texts as a terminal shows them: CR LF line ends become LF, and control
// characters from the file (escape sequences among them) become dots, so
// that a file cannot steer the terminal.
std::string TerminalText(std::u16string text) {
  // Done on UTF-16 units, before the conversion: in UTF-8 the bytes 0x80 to 0x9F are also parts of
  // ordinary characters and could not be replaced one by one. CR is spared for the loop below.
  for (char16_t& c : text)
    if ((c < 0x20 && c != u'\n' && c != u'\t' && c != u'\r') || c == 0x7F || (c >= 0x80 && c <= 0x9F)) c = u'.';
  std::string s = Utf16ToUtf8(text);
  // With the loop and the closing step below, "a\r\nb\rc" becomes "a\nb\nc\n".
  std::string out;
  out.reserve(s.size());
  // CR LF and a lone CR (old Mac text) end a line; a CR never returns the
  // terminal's cursor over what was printed.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != '\r') out.push_back(s[i]);
    else if (i + 1 == s.size() || s[i + 1] != '\n') out.push_back('\n');
  // Ends the output with a newline so the shell's prompt starts on its own line; empty text stays
  // empty.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

// Returns 2 for a target that is refused and 1 when the picture cannot be made or written.
int WriteThumbnail(const std::string& source, const std::string& out, const PreviewRequest& r,
                   const PreviewReader& read, const PreviewOptions& options, const CommonOptions& common) {
  // Writing to the source could overwrite the very sectors that files are being recovered from, so
  // this is refused before anything else happens.
  if (platform::DestinationOverlapsSource(source, out)) {
    std::fprintf(stderr, "kestrun-cli: %s lies on the source being read; choose another place\n", out.c_str());
    return 2;
  }
  // Checked before the picture is made: a wrong target is the command's fault.
  if (const std::string why = platform::OutputRefusal(out); !why.empty()) {
    std::fprintf(stderr, "kestrun-cli: will not write %s: %s\n", out.c_str(), why.c_str());
    return 2;
  }
  const Thumbnail t = BuildThumbnail(r, read, options);
  if (!t.ok) {
    std::fprintf(stderr, "kestrun-cli: no thumbnail for %s: %s\n", Printable(r.name).c_str(), t.why.c_str());
    return 1;
  }
  // A text thumbnail counts as ok but has no picture to write, so it needs a test of its own.
  if (t.isText) {
    std::fprintf(stderr, "kestrun-cli: %s has a text thumbnail, not a picture; without --thumbnail it is printed\n",
                 Printable(r.name).c_str());
    return 1;
  }
  platform::SafeFileWriter w(out);
  // The chain stops at the first failure, so Commit is reached only after the whole picture has
  // been written.
  if (!w.Open() || !w.Write(t.jpeg.data(), t.jpeg.size()) || !w.Commit()) {
    std::fprintf(stderr, "kestrun-cli: cannot write %s: %s\n", out.c_str(), w.ErrorText().c_str());
    return 1;
  }
  if (common.json)
    std::printf("{\"thumbnail\": %s, \"width\": %d, \"height\": %d, \"bytes\": %zu}\n", JsonString(out).c_str(),
                t.width, t.height, t.jpeg.size());
  else if (!common.quiet)
    std::fprintf(stderr, "%s: thumbnail of %d x %d pixels written to %s\n", Printable(r.name).c_str(), t.width, t.height,
                 out.c_str());
  return 0;
}

}  // namespace

int RunShowCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  // The three positionals are the command's name, the source and the path. --hex and --text
  // exclude each other.
  if (args.positional().size() != 3 || (args.flag("hex") && args.flag("text"))) {
    std::fprintf(stderr, "usage: kestrun-cli show SOURCE PATH [--hex|--text] [--partition N] [--thumbnail OUT.jpg]\n");
    return 2;
  }
  const std::string path = args.positional()[1], file = args.positional()[2];
  ReadContext ctx;
  PrepareReadContext(app, ctx);
  SectorSource source(ctx);
  RegionResult rr;
  PartInfo part;
  uint64_t wanted = 1;
  // A result of 0 or more is an exit code to pass on; a negative one means the partition is open
  // and the work goes on.
  if (const int rc = OpenListedPartition(app, args, path, rr, source, part, wanted); rc >= 0) return rc;
  // Id 0 stands for a path that was not found, so it is not looked up as a node.
  const uint32_t id = FindListedPath(part, file);
  const FileNode* n = id ? GetNode(part, id) : nullptr;
  if (!n) {
    std::fprintf(stderr, "kestrun-cli: no file %s in partition %llu of %s (paths as kestrun-cli ls prints them)\n",
                 file.c_str(), static_cast<unsigned long long>(wanted), path.c_str());
    return 1;
  }
  PreviewRequest r = MakePreviewRequest(kPreviewFull, 0, id, n->firstLba, n->size, n->typeId,
                                        (n->flags & kNodeResident) != 0, n->name);
  // Holds source and part by reference, so it must not outlive this function. It returns the
  // number of bytes read, which callers compare with what they asked for.
  const PreviewReader read = [&](const PreviewRequest& q, uint8_t* buffer, uint64_t length) -> uint64_t {
    return ReadNodeHead(source, part, q.id, buffer, length);
  };
  PreviewOptions options;
  options.chinese = ctx.chineseCodePage;
  options.lang = [&app](const char* key) { return Utf8ToUtf16(app.config.GetLangText(key)); };
  // Comes before --hex and --text, so --thumbnail wins when it is given with one of them.
  if (auto out = args.value("thumbnail")) return WriteThumbnail(path, *out, r, read, options, common);

  if (args.flag("hex") || args.flag("text")) {
    const uint64_t take = std::min<uint64_t>(n->size, args.flag("hex") ? kHexDumpBytes : kPreviewHeadBytes);
    std::vector<uint8_t> bytes(static_cast<size_t>(take));
    // A file of size zero skips the read and prints nothing as text. For any other, getting fewer
    // bytes than asked is an error, not a shorter dump.
    if (take && read(r, bytes.data(), take) < take) {
      std::fprintf(stderr, "kestrun-cli: %s cannot be read from %s\n", file.c_str(), path.c_str());
      return 1;
    }
    const ByteView b(bytes.data(), bytes.size());
    const std::u16string text = args.flag("hex") ? HexDump(b) : TrimPreviewText(DecodeText(b, options.chinese));
    std::fputs(TerminalText(text).c_str(), stdout);
    return 0;
  }
  const PreviewMessage m = BuildPreview(r, read, options);
  // No bytes for a file with a size above zero means that reading failed; an empty file passes
  // this test and is shown as empty.
  if (m.kind == kPreviewText && m.raw.empty() && n->size != 0) {
    std::fprintf(stderr, "kestrun-cli: %s cannot be read from %s\n", file.c_str(), path.c_str());
    return 1;
  }
  // Goes to stderr, which keeps the note out of content piped from stdout.
  if (!m.note.empty()) std::fprintf(stderr, "kestrun-cli: %s: %s\n", file.c_str(), Utf16ToUtf8(m.note).c_str());
  // A picture cannot be drawn on a terminal, so only its size and the options that lead further
  // are printed.
  if (!m.picture.isNull()) {
    std::printf("%s: picture of %d x %d pixels (--thumbnail OUT.jpg writes a small copy, --hex shows its bytes)\n",
                Printable(n->name).c_str(), m.pictureSize.width(), m.pictureSize.height());
    return 0;
  }
  // What is not a text type is shown by its bytes, as the window does.
  const bool text = m.kind == kPreviewText && m.textMode;
  std::fputs(TerminalText(text ? m.text : HexDump(ByteView(m.raw.data(), m.raw.size()))).c_str(), stdout);
  return 0;
}

}  // namespace kestrun::cli
