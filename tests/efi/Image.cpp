// The firmware images as files: what `file` calls them, and their PE headers read directly
// (machine, subsystem, relocations, and no import table: nothing is linked but our objects).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/efi/Divide64.h"
#include "platform/host/Command.h"

namespace {

namespace fs = std::filesystem;

struct ImageKind {
  const char *Name;  // of the test case
  const char *Arch;
  const char *File;
  const char *FileText;  // what file(1) prints first
  uint16_t Machine;
  uint16_t OptionalMagic;
  uint16_t Subsystem;  // 11 boot service driver, 10 application
  // Whether its code holds absolute addresses, so that it needs base relocations; the
  // Shell command on X64 is RIP-relative throughout and has none to carry.
  bool StoresAddresses = true;
};

// The module, and the images of ours that run it on firmware: the two applications, the
// manager resident in a shell and its Shell command (all linked the same way, from our
// objects only).
constexpr std::array<ImageKind, 12> kImages = {{
    {"ModuleIa32", "ia32", "Pallistor.efi", "PE32 executable (EFI boot service driver) Intel 80386", 0x014C, 0x010B, 11},
    {"ModuleX64", "x64", "Pallistor.efi", "PE32+ executable (EFI boot service driver) x86-64", 0x8664, 0x020B, 11},
    {"ManagerIa32", "ia32", "Manager.efi", "PE32 executable (EFI application) Intel 80386", 0x014C, 0x010B, 10},
    {"ManagerX64", "x64", "Manager.efi", "PE32+ executable (EFI application) x86-64", 0x8664, 0x020B, 10},
    {"JudgeIa32", "ia32", "Judge.efi", "PE32 executable (EFI application) Intel 80386", 0x014C, 0x010B, 10},
    {"JudgeX64", "x64", "Judge.efi", "PE32+ executable (EFI application) x86-64", 0x8664, 0x020B, 10},
    {"ResidentManagerIa32", "ia32", "ResidentManager.efi", "PE32 executable (EFI boot service driver) Intel 80386",
     0x014C, 0x010B, 11},
    {"ResidentManagerX64", "x64", "ResidentManager.efi", "PE32+ executable (EFI boot service driver) x86-64", 0x8664,
     0x020B, 11},
    {"DiagRunIa32", "ia32", "DiagRun.efi", "PE32 executable (EFI application) Intel 80386", 0x014C, 0x010B, 10},
    {"DiagRunX64", "x64", "DiagRun.efi", "PE32+ executable (EFI application) x86-64", 0x8664, 0x020B, 10, false},
    {"FwInfoIa32", "ia32", "FwInfo.efi", "PE32 executable (EFI application) Intel 80386", 0x014C, 0x010B, 10},
    {"FwInfoX64", "x64", "FwInfo.efi", "PE32+ executable (EFI application) x86-64", 0x8664, 0x020B, 10},
}};

std::string RunCommand(const std::string &Command) { return host::RunCommand(Command).Out; }

// The fields of a PE image that tell how the firmware will treat it.
struct PeHeaders {
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint32_t EntryPoint = 0;
  uint32_t DirectoryCount = 0;
  std::vector<std::pair<uint32_t, uint32_t>> Directories;  // RVA, size
  struct Section {
    uint32_t Rva, Size, Characteristics;
  };
  std::vector<Section> Sections;
};

template <typename T>
T ReadAt(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value{};
  if (Offset + sizeof(T) <= Bytes.size()) std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

bool ParsePe(const std::vector<uint8_t> &Bytes, PeHeaders &Pe, std::string &Why) {
  if (Bytes.size() < 0x40 || Bytes[0] != 'M' || Bytes[1] != 'Z') return Why = "no MZ header", false;
  size_t Pos = ReadAt<uint32_t>(Bytes, 0x3C);
  if (ReadAt<uint32_t>(Bytes, Pos) != 0x00004550) return Why = "no PE signature", false;
  size_t Coff = Pos + 4;
  Pe.Machine = ReadAt<uint16_t>(Bytes, Coff);
  Pe.FileCharacteristics = ReadAt<uint16_t>(Bytes, Coff + 18);
  uint16_t SectionCount = ReadAt<uint16_t>(Bytes, Coff + 2);
  uint16_t OptionalSize = ReadAt<uint16_t>(Bytes, Coff + 16);
  size_t Opt = Coff + 20;
  if (Opt + OptionalSize > Bytes.size()) return Why = "optional header past the end", false;
  Pe.Magic = ReadAt<uint16_t>(Bytes, Opt);
  Pe.EntryPoint = ReadAt<uint32_t>(Bytes, Opt + 16);
  Pe.Subsystem = ReadAt<uint16_t>(Bytes, Opt + 68);
  size_t CountAt = Pe.Magic == 0x020B ? Opt + 108 : Opt + 92;
  Pe.DirectoryCount = ReadAt<uint32_t>(Bytes, CountAt);
  for (uint32_t I = 0; I < Pe.DirectoryCount && CountAt + 4 + I * 8 + 8 <= Opt + OptionalSize; ++I) {
    Pe.Directories.emplace_back(ReadAt<uint32_t>(Bytes, CountAt + 4 + I * 8),
                                ReadAt<uint32_t>(Bytes, CountAt + 8 + I * 8));
  }
  for (size_t I = 0, At = Opt + OptionalSize; I < SectionCount; ++I, At += 40) {
    Pe.Sections.push_back({ReadAt<uint32_t>(Bytes, At + 12), ReadAt<uint32_t>(Bytes, At + 8),
                           ReadAt<uint32_t>(Bytes, At + 36)});
  }
  return true;
}

class EfiImage : public ::testing::TestWithParam<ImageKind> {
 protected:
  void SetUp() override {
#ifndef PALLISTOR_EFI_DIR
    GTEST_SKIP() << "the firmware images are made in the build with PALLISTOR_EFI on";
#else
    Path = fs::path(PALLISTOR_EFI_DIR) / GetParam().Arch / GetParam().File;
    ASSERT_TRUE(fs::exists(Path)) << Path;
#endif
  }
  fs::path Path;
};

TEST_P(EfiImage, FileNamesItAnEfiBootServiceDriver) {
  std::string Text = RunCommand("file -b '" + Path.string() + "'");
  EXPECT_EQ(Text.rfind(GetParam().FileText, 0), 0u) << Text;
}

TEST_P(EfiImage, HeadersNameMachineSubsystemAndNoImports) {
  std::ifstream In(Path, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  PeHeaders Pe;
  std::string Why;
  ASSERT_TRUE(ParsePe(Bytes, Pe, Why)) << Why;
  EXPECT_EQ(Pe.Machine, GetParam().Machine);
  EXPECT_EQ(Pe.Magic, GetParam().OptionalMagic);
  EXPECT_EQ(Pe.Subsystem, GetParam().Subsystem);
  // The entry point lies in an executable section.
  bool EntryInCode = false;
  for (const auto &Section : Pe.Sections) {
    if (Pe.EntryPoint >= Section.Rva && Pe.EntryPoint < Section.Rva + Section.Size)
      EntryInCode = (Section.Characteristics & 0x20000000u) != 0;  // IMAGE_SCN_MEM_EXECUTE
  }
  EXPECT_TRUE(EntryInCode) << "entry point RVA 0x" << std::hex << Pe.EntryPoint;
  ASSERT_GE(Pe.Directories.size(), 14u);
  // Import (1), bound import (11), import address table (12) and delay import (13):
  // all empty, as the image links no library.
  for (int Index : {1, 11, 12, 13}) {
    EXPECT_EQ(Pe.Directories[Index].second, 0u) << "data directory " << Index;
  }
  // The firmware may load the image anywhere: its relocations are not stripped
  // (IMAGE_FILE_RELOCS_STRIPPED clear), and it carries base relocations (5) when its code
  // holds absolute addresses.
  EXPECT_EQ(Pe.FileCharacteristics & 0x0001, 0);
  if (GetParam().StoresAddresses) {
    EXPECT_NE(Pe.Directories[5].second, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, EfiImage, ::testing::ValuesIn(kImages),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A driver that goes into a firmware volume or an option ROM has a budget: the IA32 module
// at most 64 KiB, the X64 one at most 72 KiB; the field tool, which goes beside it, the same.
TEST(EfiModuleImage, StaysWithinItsBudget) {
#ifndef PALLISTOR_EFI_DIR
  GTEST_SKIP() << "the firmware images are made in the build with PALLISTOR_EFI on";
#else
  const std::pair<const char *, uintmax_t> Budgets[] = {{"ia32", 64 * 1024}, {"x64", 72 * 1024}};
  for (const char *Image : {"Pallistor.efi", "FwInfo.efi"}) {
    for (const auto &[Arch, Budget] : Budgets) {
      EXPECT_LE(fs::file_size(fs::path(PALLISTOR_EFI_DIR) / Arch / Image), Budget) << Arch << " " << Image;
    }
  }
#endif
}

// The IA32 image's 64-bit division helpers, checked against the host's own division.
TEST(Divide64, MatchesHostDivision) {
  const uint64_t Values[] = {0, 1, 2, 3, 7, 10, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEFull,
                             0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 1000000007ull,
                             0xFFFFFFFF00000000ull, 0x00000001FFFFFFFFull};
  for (uint64_t A : Values) {
    for (uint64_t B : Values) {
      if (B == 0) continue;
      DIVIDE64_RESULT R = DivideUnsigned64(A, B);
      EXPECT_EQ(R.Quotient, A / B) << A << " / " << B;
      EXPECT_EQ(R.Remainder, A % B) << A << " % " << B;
      int64_t SA = (int64_t)A, SB = (int64_t)B;
      if (SB == -1 && SA == INT64_MIN) continue;  // overflows in C++ as on the processor
      DIVIDE64_RESULT S = DivideSigned64(SA, SB);
      EXPECT_EQ((int64_t)S.Quotient, SA / SB) << SA << " / " << SB;
      EXPECT_EQ((int64_t)S.Remainder, SA % SB) << SA << " % " << SB;
    }
  }
}

}  // namespace
