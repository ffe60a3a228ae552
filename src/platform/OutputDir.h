// Writing recovered files under one output folder without ever leaving it:
// every folder and file is made relative to an open folder descriptor, links
// are never followed, and names are single path components.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrun::platform {

class OutputFile;

class OutputDir {
 public:
  ~OutputDir();
  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;

  // Opens an existing folder given by the user (links in that path are the
  // user's own and are followed); null when it is not a folder.
  static std::unique_ptr<OutputDir> OpenRoot(const std::string& path, int* error);
  // A sub-folder, made when missing; a link or a file in its place fails (ELOOP / ENOTDIR).
  std::unique_ptr<OutputDir> MakeSubdir(const std::string& name, int* error);
  // Creates a new file (never an existing one, never through a link).
  std::unique_ptr<OutputFile> CreateFile(const std::string& name, int* error);
  // Creates the working copy of a file that will be named `name` once it is
  // whole: a hidden name beside it (".name.kestrun-part", numbered when
  // taken, shortened to fit), returned in *partName. A file cut short by a
  // stop or a crash is never left under the name a finished one would have.
  std::unique_ptr<OutputFile> CreatePartFile(const std::string& name, std::string* partName, int* error);
  // Gives a file of this folder its final name. Never replaces anything
  // (EEXIST), never moves a link or a folder.
  bool RenameFile(const std::string& from, const std::string& to, int* error);
  // Access and modification times of a file of this folder (seconds since
  // 1970, UTC); a link in its place is never followed.
  bool SetFileTimes(const std::string& name, int64_t accessed, int64_t modified);
  // Whether anything, a link included, has this name here.
  bool Exists(const std::string& name) const;
  // Removes a file this folder holds (never a folder, never through a link).
  bool RemoveFile(const std::string& name);
  // Free bytes of the file system holding this folder; 0 when unknown.
  uint64_t FreeBytes() const;
  const std::string& path() const { return path_; }

 private:
  OutputDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

class OutputFile {
 public:
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // False when not every byte could be written; error() tells why.
  bool Write(const uint8_t* data, size_t bytes);
  // Sees every byte once it is written, in order (a check that runs over
  // what the file receives without reading it back).
  using Tap = std::function<void(const uint8_t*, size_t)>;
  void SetTap(Tap tap) { tap_ = std::move(tap); }
  bool Truncate(uint64_t length);
  // Access and modification times (seconds since 1970, UTC).
  bool SetTimes(int64_t accessed, int64_t modified);
  // False when the file system reports an error as the file is closed (data
  // that did not reach it).
  bool Close();
  int error() const { return error_; }
  // Bytes the file holds now (what was written, less what was cut off).
  uint64_t size() const { return size_; }

 private:
  friend class OutputDir;
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_;
  int error_ = 0;
  uint64_t size_ = 0;
  Tap tap_;
};

// Whether an error of the destination concerns it as a whole (full, over
// quota, read-only, gone) rather than the one file being written.
bool IsDestinationWideError(int error);
// Opens a file or folder with the desktop's application for it (xdg-open),
// without a shell. False when it could not be started.
bool OpenWithDesktop(const std::string& path);

}  // namespace kestrun::platform
