/*
 * Gives tests a private folder under /tmp, and optionally makes it the working folder while a test
 * runs.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kovatest {

TempDir::TempDir() {
  std::string tmpl = "/tmp/kovatest_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(File(name), std::ios::binary);
  out << content;
}

void InTempDirTest::SetUp() {
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_.path());
}

// Leaves the folder before dir_ is destroyed and deletes it.
void InTempDirTest::TearDown() { std::filesystem::current_path(old_cwd_); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kovatest
