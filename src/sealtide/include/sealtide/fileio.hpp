// File access of the signer: reads that never follow a final symbolic link,
// writes through a fresh temporary file renamed over the target (so a link
// planted in a bundle is replaced, never written through), and read-only
// memory maps for hashing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "vz/result.hpp"

namespace sealtide {

// Whole file; Io error (with `path`) on failure, ELOOP for a symbolic link.
// `extra_capacity(size)` bytes are reserved beyond the content, so that the
// caller can grow it without a copy.
vz::Result<std::string> read_file_nofollow(const std::filesystem::path& path,
                                           size_t (*extra_capacity)(size_t) = nullptr);

// Runs `release` on a thread of its own, after the ones handed over before:
// freeing a replaced file of hundreds of megabytes (its blocks, its page
// cache, its map) takes time that the signer need not wait for. Everything
// handed over has run once the process's static objects are destroyed.
void release_in_background(std::function<void()> release);

// Replaces `path` with `bytes`. The new file keeps the mode of the regular
// file it replaces, or gets `default_mode` (less the umask) when there is none.
vz::Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t default_mode = 0666);

// A new file beside `target` that replaces it on commit(); removed when it is
// dropped uncommitted. Writes and copies at different offsets may come from
// several threads at once.
class TempFile {
 public:
  static vz::Result<TempFile> create(const std::filesystem::path& target, mode_t default_mode = 0666);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();
  vz::Status write_at(uint64_t offset, std::string_view bytes);
  // Makes the file a copy-on-write clone of the whole of `source_fd` where
  // the file system shares blocks between files; false where it cannot.
  bool clone_from(int source_fd);
  // Copies `length` bytes at `offset` of `source_fd` to the same offset of
  // this file inside the kernel. Returns how many bytes were copied: fewer
  // when the file systems cannot copy (the caller writes the rest itself).
  vz::Result<uint64_t> copy_from(int source_fd, uint64_t offset, uint64_t length);
  vz::Status truncate(uint64_t length);
  vz::Status commit();

 private:
  TempFile() = default;
  std::filesystem::path target_;
  std::string name_;
  int fd_ = -1;
  bool committed_ = false;
};

// A private, writable, copy-on-write map of a whole regular file (opened
// without following a final link) followed by `extra` zero bytes of room.
// Changes never reach the file.
class PrivateFileMap {
 public:
  static vz::Result<PrivateFileMap> open(const std::filesystem::path& path, size_t (*extra)(size_t));
  PrivateFileMap(PrivateFileMap&& o) noexcept;
  PrivateFileMap& operator=(PrivateFileMap&& o) noexcept;
  PrivateFileMap(const PrivateFileMap&) = delete;
  ~PrivateFileMap();
  char* data() { return static_cast<char*>(base_); }
  const char* data() const { return static_cast<const char*>(base_); }
  size_t file_size() const { return file_size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data(), file_size_}; }
  // The mapped file, open for reading while the map lives.
  int fd() const { return fd_; }

 private:
  PrivateFileMap() = default;
  int fd_ = -1;
  void* base_ = nullptr;
  size_t file_size_ = 0;
  size_t capacity_ = 0;
};

// A read-only view of a whole file: a memory map, or the content read into
// memory when the file cannot be mapped. Empty files have empty data.
// Files under `map_from` bytes are read rather than mapped: for small files a
// read is cheaper than setting up and tearing down a map, and unmapping in a
// process with many threads makes every core flush its address cache.
class FileView {
 public:
  static vz::Result<FileView> open(const std::filesystem::path& path, size_t map_from = 0);
  FileView(FileView&& o) noexcept;
  FileView& operator=(FileView&&) = delete;
  FileView(const FileView&) = delete;
  ~FileView();
  std::string_view data() const { return data_; }

 private:
  FileView() = default;
  void* map_ = nullptr;
  size_t map_len_ = 0;
  std::unique_ptr<char[]> small_;
  std::string owned_;
  std::string_view data_;
};

}  // namespace sealtide
