// Writes ZIP archives for tests and benchmarks: packages made from a folder,
// or hand-made entries (names, links and modes that a real tool would not
// write).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <deque>
#include <vector>

#include <sys/stat.h>
#include <zip.h>

namespace vz_test {

struct ZipEntry {
  std::string name;
  std::string content;  // for a link: its target
  enum Kind { File, Dir, Link } kind = File;
  unsigned mode = 0644;
};

class ZipWriter {
 public:
  // `store` writes the entries uncompressed.
  explicit ZipWriter(const std::filesystem::path& path, bool store = false) : store_(store) {
    int err = 0;
    z_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z_) throw std::runtime_error("zip_open failed");
  }
  ZipWriter(const ZipWriter&) = delete;
  ~ZipWriter() {
    if (z_) zip_discard(z_);
  }

  void add(const ZipEntry& e) {
    zip_int64_t idx;
    if (e.kind == ZipEntry::Dir) {
      idx = zip_dir_add(z_, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      keep_.push_back(e.content);
      zip_source_t* src = zip_source_buffer(z_, keep_.back().data(), keep_.back().size(), 0);
      idx = zip_file_add(z_, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(z_));
    unsigned type = e.kind == ZipEntry::Dir ? S_IFDIR : e.kind == ZipEntry::Link ? S_IFLNK : S_IFREG;
    zip_file_set_external_attributes(z_, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                      static_cast<zip_uint32_t>((type | (e.mode & 07777)) << 16));
    if (store_ && e.kind != ZipEntry::Dir)
      zip_set_file_compression(z_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  void file(std::string name, std::string content, unsigned mode = 0644) {
    add({std::move(name), std::move(content), ZipEntry::File, mode});
  }
  void link(std::string name, std::string target) { add({std::move(name), std::move(target), ZipEntry::Link, 0777}); }
  void dir(std::string name) { add({std::move(name), {}, ZipEntry::Dir, 0755}); }

  // Every file, folder and link below `root`, named `prefix` + its relative path.
  void add_tree(const std::filesystem::path& root, const std::string& prefix) {
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      // Lexically: fs::relative would resolve a link to its target's path.
      std::string rel = prefix + it->path().lexically_relative(root).generic_string();
      if (it->is_symlink()) {
        link(rel, fs::read_symlink(it->path()).string());
      } else if (it->is_directory()) {
        dir(rel + "/");
      } else if (it->is_regular_file()) {
        // Read by libzip when the archive is closed.
        zip_source_t* src = zip_source_file(z_, it->path().c_str(), 0, -1);
        zip_int64_t idx = zip_file_add(z_, rel.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) throw std::runtime_error("zip add failed: " + rel + ": " + zip_strerror(z_));
        auto perms = fs::status(it->path()).permissions();
        unsigned mode = static_cast<unsigned>(perms) & 0777;
        zip_file_set_external_attributes(z_, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                          static_cast<zip_uint32_t>((S_IFREG | mode) << 16));
        if (store_) zip_set_file_compression(z_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
      }
    }
  }

  void close() {
    if (zip_close(z_) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(z_));
    z_ = nullptr;
  }

 private:
  zip_t* z_ = nullptr;
  bool store_ = false;
  std::deque<std::string> keep_;  // read by libzip when the archive is closed
};

}  // namespace vz_test
