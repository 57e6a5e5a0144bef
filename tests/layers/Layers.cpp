// The module's layering, read from its sources: every include points to the same layer or
// one below it, only the OHCI layer reaches the hardware seam, and register offsets and
// bits are defined in uefi/ alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lowest first: a file may include headers of its own layer and of the layers before it.
const std::vector<std::string> kLayers = {"uefi", "efiutil", "xml", "diaglib", "pci", "ohci", "subtest", "module"};

// The compiler's freestanding headers, the only ones from outside the project.
const std::set<std::string> kFreestandingHeaders = {"stdarg.h", "stddef.h", "stdint.h"};

constexpr const char *kSeam = "uefi/Mmio.h";
const std::set<std::string> kSeamLayers = {"ohci"};

// Names that say "register": offsets, register numbers, BAR positions, and the prefixes of
// the register maps in uefi/ (OHCI registers are spelled OHCI_ and a mixed-case name, as
// OHCI 1.1 spells them; the layer's own all-capital OHCI_ constants are not registers).
const std::regex kRegisterName(R"((Offset|OFFSET|Register|REGISTER|_REG_))"
                               R"(|^PCI_BAR|^PHY_|^SELF_ID_|^OHCI_[A-Z]+[a-z]|^k(Pci|Ohci|Phy|SelfId|Bar)[A-Z0-9])");

const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
const std::regex kDefinition(
    R"(^\s*(?:(?:inline|static)\s+)*constexpr\s+[\w\s\*:]*?\b(\w+)\s*(?:\[[^\]]*\])?\s*=|^\s*#\s*define\s+(\w+))");

int RankOf(const std::string &Layer) {
  for (size_t i = 0; i < kLayers.size(); ++i) {
    if (kLayers[i] == Layer) return (int)i;
  }
  return -1;
}

std::string FolderOf(const std::string &Path) { return Path.substr(0, Path.find('/')); }

// The names a text defines with constexpr or #define.
std::vector<std::string> DefinedNames(const std::string &Text) {
  std::vector<std::string> Names;
  std::istringstream Lines(Text);
  std::smatch Match;
  for (std::string Line; std::getline(Lines, Line);) {
    if (std::regex_search(Line, Match, kDefinition)) Names.push_back(Match[1].matched ? Match[1] : Match[2]);
  }
  return Names;
}

// What is wrong with one file of a module layer (Path relative to the source tree),
// one line per fault. UefiNames: the names uefi/ defines.
std::vector<std::string> LayeringFaults(const std::string &Path, const std::string &Text,
                                        const std::set<std::string> &UefiNames) {
  std::vector<std::string> Faults;
  const std::string Layer = FolderOf(Path);
  const int Rank = RankOf(Layer);
  std::istringstream Lines(Text);
  std::smatch Match;
  int Number = 0;
  for (std::string Line; std::getline(Lines, Line);) {
    ++Number;
    const std::string Where = Path + ":" + std::to_string(Number) + ": ";
    if (std::regex_search(Line, Match, kInclude)) {
      const std::string Header = Match[2];
      if (Match[1] == "<") {
        if (kFreestandingHeaders.count(Header) == 0) Faults.push_back(Where + "includes <" + Header + ">");
        continue;
      }
      const int Target = RankOf(FolderOf(Header));
      if (Target < 0) {
        Faults.push_back(Where + "includes " + Header + ", outside the module");
      } else if (Target > Rank) {
        Faults.push_back(Where + "includes " + Header + " of a layer above " + Layer);
      }
      if (Header == kSeam && kSeamLayers.count(Layer) == 0) {
        Faults.push_back(Where + "includes the hardware seam outside the OHCI layer");
      }
      continue;
    }
    if (Layer == "uefi") continue;
    if (std::regex_search(Line, Match, kDefinition)) {
      const std::string Name = Match[1].matched ? Match[1] : Match[2];
      if (std::regex_search(Name, kRegisterName)) {
        Faults.push_back(Where + "defines the register fact " + Name + " outside uefi/");
      } else if (UefiNames.count(Name) != 0) {
        Faults.push_back(Where + "defines a copy of " + Name + " from uefi/");
      }
    }
  }
  return Faults;
}

std::string ReadText(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

bool IsSource(const std::filesystem::path &File) { return File.extension() == ".h" || File.extension() == ".cpp"; }

struct Sample {
  const char *Path;
  const char *Text;
  const char *Fault;  // a piece of the one fault expected, or nullptr for none
};

TEST(Layering, SamplesOfEachRule) {
  const std::set<std::string> UefiNames = {"OHCI_BUS_ID_1394"};
  const Sample Samples[] = {
      // Downward and sideways includes are fine; an upward one, or one out of the module, is not.
      {"subtest/PortTests.cpp", "#include \"ohci/Ohci.h\"\n#include \"pci/PciSupportLib.h\"\n", nullptr},
      {"ohci/OhciController.cpp", "#include \"pci/PciSupportLib.h\"\n#include \"ohci/OhciInternal.h\"\n", nullptr},
      {"efiutil/FileIo.cpp", "#include \"diaglib/DiagOutput.h\"\n", "of a layer above efiutil"},
      {"ohci/OhciController.cpp", "#include \"module/ModuleShell.h\"\n", "of a layer above ohci"},
      {"xml/XmlLoad.cpp", "  #  include \"platform/host/Firmware.h\"\n", "outside the module"},
      {"diaglib/DiagOutput.cpp", "#include <string.h>\n", "includes <string.h>"},
      {"efiutil/Print.h", "#include <stdarg.h>\n", nullptr},
      // The seam: the OHCI layer only.
      {"ohci/OhciInternal.h", "#include \"uefi/Mmio.h\"\n", nullptr},
      {"subtest/HostAdapters.cpp", "#include \"uefi/Mmio.h\"\n", "hardware seam"},
      {"uefi/Uefi.h", "#include \"uefi/Mmio.h\"\n", "hardware seam"},
      // Register facts: uefi/ alone.
      {"uefi/Pci.h", "inline constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;\n", nullptr},
      {"subtest/HostAdapters.cpp", "constexpr UINT32 kOhciBusIdOffset = 0x1C;\n", "kOhciBusIdOffset"},
      {"subtest/AdapterAccess.cpp", "constexpr UINT8 kPhyPortConnected = 0x04;\n", "kPhyPortConnected"},
      {"ohci/OhciController.cpp", "constexpr UINT32 PCI_BAR0 = 0x10;\n", "PCI_BAR0"},
      {"ohci/OhciSelfId.cpp", "constexpr UINT32 SELF_ID_PAIR_SIZE = 8;\n", "SELF_ID_PAIR_SIZE"},
      {"ohci/OhciPhy.cpp", "#define OHCI_PhyControl 0x0EC\n", "OHCI_PhyControl"},
      {"subtest/HostAdapters.cpp", "static constexpr UINT32 OHCI_BUS_ID_1394 = 0x31333934u;\n", "a copy of"},
      {"ohci/OhciInternal.h", "inline constexpr UINT32 OHCI_PHY_POLL_COUNT = 100;\n", nullptr},
      {"ohci/OhciController.cpp", "// constexpr UINT32 PCI_BAR0 = 0x10; in a comment\n", nullptr},
  };
  for (const Sample &S : Samples) {
    SCOPED_TRACE(std::string(S.Path) + ": " + S.Text);
    const std::vector<std::string> Faults = LayeringFaults(S.Path, S.Text, UefiNames);
    if (S.Fault == nullptr) {
      EXPECT_TRUE(Faults.empty()) << Faults.front();
    } else {
      ASSERT_EQ(Faults.size(), 1u);
      EXPECT_NE(Faults[0].find(S.Fault), std::string::npos) << Faults[0];
    }
  }
}

TEST(Layering, TheModuleSources) {
  const std::filesystem::path Root = PALLISTOR_SOURCE_DIR;
  std::set<std::string> UefiNames;
  for (const auto &Entry : std::filesystem::directory_iterator(Root / "uefi")) {
    if (!IsSource(Entry.path())) continue;
    for (const std::string &Name : DefinedNames(ReadText(Entry.path()))) UefiNames.insert(Name);
  }
  ASSERT_GT(UefiNames.count("OHCI_BusID"), 0u);

  std::vector<std::string> Faults;
  size_t Files = 0;
  for (const std::string &Layer : kLayers) {
    for (const auto &Entry : std::filesystem::directory_iterator(Root / Layer)) {
      if (!IsSource(Entry.path())) continue;
      ++Files;
      const std::string Path = Layer + "/" + Entry.path().filename().string();
      for (const std::string &Fault : LayeringFaults(Path, ReadText(Entry.path()), UefiNames)) {
        Faults.push_back(Fault);
      }
    }
  }
  EXPECT_GT(Files, 0u);
  std::string Report;
  for (const std::string &Fault : Faults) Report += Fault + "\n";
  EXPECT_TRUE(Faults.empty()) << Report;
}

// The module is built from the layers' folders alone (PALLISTOR_MODULE_DIRS of the top-level
// CMakeLists.txt), and nothing is added to its sources from elsewhere: every file of the
// module is then one the checks above read.
TEST(Layering, TheModuleIsBuiltFromTheLayersAlone) {
  const std::string Build = ReadText(std::filesystem::path(PALLISTOR_SOURCE_DIR) / "CMakeLists.txt");
  std::smatch Match;
  ASSERT_TRUE(std::regex_search(Build, Match, std::regex(R"(set\(PALLISTOR_MODULE_DIRS ([^)]*)\))")));
  std::istringstream Words(Match[1].str());
  std::set<std::string> Dirs;
  for (std::string Dir; Words >> Dir;) Dirs.insert(Dir);
  const std::set<std::string> Layers(kLayers.begin() + 1, kLayers.end());  // uefi/ holds headers alone
  EXPECT_EQ(Dirs, Layers);
  EXPECT_EQ(Build.find("list(APPEND PALLISTOR_MODULE_SOURCES ${CMAKE_SOURCE_DIR}"), std::string::npos)
      << "a module source outside the layers' folders";
}

}  // namespace
