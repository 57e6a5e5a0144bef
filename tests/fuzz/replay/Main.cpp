// Replays fuzz inputs without libFuzzer: every file named, and every file in every folder
// named, in name order, goes through the target once. A finding aborts, as it does under
// libFuzzer; the sanitizers of the build report what they see.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

int main(int argc, char **argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> Files;
  for (int i = 1; i < argc; ++i) {
    const fs::path P(argv[i]);
    if (fs::is_directory(P)) {
      for (const auto &E : fs::directory_iterator(P))
        if (E.is_regular_file()) Files.push_back(E.path());
    } else if (fs::is_regular_file(P)) {
      Files.push_back(P);
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
  }
  std::sort(Files.begin(), Files.end());
  if (Files.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  for (const auto &F : Files) {
    std::ifstream In(F, std::ios::binary);
    const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", F.c_str());
    LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
  }
  std::printf("%zu inputs replayed\n", Files.size());
  return 0;
}
