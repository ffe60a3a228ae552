// Previews of found files: the full preview the preview window shows (a
// picture, a text or a hexadecimal dump) and the small thumbnail of the
// thumbnail view. The builders take the file's bytes through a reader
// callback, so that the desktop program reads through the recovery writer
// and the command line through the volume it parsed. Pure apart from that
// callback; any thread.
#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "content/ContentCheck.h"

namespace kestrun {

constexpr uint32_t kPreviewFull = 1;
constexpr uint32_t kPreviewThumbnail = 2;
// Above this a file is previewed from its first 1 MiB, as a dump.
constexpr uint64_t kPreviewWholeLimit = 25165824;
constexpr uint64_t kPreviewHeadBytes = 1048576;
// Files of no text type below this are shown as legacy code-page text.
constexpr uint64_t kPreviewAnsiLimit = 131072;
// The reader's limit: thumbnails of larger files are made from their first 64 MiB.
constexpr uint64_t kPreviewReadLimit = 67108864;
constexpr int kThumbnailSide = 118;

// Content kinds of a preview message: a picture's type id, or these two.
constexpr uint8_t kPreviewText = 161;
constexpr uint8_t kPreviewHex = 151;

struct PreviewRequest {
  uint32_t kind = kPreviewFull;  // kPreviewFull or a thumbnail
  uint32_t slot = 0;             // where the node lives in the result store
  uint32_t id = 0;
  uint64_t position = 0;         // the file's first sector, as the tree gives it
  uint64_t size = 0;             // bytes
  uint32_t type = 234;           // untyped names with a text extension come as 165
  bool resident = false;         // the data lives in the file system's record
  std::string name;              // for messages and video containers
};

// Makes a request for a found file: the type of untyped text files.
PreviewRequest MakePreviewRequest(uint32_t kind, uint32_t slot, uint32_t id, uint64_t position, uint64_t size,
                                  uint32_t type, bool resident, std::string name);

struct PreviewMessage {
  uint8_t kind = kPreviewHex;  // picture type id, kPreviewText or kPreviewHex
  std::vector<uint8_t> raw;    // the bytes read (the picture's, or those to be dumped)
  std::u16string text;         // the text, or the dump; at most 8191 characters of text
  QImage picture;              // a picture message's picture, decoded for display
  QSize pictureSize;           // the picture's own size (the one shown may be smaller)
  std::u16string note;         // why a picture or a text could not be shown, when it could not
  bool textMode = false;       // the window opens on the text (documents, archives, text)
};

struct Thumbnail {
  bool ok = false;
  bool isText = false;
  std::vector<uint8_t> jpeg;  // the picture, JPEG-encoded
  std::u16string text;        // a text thumbnail
  int width = 0, height = 0;  // of the picture
  std::string why;            // why none was made
  // The check of the file's content against its type, made on the bytes
  // read for the thumbnail when they were the whole file.
  ContentVerdict content = ContentVerdict::kNotChecked;
  bool contentCoversAll = false;  // the check vouched for every byte to the end
};

struct PreviewOptions {
  bool chinese = false;                                    // legacy code page: GBK, else Windows-1252
  std::function<std::u16string(const char* key)> lang;     // interface texts
  int thumbnailPixels = kThumbnailSide;                    // the thumbnail's longer side in device pixels
};

// Reads up to `length` bytes of the request's file from its start; returns
// how many were read.
using PreviewReader = std::function<uint64_t(const PreviewRequest&, uint8_t* buffer, uint64_t length)>;

PreviewMessage BuildPreview(const PreviewRequest& request, const PreviewReader& read, const PreviewOptions& options);
Thumbnail BuildThumbnail(const PreviewRequest& request, const PreviewReader& read, const PreviewOptions& options);

// The picture of a video file, where one is cheap to get; null otherwise.
QImage VideoPicture(const std::vector<uint8_t>& bytes, uint32_t type, int side);
bool IsVideoType(uint32_t type);

}  // namespace kestrun
