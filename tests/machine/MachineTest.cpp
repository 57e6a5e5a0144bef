// Machine descriptions: the built-in machines, the operator's prompt actions, and the
// refusal of descriptions that do not say what they mean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/host/Firmware.h"
#include "platform/host/machine/DescribedMachine.h"
#include "uefi/Mmio.h"

namespace {

struct Built {
  std::unique_ptr<host::Firmware> Fw = std::make_unique<host::Firmware>();
  std::unique_ptr<host::DescribedMachine> M;
  std::string Error;
};

Built Load(const std::string &NameOrJson, bool IsJson = false) {
  Built B;
  B.M = IsJson ? host::DescribedMachine::FromJson(NameOrJson, *B.Fw, &B.Error) : host::DescribedMachine::Load(NameOrJson, *B.Fw, &B.Error);
  return B;
}

size_t HandlesWith(host::Firmware &Fw, const EFI_GUID &Guid) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Fw.BootServices()->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) {
    return 0;
  }
  Fw.BootServices()->FreePool(Handles);
  return Count;
}

TEST(Machine, BuiltinMachinesPublishTheirFunctionsAndControllers) {
  struct Case {
    const char *Name;
    size_t PciIoHandles;
    std::vector<unsigned> PhyPorts;
    std::vector<unsigned> Connected;
  };
  const Case Cases[] = {
      {"empty", 7, {}, {}},
      {"one-adapter", 5, {3}, {1}},
      {"two-adapters", 5, {3, 2}, {1, 0}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Built B = Load(C.Name);
    ASSERT_NE(B.M, nullptr) << B.Error;
    EXPECT_EQ(HandlesWith(*B.Fw, EFI_PCI_IO_PROTOCOL_GUID), C.PciIoHandles);
    EXPECT_EQ(HandlesWith(*B.Fw, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID), 1u);
    auto Controllers = B.M->Controllers();
    ASSERT_EQ(Controllers.size(), C.PhyPorts.size());
    for (size_t i = 0; i < Controllers.size(); ++i) {
      EXPECT_EQ(Controllers[i]->Phy().PortCount(), C.PhyPorts[i]);
      EXPECT_EQ(B.M->Bus().ConnectedPorts(*Controllers[i]), C.Connected[i]);
    }
    EXPECT_TRUE(B.Fw->Violations().Empty()) << B.Fw->Violations().Joined();
  }
}

TEST(Machine, ControllerRegisterBlockAnswersAtItsBar) {
  Built B = Load("one-adapter");
  ASSERT_NE(B.M, nullptr) << B.Error;
  host::PciFunction *Function = B.M->Pci().Find({0, 1, 0, 0});
  ASSERT_NE(Function, nullptr);
  auto Bar = Function->Bar(0);
  ASSERT_TRUE(Bar.has_value());
  EXPECT_EQ(Bar->Kind, host::PciBarKind::Memory32);
  EXPECT_GE(Bar->Size, 0x800u);
  // Bus ID at offset 0x1C reads "1394" through the hardware seam.
  EXPECT_EQ(MmioRead32((UINTN)Bar->Base + 0x1C), 0x31333934u);
  EXPECT_TRUE(B.Fw->Violations().Empty()) << B.Fw->Violations().Joined();
}

TEST(Machine, DefaultOperatorDoesWhatThePromptsAsk) {
  Built B = Load("one-adapter");
  ASSERT_NE(B.M, nullptr) << B.Error;
  host::OhciController &Hc = *B.M->Controllers()[0];
  struct Step {
    UINT32 Message;
    unsigned ConnectedAfter;
  };
  // 19, 34, 1011, 1021: a device on the next free port; 40: everything removed; 1010, 1020: nothing.
  const Step Steps[] = {{1010, 1}, {1011, 2}, {40, 0}, {19, 1}, {34, 2}, {1020, 2}, {1021, 3}, {19, 3}, {40, 0}};
  unsigned Index = 1;
  for (const Step &S : Steps) {
    SCOPED_TRACE(S.Message);
    EXPECT_FALSE(B.M->OnPrompt(Index++, S.Message).has_value());
    EXPECT_EQ(B.M->Bus().ConnectedPorts(Hc), S.ConnectedAfter);
  }
}

TEST(Machine, PromptEventsFixAnswersAndActions) {
  const std::string Json = R"({
    "rootBridges": [{"functions": [
      {"device": 1, "ohci": {"phy": {"ports": 4}}},
      {"device": 2, "ohci": {"phy": {"ports": 2}, "devices": [{"port": 1, "ports": 3, "devices": [{"port": 2}]}]}}
    ]}],
    "operator": {
      "onMessage": {"1011": {"attach": {"adapter": 0, "port": 3}}},
      "onPrompt": [
        {"prompt": 1, "answer": "cancel"},
        {"prompt": 2, "answer": "error", "actions": [{"remove": {"adapter": 1, "port": 1}}]}
      ]
    }
  })";
  Built B = Load(Json, true);
  ASSERT_NE(B.M, nullptr) << B.Error;
  auto Hcs = B.M->Controllers();
  ASSERT_EQ(Hcs.size(), 2u);
  EXPECT_EQ(B.M->Bus().ConnectedPorts(*Hcs[1]), 1u);
  // Prompt 1: cancelled; the message rule for 1011 still attaches at port 3 of adapter 0.
  EXPECT_EQ(B.M->OnPrompt(1, 1011), std::optional<EFI_STATUS>(EFI_ABORTED));
  EXPECT_EQ(B.M->Bus().ConnectedPorts(*Hcs[0]), 1u);
  // Prompt 2: its own actions replace the rule; the chain behind adapter 1 goes away.
  EXPECT_EQ(B.M->OnPrompt(2, 1011), std::optional<EFI_STATUS>(EFI_DEVICE_ERROR));
  EXPECT_EQ(B.M->Bus().ConnectedPorts(*Hcs[0]), 1u);
  EXPECT_EQ(B.M->Bus().ConnectedPorts(*Hcs[1]), 0u);
  // Prompt 3: no event; the rule attaches again, but port 3 is taken, so nothing changes.
  EXPECT_FALSE(B.M->OnPrompt(3, 1011).has_value());
  EXPECT_EQ(B.M->Bus().ConnectedPorts(*Hcs[0]), 1u);
}

// Each refusal is one line that names the place in the description, the value found and
// what is allowed there.
TEST(Machine, RefusalsNameThePathTheValueAndWhatIsAllowed) {
  struct Case {
    const char *Json;
    std::string Line;
  };
  const std::string Services =
      "AllocatePages, AllocatePool, FreePages, FreePool, GetNextVariableName, GetTime, GetVariable, HandleProtocol, "
      "InstallMultipleProtocolInterfaces, InstallProtocolInterface, LocateHandleBuffer, LocateProtocol, "
      "UninstallMultipleProtocolInterfaces, UninstallProtocolInterface";
  const Case Cases[] = {
      {"{", "not JSON at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
            "expected string literal"},
      {"[1]", "the description: [1] is not an object"},
      {R"({"rootBridge": []})",
       "rootBridge: unknown key; the keys here are name, description, poolAbove4GB, rootBridges, faults, operator"},
      {R"({"rootBridges": [{"functions": [{"device": 1}, {"device": 2, "ohci": {"phy": {"portz": 3}}}]}]})",
       "rootBridges[0].functions[1].ohci.phy.portz: unknown key; the keys here are ports, reportedPorts, maxSpeed, "
       "powerClass, contender, linkActive, gapCount"},
      {R"({"rootBridges": [{"functions": [{"device": 40}]}]})",
       "rootBridges[0].functions[0].device: 40 is out of range 0 to 31"},
      {R"({"rootBridges": [{"functions": [{"device": -1}]}]})",
       "rootBridges[0].functions[0].device: -1 is out of range 0 to 31"},
      {R"({"rootBridges": [{"functions": [{"function": "0x8"}]}]})",
       "rootBridges[0].functions[0].function: \"0x8\" is out of range 0 to 7"},
      {R"({"rootBridges": [{"functions": [{"device": "x"}]}]})",
       "rootBridges[0].functions[0].device: \"x\" is not a number from 0 to 31"},
      {R"({"rootBridges": [{"functions": [{"vendorId": 65536}]}]})",
       "rootBridges[0].functions[0].vendorId: 65536 is out of range 0 to 0xFFFF"},
      {R"({"rootBridges": [{"functions": [{"ohci": {"phy": {"ports": 17}}}]}]})",
       "rootBridges[0].functions[0].ohci.phy.ports: 17 is out of range 0 to 16"},
      {R"({"rootBridges": [{"functions": [{"ohci": {"programPhyEnable": 1}}]}]})",
       "rootBridges[0].functions[0].ohci.programPhyEnable: 1 is not true or false"},
      {R"({"rootBridges": [{"functions": [{"bars": [{"type": "mem16"}]}]}]})",
       "rootBridges[0].functions[0].bars[0].type: \"mem16\" is not one of none, io, mem32, mem64"},
      {R"({"rootBridges": [{"functions": [{"bars": [{"type": "io", "size": 24}]}]}]})",
       "rootBridges[0].functions[0].bars[0]: size 24 is not a power of two from 0x4 to 0x10000000"},
      {R"({"rootBridges": [{"functions": [{"bars": [{}]}]}]})",
       "rootBridges[0].functions[0].bars[0]: size 0 is not a power of two from 0x10 to 0x80000000"},
      {R"({"rootBridges": [{"functions": [{"device": 1, "bridge": {}, "bars": [{"type": "mem64", "size": 16},
                                                                             {"size": 16}]}]}]})",
       "rootBridges[0].functions[0].bars[1]: one BAR too many: the function has 2 BAR registers (a mem64 BAR takes "
       "two)"},
      {R"({"rootBridges": [{"functions": [{"ohci": {"devices": [{"port": 1}, {"port": 1}]}}]}]})",
       "rootBridges[0].functions[0].ohci.devices[1]: port 1 is in use"},
      {R"({"rootBridges": {"functions": []}})", "rootBridges: {\"functions\":[]} is not a list"},
      {"{\"rootBridges\": [{\"a\\nb\": 1}]}",
       "rootBridges[0][\"a\\nb\"]: unknown key; the keys here are segment, uid, rootBus, pciExpress, expandedAcpi, "
       "descriptors, configurationStatus, publish, functions"},
      {R"({"rootBridges": [{"functions": [{"device": 1}, {"device": 2, "device": 3}]}]})",
       "rootBridges[0].functions[1].device: key given twice in one object"},
      {R"({"rootBridges": [{"functions": [{"device": 1}, {"device": 1}]}]})",
       "rootBridges[0].functions[1]: device 1 function 0 is taken by rootBridges[0].functions[0]"},
      {R"({"rootBridges": [{"functions": [{"device": 1, "bridge": {"secondaryBus": 0}}]}]})",
       "rootBridges[0].functions[0].bridge: PCI bridge 00:01.0: secondary bus 0 is not above the bus it sits on (0)"},
      {R"({"rootBridges": [{"functions": [{"device": 1, "bridge": {"secondaryBus": 2, "subordinateBus": 3}},
                                          {"device": 2, "bridge": {"secondaryBus": 3, "subordinateBus": 3}}]}]})",
       "rootBridges[0].functions[1].bridge: PCI bridge 00:02.0: buses 3 to 3 overlap those of PCI bridge 00:01.0"},
      {R"({"rootBridges": [{"functions": [{"device": 1, "bars": [{"size": "0x20000000"}]}]}]})",
       "rootBridges[0].functions[0]: BAR 0 (0x20000000 bytes) does not fit the memory window of PCI root bridge 0 "
       "(free: 0x80000000 to 0x8FFFFFFF)"},
      {R"({"rootBridges": [{"functions": [{"ohci": {"phy": {"ports": 1}, "devices": [{}, {}]}}]}]})",
       "rootBridges[0].functions[0].ohci.devices[1]: no free port to attach a device to"},
      {R"({"rootBridges": [{"functions": [{"ohci": {"devices": [{"port": 1, "ports": 2,
                                                                  "devices": [{"port": 0}]}]}}]}]})",
       "rootBridges[0].functions[0].ohci.devices[0].devices[0].port: 0 is out of range 1 to 1"},
      {R"({"operator": {"onMessage": {"x1": "attach"}}})",
       "operator.onMessage.x1: \"x1\" is not a number from 0 to 0xFFFFFFFF"},
      {R"({"operator": {"onPrompt": [{"prompt": 1, "answer": "maybe"}]}})",
       "operator.onPrompt[0].answer: \"maybe\" is not enter, cancel, error or a status such as \"EFI_DEVICE_ERROR\""},
      {R"({"faults": {"firmware": [{"service": "Teleport"}]}})",
       "faults.firmware[0].service: \"Teleport\" is not one of " + Services},
      {R"({"faults": {"firmware": [{"status": "EFI_DEVICE_ERROR"}]}})",
       "faults.firmware[0]: needs the key service, one of " + Services},
      {R"({"faults": {"pci": [{"status": "0xZZ"}]}})",
       "faults.pci[0].status: \"0xZZ\" is not a status such as \"EFI_DEVICE_ERROR\", \"Device Error\" or "
       "\"0x80000007\""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Json);
    Built B = Load(C.Json, true);
    EXPECT_EQ(B.M, nullptr);
    EXPECT_EQ(B.Error, C.Line);
  }
}

// What --machine names is said as what it is: a directory, a missing file, a file that
// cannot be read.
TEST(Machine, ANameThatIsNoDescriptionFileIsSaidAsSuch) {
  const std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("machine-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  EXPECT_EQ(Load(Dir.string()).Error, Dir.string() + ": a directory, not a description file");
  EXPECT_EQ(Load("no-such-machine").Error,
            "no-such-machine: no such description file, nor a built-in machine (empty, one-adapter, two-adapters)");
  const std::filesystem::path Bad = Dir / "bad.json";
  std::ofstream(Bad) << R"({"rootBridges": [{"functions": [{"device": 40}]}]})";
  EXPECT_EQ(Load(Bad.string()).Error,
            Bad.string() + ": rootBridges[0].functions[0].device: 40 is out of range 0 to 31");
  std::filesystem::remove_all(Dir);
}

// A file whose reading fails (a process's own memory at address 0 cannot be read).
TEST(Machine, AFileWhoseReadingFailsIsSaidAsSuch) {
  EXPECT_EQ(Load("/proc/self/mem").Error, "/proc/self/mem: cannot be read: Input/output error");
}

TEST(Machine, AFileWithoutReadPermissionIsSaidAsSuch) {
  const std::filesystem::path File =
      std::filesystem::temp_directory_path() / ("machine-test-" + std::to_string(getpid()) + ".json");
  std::ofstream(File) << "{}";
  std::filesystem::permissions(File, std::filesystem::perms::none);
  const bool ReadAnyway = std::ifstream(File).good();
  const std::string Error = Load(File.string()).Error;
  std::filesystem::remove(File);
  if (ReadAnyway) GTEST_SKIP() << "this user reads files without read permission";
  EXPECT_EQ(Error, File.string() + ": cannot be read: Permission denied");
}

}  // namespace
