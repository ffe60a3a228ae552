// The files an imaging run writes: the image (written at any offset, other
// writers kept out by a lock), and small text files beside it (the rescue
// map, the statistics) replaced whole so that a crash never leaves half of
// one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrun::platform {

class ImageFile {
 public:
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens path for writing: made when missing; an existing file is emptied
  // unless keep is set. Only regular files (never a device, never through a
  // link planted at the last component). Fails with EBUSY when another
  // process holds the image.
  static std::unique_ptr<ImageFile> Open(const std::string& path, bool keep, int* error);
  // False when not every byte could be written; error() tells why.
  bool WriteAt(uint64_t offset, const uint8_t* data, size_t bytes);
  // Makes the file exactly `bytes` long (a longer one is cut, a shorter one
  // grows with zeros).
  bool SetSize(uint64_t bytes);
  bool Sync();
  // Starts writing [offset, offset + bytes) to the disk without waiting, so
  // that a long copy streams to the disk instead of piling up in memory
  // for the final flush.
  void StartWriteBack(uint64_t offset, uint64_t bytes);
  // Waits until that range is on its way to the disk, and lets its cached
  // pages go.
  // False when the range could not be written back to the disk.
  bool FinishWriteBack(uint64_t offset, uint64_t bytes);
  // False when the file system reports an error as the file is closed.
  bool Close();
  uint64_t Size() const;
  int error() const { return error_.load(); }

 private:
  explicit ImageFile(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<int> error_{0};  // set by the writer and by a flush on the reader's thread
  std::atomic<bool> lostWriteBack_{false};  // data written earlier did not reach the disk
};

// Replaces path with text: written to a temporary file beside it, flushed,
// then renamed over it and the folder flushed. False with *error.
bool WriteFileAtomically(const std::string& path, const std::string& text, int* error);
// Reads a regular file of at most `limit` bytes (EFBIG when larger).
bool ReadSmallFile(const std::string& path, size_t limit, std::string& out, int* error);
bool FileExists(const std::string& path);
// Whether two paths name the same file (the same inode of the same file
// system; a hard link or another path to it included). False when either is missing.
bool SameFile(const std::string& a, const std::string& b);
// Bytes of a regular file; 0 when there is none.
uint64_t FileSizeOf(const std::string& path);
// Bytes the file system holds for it (less than its size where it is sparse).
uint64_t AllocatedBytesOf(const std::string& path);
bool IsDirectory(const std::string& path);
// Free bytes for an ordinary user of the file system holding path (or its
// nearest existing ancestor); *known false when that cannot be found out.
uint64_t FreeBytesAt(const std::string& path, bool* known);
// Why this program cannot make files in an existing folder (the errno:
// EROFS, EACCES, ...); 0 when it can.
int FolderWriteError(const std::string& folder);
// Why an existing file cannot be opened for reading (the errno; EISDIR for a
// folder); 0 when it can.
int FileReadError(const std::string& path);

}  // namespace kestrun::platform
