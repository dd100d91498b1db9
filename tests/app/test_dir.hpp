/*
 * Makes a fresh, uniquely named folder under /tmp for each instance and ignores errors when
 * deleting it at scope end.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// A temporary folder removed with the test.
struct TestDir {
  std::filesystem::path path;
  TestDir() {
    char tmpl[] = "/tmp/vz-app-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};
