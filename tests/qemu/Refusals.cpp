// A description that cannot be built is refused alike whichever runner is given it:
// tools/qemu-run.sh (through pallistor-qemu-devices) shows the line pallistor-sim shows,
// under its own program name, and exits with the same status, before anything boots.
#include <unistd.h>

#include "tests/qemu/Harness.h"

namespace qemu_harness {
namespace {

TEST(Refusals, QemuRunRefusesABadDescriptionAsPallistorSimDoes) {
  const fs::path Dir = fs::temp_directory_path() / ("qemu-refusals-" + std::to_string(getpid()));
  fs::create_directories(Dir);
  const struct {
    const char *Name;
    std::string Description;  // a file's text, or empty: the path itself as it is
    fs::path Path;
    std::string Line;
  } Cases[] = {
      {"out of range", R"({"rootBridges": [{"functions": [{"device": 40}]}]})", Dir / "range.json",
       "rootBridges[0].functions[0].device: 40 is out of range 0 to 31"},
      {"unknown key", R"({"rootBridges": [{"functions": [{"ohci": {"phy": {"portz": 3}}}]}]})", Dir / "key.json",
       "rootBridges[0].functions[0].ohci.phy.portz: unknown key; the keys here are ports, reportedPorts, maxSpeed, "
       "powerClass, contender, linkActive, gapCount"},
      {"bad bus numbers", R"({"rootBridges": [{"functions": [{"device": 1, "bridge": {"secondaryBus": 0}}]}]})",
       Dir / "buses.json",
       "rootBridges[0].functions[0].bridge: PCI bridge 00:01.0: secondary bus 0 is not above the bus it sits on (0)"},
      {"not JSON", "{", Dir / "json.json",
       "not JSON at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected "
       "string literal"},
      {"a directory", "", Dir, ""},
      {"no such file", "", Dir / "missing.json", ""},
      {"a file whose reading fails", "", "/proc/self/mem", "cannot be read: Input/output error"},
  };
  const fs::path Build = BuildDirectory();
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!C.Description.empty()) std::ofstream(C.Path) << C.Description;
    const std::string P = "'" + C.Path.string() + "'";
    const CommandRun Sim =
        RunCommand((Build / "tools" / "pallistor-sim").string() + " --machine " + P + " -test=ListDevices");
    const CommandRun Qemu =
        RunCommand(std::string(PALLISTOR_SOURCE_DIR) + "/tools/qemu-run.sh --arch ia32 --efi-dir '" +
                   (Dir / "no-images").string() + "' --work '" + (Dir / "work").string() +
                   "' --args -test=ListDevices --description " + P + " --ohci-dir '" + (Build / "qemu-ohci").string() +
                   "'");
    EXPECT_EQ(Sim.Exit, 64) << Sim.Out;
    EXPECT_EQ(Qemu.Exit, 64) << Qemu.Out;
    const std::string SimPrefix = "pallistor-sim: ", QemuPrefix = "pallistor-qemu-devices: ";
    ASSERT_EQ(Sim.Out.rfind(SimPrefix, 0), 0u) << Sim.Out;
    ASSERT_EQ(Qemu.Out.rfind(QemuPrefix, 0), 0u) << Qemu.Out;
    EXPECT_EQ(Qemu.Out.substr(QemuPrefix.size()), Sim.Out.substr(SimPrefix.size()));
    if (!C.Line.empty()) {
      EXPECT_EQ(Sim.Out, SimPrefix + C.Path.string() + ": " + C.Line + "\n");
    }
    EXPECT_EQ(Sim.Out.find("exception"), std::string::npos) << Sim.Out;
    EXPECT_EQ(std::count(Sim.Out.begin(), Sim.Out.end(), '\n'), 1) << Sim.Out;
  }
  fs::remove_all(Dir);
}

// What pallistor-sim builds but q35 cannot place is refused likewise, with the path.
TEST(Refusals, QemuDevicesRefuseWhatQ35CannotPlaceWithItsPath) {
  const fs::path File = fs::temp_directory_path() / ("qemu-refusals-" + std::to_string(getpid()) + ".json");
  std::ofstream(File) << R"({"rootBridges": [{"functions": []},
                                             {"segment": 1, "functions": [{"device": 1, "ohci": {}}]}]})";
  const CommandRun Qemu = RunCommand((BuildDirectory() / "qemu-ohci" / "pallistor-qemu-devices").string() +
                                     " --model model.so --log devices.log '" + File.string() + "'");
  fs::remove(File);
  EXPECT_EQ(Qemu.Exit, 64);
  EXPECT_EQ(Qemu.Out, "pallistor-qemu-devices: " + File.string() +
                          ": rootBridges[1]: a controller under a second root bridge: q35 has one root bridge here\n");
}

}  // namespace
}  // namespace qemu_harness
