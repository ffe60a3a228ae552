// Files of the program's own (saved scans, their index, rescue maps) that
// must never be left half-written: the bytes go to a temporary file beside
// the target, are flushed to the disk, and only then take the target's name.
// A crash or a full disk leaves the old file as it was.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::platform {

class SafeFileWriter {
 public:
  explicit SafeFileWriter(std::string target);
  ~SafeFileWriter();  // a writer not committed removes its temporary file
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;

  bool Open();
  bool Write(const uint8_t* data, size_t bytes);
  // Overwrites bytes already written (a count known only at the end).
  bool WriteAt(uint64_t offset, const uint8_t* data, size_t bytes);
  // Flush, rename over the target (or, with noReplace, fail with EEXIST
  // when the target exists), flush the folder.
  bool Commit(bool noReplace = false);
  int error() const { return error_; }
  // The reason of the failure as one line: why the target was refused, or
  // the system's text for error().
  std::string ErrorText() const;
  uint64_t size() const { return size_; }

 private:
  std::string target_, temp_, refusal_;
  int fd_ = -1;
  int error_ = 0;
  uint64_t size_ = 0;
};

// Why an output file of the program may not be put at path, as a short
// phrase ("it is a FIFO"); empty when nothing or a regular file stands
// there. A link is never followed nor replaced, and a device, FIFO, socket
// or folder never becomes a file. *error, when given, gets an errno for it.
std::string OutputRefusal(const std::string& path, int* error = nullptr);

// Makes a folder and its parents (mode 0700 for the new ones).
bool MakeFolders(const std::string& path, int* error);
bool RemoveFile(const std::string& path, int* error);
bool IsRegularFile(const std::string& path);
// Whether anything (a link included) has this path.
bool PathExists(const std::string& path);
// Whether the file's folder is this folder (links and dots resolved).
bool FileIsIn(const std::string& file, const std::string& folder);
// The bytes of a file, at most limit of them; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out, uint64_t limit);

namespace testing {
// Writes of SafeFileWriter fail with ENOSPC once this many bytes have been
// written by all writers together; UINT64_MAX (the default) never.
void FailSafeWritesAfter(uint64_t bytes);
}  // namespace testing

}  // namespace kestrun::platform
