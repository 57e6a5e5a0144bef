#include "platform/host/TempDir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace host {

TempDir::TempDir(const std::string &Prefix, std::filesystem::path Parent) {
  if (Parent.empty()) {
    const char *Build = std::getenv("PALLISTOR_BUILD_DIR");
    Parent = Build != nullptr && *Build != 0 ? std::filesystem::path(Build) / "tmp"
                                             : std::filesystem::temp_directory_path();
  }
  std::error_code Ec;
  std::filesystem::create_directories(Parent, Ec);
  std::string Pattern = (Parent / (Prefix + "XXXXXX")).string();
  std::vector<char> Buf(Pattern.begin(), Pattern.end());
  Buf.push_back(0);
  if (mkdtemp(Buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  Path_ = Buf.data();
}

TempDir::~TempDir() {
  if (Keep_) return;
  std::error_code Ec;
  std::filesystem::remove_all(Path_, Ec);
}

std::filesystem::path TempDir::Write(const std::filesystem::path &Relative, const std::string &Bytes) const {
  const auto P = Path_ / Relative;
  std::filesystem::create_directories(P.parent_path());
  std::ofstream(P, std::ios::binary) << Bytes;
  return P;
}

std::string TempDir::Read(const std::filesystem::path &Relative) const {
  std::ifstream In(Path_ / Relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace host
