/*
 * Reads and writes ZIP archives held in memory, and provides the XOR and digest steps for the
 * packed form. minizip does the ZIP work through callbacks that treat a byte vector as a file.
 * MemFuncs passes the vector as the opaque pointer, MemOpen wraps it in a MemStream with its own
 * position, and MemClose frees that stream but not the vector. The vector must therefore outlive
 * the minizip handle.
 */
#include "config/ResourceArchive.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/StrFormat.h"

namespace kestrun {
namespace {

// minizip reads and writes through these callbacks over a byte vector.
struct MemStream {
  std::vector<uint8_t>* data;
  uint64_t pos = 0;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) {
  auto* s = new MemStream{static_cast<std::vector<uint8_t>*>(opaque)};
  return s;
}
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemStream*>(stream);
  // A seek may have left pos beyond the end; without this test the subtraction below would wrap to
  // a huge count.
  if (s->pos >= s->data->size()) return 0;
  uLong n = static_cast<uLong>(std::min<uint64_t>(size, s->data->size() - s->pos));
  std::memcpy(buf, s->data->data() + s->pos, n);
  s->pos += n;
  return n;
}
uLong ZCALLBACK MemWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<MemStream*>(stream);
  // Overwrites in place and grows only past the end, as minizip goes back to patch headers already
  // written.
  if (s->pos + size > s->data->size()) s->data->resize(s->pos + size);
  std::memcpy(s->data->data() + s->pos, buf, size);
  s->pos += size;
  return size;
}
ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<MemStream*>(stream)->pos; }
long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemStream*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : s->data->size();
  // Offsets are unsigned, so a backward step works by wrap-around. A target past the end is
  // refused except from the start.
  uint64_t target = base + offset;
  if (target > s->data->size() && origin != ZLIB_FILEFUNC_SEEK_SET) return -1;
  s->pos = target;
  return 0;
}
int ZCALLBACK MemClose(voidpf, voidpf stream) {
  delete static_cast<MemStream*>(stream);
  return 0;
}
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

zlib_filefunc64_def MemFuncs(std::vector<uint8_t>* data) {
  zlib_filefunc64_def d{};
  d.zopen64_file = MemOpen;
  d.zread_file = MemRead;
  d.zwrite_file = MemWrite;
  d.ztell64_file = MemTell;
  d.zseek64_file = MemSeek;
  d.zclose_file = MemClose;
  d.zerror_file = MemError;
  d.opaque = data;
  return d;
}

}  // namespace

// The low mask byte goes to even offsets and the high byte to odd ones: with 0x6B35 the bytes 50
// 4B become 65 20. XOR undoes itself, so a second call with the same mask restores the input.
void ScrambleArchive(std::vector<uint8_t>& bytes, uint16_t mask) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    bytes[i] ^= static_cast<uint8_t>(mask);
    bytes[i + 1] ^= static_cast<uint8_t>(mask >> 8);
  }
}

std::string Md5Hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += StrFormat("%02X", digest[i]);
  return out;
}

std::optional<std::vector<uint8_t>> MemoryZip::Read(const std::string& name) const {
  // minizip's opaque pointer is not const, but the unz calls only read, so bytes_ stays unchanged.
  auto* self = const_cast<std::vector<uint8_t>*>(&bytes_);
  zlib_filefunc64_def funcs = MemFuncs(self);
  unzFile uf = unzOpen2_64("mem", &funcs);
  if (!uf) return std::nullopt;
  std::optional<std::vector<uint8_t>> result;
  // The 2 asks minizip for a comparison without regard to case.
  if (unzLocateFile(uf, name.c_str(), 2) == UNZ_OK) {
    unz_file_info64 info{};
    // The size is checked before the buffer is allocated from it.
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
        info.uncompressed_size > 0 && info.uncompressed_size <= kMaxArchiveEntry &&
        unzOpenCurrentFile(uf) == UNZ_OK) {
      std::vector<uint8_t> out(static_cast<size_t>(info.uncompressed_size));
      size_t got = 0;
      bool bad = false;
      while (got < out.size()) {
        int n = unzReadCurrentFile(uf, out.data() + got, static_cast<unsigned>(std::min<size_t>(out.size() - got, 1 << 20)));
        if (n < 0) { bad = true; break; }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      if (unzCloseCurrentFile(uf) != UNZ_OK) bad = true;  // CRC mismatch
      // A stream that ends early leaves got short and yields nullopt, not a partly filled buffer.
      if (!bad && got == out.size()) result = std::move(out);
    }
  }
  unzClose(uf);
  return result;
}

std::vector<uint8_t> BuildZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries) {
  std::vector<uint8_t> out;
  zlib_filefunc64_def funcs = MemFuncs(&out);
  zipFile zf = zipOpen2_64("mem", APPEND_STATUS_CREATE, nullptr, &funcs);
  if (!zf) return {};
  bool ok = true;
  for (const auto& [name, data] : entries) {
    zip_fileinfo zi{};
    zi.tmz_date.tm_year = 2020;
    zi.tmz_date.tm_mon = 0;
    zi.tmz_date.tm_mday = 1;
    // Once ok is false, the remaining entries are skipped by short-circuit.
    ok = ok && zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0) == ZIP_OK;
    ok = ok && (data.empty() || zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK);
    ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
  }
  // zipClose stands first so that it runs even after a failure: it frees the handle and, on
  // success, writes the central directory into out.
  ok = zipClose(zf, nullptr) == ZIP_OK && ok;
  return ok ? out : std::vector<uint8_t>{};
}

}  // namespace kestrun
