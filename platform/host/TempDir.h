// A fresh directory that is removed again with its contents (unless kept).
#pragma once

#include <filesystem>
#include <string>

namespace host {

class TempDir {
 public:
  // Creates Parent/PrefixXXXXXX; Parent defaults to $PALLISTOR_BUILD_DIR/tmp when that is
  // set, else the system's temporary directory.
  explicit TempDir(const std::string &Prefix = "pallistor-", std::filesystem::path Parent = {});
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &Path() const { return Path_; }
  void Keep() { Keep_ = true; }
  // Writes a file below the directory (creating its parents) and returns its path.
  std::filesystem::path Write(const std::filesystem::path &Relative, const std::string &Bytes) const;
  // The bytes of a file below the directory ("" when missing).
  std::string Read(const std::filesystem::path &Relative) const;

 private:
  std::filesystem::path Path_;
  bool Keep_ = false;
};

}  // namespace host
