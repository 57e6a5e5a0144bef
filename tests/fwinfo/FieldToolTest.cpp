// The field tool on the emulated machines: what it shows agrees with the machine's
// description, with the bus model and with the module's own tests on the same machine, and
// it leaves every controller as it found it or stopped by a soft reset.
#include <algorithm>
#include <set>
#include <sstream>

#include "platform/host/machine/DescribedMachine.h"
#include "platform/host/node/RemoteNode.h"
#include "tests/fwinfo/FieldTool.h"
#include "uefi/Ohci.h"

namespace fieldtool {
namespace {

size_t Occurrences(const std::string &Hay, const std::string &Needle) {
  size_t N = 0;
  for (size_t At = Hay.find(Needle); At != std::string::npos; At = Hay.find(Needle, At + 1)) ++N;
  return N;
}

// A fresh firmware with the machine (a built-in name or a description file).
struct Rig {
  std::unique_ptr<host::Harness> H;
  host::DescribedMachine *M = nullptr;
  explicit Rig(const std::string &Machine) {
    H = std::make_unique<host::Harness>();
    std::string Error;
    auto Built = host::DescribedMachine::Load(Machine, H->Fw(), &Error);
    EXPECT_NE(Built, nullptr) << Error;
    if (Built == nullptr) return;
    M = Built.get();
    H->SetMachine(std::move(Built));
  }
  // The controller model whose GUID the tool showed (16 hex digits).
  host::OhciController *ByGuid(const std::string &Guid) const {
    for (auto *C : M->Controllers())
      if (C->Settings().Guid == std::stoull(Guid, nullptr, 16)) return C;
    return nullptr;
  }
  // The nodes on the controller's bus as the bus model counts them.
  size_t BusNodes(const host::OhciController &C) const {
    auto &Bus = M->Bus();
    return Bus.Cables().ComputeSelfIdPhase(Bus.NodeOf(C)).NodesInPhyIdOrder.size();
  }
};

const char *const kMachines[] = {"one-adapter", "two-adapters", PALLISTOR_SOURCE_DIR "/tests/qemu/machines/sixteen-ports.json",
                                 PALLISTOR_SOURCE_DIR "/tests/qemu/machines/named-devices.json"};

TEST(FieldTool, UsageOptionsAndStatuses) {
  Rig R("two-adapters");
  ASSERT_NE(R.M, nullptr);
  struct Case {
    std::vector<std::string> Args;
    EFI_STATUS Status;
    std::string Shows;
  };
  const Case kCases[] = {
      {{}, EFI_INVALID_PARAMETER, "usage: fwinfo list [-sfo]"},
      {{"-?"}, EFI_SUCCESS, "usage: fwinfo list [-sfo]"},
      {{"phy", "0", "-?"}, EFI_SUCCESS, "usage: fwinfo list [-sfo]"},
      {{"lsit"}, EFI_INVALID_PARAMETER, "fwinfo: unknown command lsit (fwinfo -? shows the usage)"},
      {{"list", "-x"}, EFI_INVALID_PARAMETER, "fwinfo: unknown option -x"},
      {{"list", "0"}, EFI_INVALID_PARAMETER, "fwinfo: list takes no index: 0"},
      {{"phy"}, EFI_INVALID_PARAMETER, "fwinfo: the command needs a controller index"},
      {{"phy", "one"}, EFI_INVALID_PARAMETER, "fwinfo: not a controller index: one"},
      {{"phy", "0", "1"}, EFI_INVALID_PARAMETER, "fwinfo: one word too many: 1"},
      {{"phy", "0", "-long"}, EFI_INVALID_PARAMETER, "fwinfo: -long belongs to reset"},
      {{"list", "-nodes"}, EFI_INVALID_PARAMETER, "fwinfo: -nodes belongs to reset"},
      {{"phy", "2"}, EFI_NOT_FOUND, "fwinfo: no OHCI controller with index 2"},
      {{"reset", "7", "-long"}, EFI_NOT_FOUND, "fwinfo: no OHCI controller with index 7"},
      {{"LIST", "-SFO"}, EFI_SUCCESS, "ShellCommand,\"fwinfo\""},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(::testing::PrintToString(C.Args));
    const ToolRun Run = RunTool(*R.H, C.Args);
    EXPECT_EQ(Run.Status, C.Status) << Run.Text;
    EXPECT_NE(Run.Text.find(C.Shows), std::string::npos) << Run.Text;
  }
  // A refused line touches no controller.
  for (auto *C : R.M->Controllers()) EXPECT_TRUE(C->Writes().empty());
  EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();
}

// Started without the Shell, by its load options alone, it reads the same words.
TEST(FieldTool, LoadOptionsAreTheCommandLineWithoutAShell) {
  for (const auto &Args : std::vector<std::vector<std::string>>{{"list"}, {"phy", "0", "-sfo"}, {"bogus"}}) {
    ToolRun WithShell, Without;
    {
      Rig A("one-adapter");
      WithShell = RunTool(*A.H, Args);
    }
    {
      Rig B("one-adapter");
      Without = RunTool(*B.H, Args, false);
    }
    EXPECT_EQ(WithShell.Status, Without.Status);
    EXPECT_EQ(WithShell.Text, Without.Text);
  }
}

// Each controller as the description gives it, numbered and with the device path as the
// module's ListDevices shows them; reading it writes nothing anywhere.
TEST(FieldTool, ListAgreesWithTheDescriptionAndListDevices) {
  for (const char *Machine : kMachines) {
    SCOPED_TRACE(Machine);
    Rig R(Machine);
    ASSERT_NE(R.M, nullptr);
    R.M->Pci().KeepLog();
    const size_t PciLog = R.M->Pci().Log().size();
    const ToolRun Run = RunTool(*R.H, {"list", "-sfo"});
    ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Text;
    ASSERT_FALSE(Run.Rows.empty());
    EXPECT_EQ(Run.Rows[0], (std::vector<std::string>{"ShellCommand", "fwinfo"}));
    const auto Rows = Run.Table("Controller");
    ASSERT_EQ(Rows.size(), R.M->Controllers().size()) << Run.Text;
    for (const auto *C : R.M->Controllers()) EXPECT_TRUE(C->Writes().empty()) << "list wrote a controller register";
    for (size_t K = PciLog; K < R.M->Pci().Log().size(); ++K)
      EXPECT_FALSE(R.M->Pci().Log()[K].Write) << "list wrote a PCI configuration register";

    ASSERT_EQ(R.H->Load(), EFI_SUCCESS) << R.H->LoadError();
    R.H->RunTest(u"-test=ListDevices");
    const std::string Listed = R.H->ManagerText();
    R.H->Unload();
    std::set<std::string> Guids;
    for (size_t I = 0; I < Rows.size(); ++I) {
      const auto &Row = Rows[I];
      ASSERT_EQ(Row.size(), 9u);
      EXPECT_EQ(Row[0], std::to_string(I));
      EXPECT_NE(Listed.find(std::to_string(I) + " - '" + Row[1] + "'"), std::string::npos) << Listed;
      const host::OhciController *C = R.ByGuid(Row[6]);
      ASSERT_NE(C, nullptr) << Row[6];
      Guids.insert(Row[6]);
      EXPECT_EQ(Row[5], "1.10");
      EXPECT_EQ(Row[7], "S400");
      EXPECT_EQ(Row[8], "2048");
      EXPECT_EQ(Row[2].size(), std::string("S00:B00:D00:F00").size());
    }
    EXPECT_EQ(Guids.size(), Rows.size());
  }
}

// The PHY's registers as the description sets them, each port as its cables are; of the
// PHY only the page selection is written, and it is put back.
TEST(FieldTool, PhyShowsThePortsAsCabled) {
  for (const char *Machine : kMachines) {
    SCOPED_TRACE(Machine);
    Rig R(Machine);
    ASSERT_NE(R.M, nullptr);
    const ToolRun List = RunTool(*R.H, {"list", "-sfo"});
    const auto Controllers = List.Table("Controller");
    for (size_t I = 0; I < Controllers.size(); ++I) {
      host::OhciController *C = R.ByGuid(Controllers[I][6]);
      ASSERT_NE(C, nullptr);
      const UINT8 SelectBefore = C->Phy().ReadRegister(7);
      const size_t PhyWrites = C->Phy().Writes().size();
      const ToolRun Run = RunTool(*R.H, {"phy", std::to_string(I), "-sfo"});
      ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Text;
      const auto Base = Run.Table("PhyBase");
      ASSERT_EQ(Base.size(), 1u);
      EXPECT_EQ(Base[0][0], std::to_string(I));
      EXPECT_EQ(Base[0][1], std::to_string(C->Phy().PhysicalId()));
      EXPECT_EQ(Base[0][2], C->Phy().IsRoot() ? "yes" : "no");
      EXPECT_EQ(Base[0][4], std::to_string(C->Phy().GapCount()));
      EXPECT_EQ(Base[0][8], std::to_string(C->Phy().PortCount()));
      const auto Ports = Run.Table("PhyPort");
      ASSERT_EQ(Ports.size(), C->Phy().PortCount());
      for (unsigned P = 0; P < Ports.size(); ++P) {
        EXPECT_EQ(Ports[P][0], std::to_string(P));
        EXPECT_EQ(Ports[P][1], C->Phy().Connected(P) ? "yes" : "no") << "port " << P;
        const auto Role = C->Phy().RoleOf(P);
        EXPECT_EQ(Ports[P][3], Role == host::Phy1394a::PortRole::Child    ? "child"
                               : Role == host::Phy1394a::PortRole::Parent ? "parent"
                                                                          : "-")
            << "port " << P;
      }
      const auto Vendor = Run.Table("PhyVendor");
      ASSERT_EQ(Vendor.size(), 1u);
      char Id[16];
      std::snprintf(Id, sizeof Id, "0x%06X", C->Phy().Settings().VendorId);
      EXPECT_EQ(Vendor[0][2], Id);
      std::snprintf(Id, sizeof Id, "0x%06X", C->Phy().Settings().ProductId);
      EXPECT_EQ(Vendor[0][3], Id);
      for (size_t W = PhyWrites; W < C->Phy().Writes().size(); ++W)
        EXPECT_EQ(C->Phy().Writes()[W].Addr, 7u) << "phy wrote PHY register " << C->Phy().Writes()[W].Addr;
      EXPECT_EQ(C->Phy().ReadRegister(7), SelectBefore);
      EXPECT_TRUE(C->Stopped());
    }
    EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();
  }
}

// Walks the tree the Node rows describe from the root: every child port leads to a node
// whose parent port leads back, and every node is reached once.
void ExpectOneTree(const std::vector<std::vector<std::string>> &Nodes, const std::string &Text) {
  std::vector<std::vector<std::string>> Ports;
  for (const auto &N : Nodes) {
    std::vector<std::string> P;
    std::istringstream In(N[6]);
    for (std::string W; In >> W;) P.push_back(W);
    Ports.push_back(P);
  }
  size_t Children = 0, Parents = 0;
  for (const auto &P : Ports)
    for (const auto &W : P) {
      Children += W == "child";
      Parents += W == "parent";
    }
  EXPECT_EQ(Children, Nodes.size() - 1) << Text;
  EXPECT_EQ(Parents, Nodes.size() - 1) << Text;
  EXPECT_EQ(std::count(Ports.back().begin(), Ports.back().end(), "parent"), 0) << "the root has a parent";
  // Every line of the drawing below the root names a child port.
  EXPECT_EQ(Occurrences(Text, "+- port "), Children) << Text;
}

// The bus reset's nodes: as many as the bus model has on the controller's bus, as the
// description cables them, one tree; and DetectDeviceTest on the same machine sees a
// device exactly when the tool shows more than one node.
TEST(FieldTool, ResetShowsTheBusAsDescribedAndAsDetectDeviceTestSeesIt) {
  for (const char *Machine : kMachines) {
    for (const bool Long : {false, true}) {
      SCOPED_TRACE(std::string(Machine) + (Long ? " long" : " short"));
      Rig R(Machine);
      ASSERT_NE(R.M, nullptr);
      const auto Controllers = RunTool(*R.H, {"list", "-sfo"}).Table("Controller");
      bool AnyDevice = false;
      for (size_t I = 0; I < Controllers.size(); ++I) {
        host::OhciController *C = R.ByGuid(Controllers[I][6]);
        ASSERT_NE(C, nullptr);
        const size_t PhyWrites = C->Phy().Writes().size();
        std::vector<std::string> Args = {"reset", std::to_string(I), "-sfo"};
        if (Long) Args.push_back("-long");
        const ToolRun Run = RunTool(*R.H, Args);
        ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Text;
        const auto Reset = Run.Table("BusReset");
        ASSERT_EQ(Reset.size(), 1u) << Run.Text;
        const auto Nodes = Run.Table("Node");
        EXPECT_EQ(Nodes.size(), R.BusNodes(*C));
        EXPECT_EQ(Reset[0][1], Long ? "long" : "short");
        EXPECT_EQ(Reset[0][3], std::to_string(Nodes.size()));
        EXPECT_EQ(Reset[0][4], std::to_string(Nodes.size() - 1));  // the root sends last
        EXPECT_EQ(Reset[0][6], std::to_string(C->Phy().PhysicalId()));
        for (size_t N = 0; N < Nodes.size(); ++N) EXPECT_EQ(Nodes[N][0], std::to_string(N));
        AnyDevice = AnyDevice || Nodes.size() > 1;
        // Of the PHY registers, only the reset bit's register is written.
        std::set<unsigned> Written;
        for (size_t W = PhyWrites; W < C->Phy().Writes().size(); ++W) Written.insert(C->Phy().Writes()[W].Addr);
        EXPECT_EQ(Written, (std::set<unsigned>{Long ? 1u : 5u}));
        Args.erase(Args.begin() + 2);  // the same reset again, drawn as a tree
        ExpectOneTree(Nodes, RunTool(*R.H, Args).Text);
        EXPECT_TRUE(C->Stopped());
      }
      ASSERT_EQ(R.H->Load(), EFI_SUCCESS);
      const auto Detect = R.H->RunTest(u"-test=DetectDeviceTest");
      EXPECT_EQ(Detect.Result == 1, AnyDevice) << R.H->ManagerText();
      R.H->Unload();
      EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();
    }
  }
}

// A command that opens a controller leaves it stopped by a soft reset with its PCI Command
// register as found: memory decoding and bus mastering switched on only for the command.
TEST(FieldTool, LeavesEachControllerStoppedWithItsCommandRegisterAsFound) {
  for (const auto &Args : std::vector<std::vector<std::string>>{{"phy", "0"}, {"reset", "0"}, {"reset", "0", "-long"}}) {
    SCOPED_TRACE(::testing::PrintToString(Args));
    Rig R("one-adapter");
    ASSERT_NE(R.M, nullptr);
    host::OhciController *C = R.M->Controllers()[0];
    const ToolRun List = RunTool(*R.H, {"list", "-sfo"});
    const std::string Where = List.Table("Controller").at(0)[2];
    const host::PciLocation L{0, (uint32_t)std::stoul(Where.substr(5, 2), nullptr, 16),
                              (uint32_t)std::stoul(Where.substr(9, 2), nullptr, 16), 0};
    host::PciFunction *F = R.M->Pci().Find(L);
    ASSERT_NE(F, nullptr);
    const uint16_t Command = F->Command();
    const unsigned Resets = C->SoftResetsCompleted();
    const ToolRun Run = RunTool(*R.H, Args);
    EXPECT_EQ(Run.Status, EFI_SUCCESS) << Run.Text;
    EXPECT_EQ(F->Command(), Command);
    EXPECT_TRUE(C->Stopped());
    EXPECT_GT(C->SoftResetsCompleted(), Resets);
    EXPECT_EQ(C->HcControl() & OHCI_HCControl_linkEnable, 0u);
  }
}

std::string Hex(uint64_t V, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%0*llX", Digits, (unsigned long long)V);
  return Text;
}

// Each other node with a link, as its configuration ROM says who it is: what the
// description (or the bus model's defaults) made of it, read through the controller's
// asynchronous contexts; the controller's own node is left out.
TEST(FieldTool, NodesShowWhoEachOtherNodeIs) {
  for (const char *Machine : kMachines) {
    SCOPED_TRACE(Machine);
    Rig R(Machine);
    ASSERT_NE(R.M, nullptr);
    const auto Controllers = RunTool(*R.H, {"list", "-sfo"}).Table("Controller");
    for (size_t I = 0; I < Controllers.size(); ++I) {
      host::OhciController *C = R.ByGuid(Controllers[I][6]);
      ASSERT_NE(C, nullptr);
      const ToolRun Run = RunTool(*R.H, {"reset", std::to_string(I), "-nodes", "-sfo"});
      ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Text;
      auto &Cables = R.M->Bus().Cables();
      const auto Order = Cables.ComputeSelfIdPhase(R.M->Bus().NodeOf(*C)).NodesInPhyIdOrder;
      const auto Roms = Run.Table("NodeRom");
      ASSERT_EQ(Roms.size(), Order.size() - 1) << Run.Text;
      std::set<std::string> Seen;
      for (const auto &Row : Roms) {
        ASSERT_EQ(Row.size(), 8u);
        const size_t PhyId = std::stoul(Row[0]);
        ASSERT_LT(PhyId, Order.size());
        EXPECT_NE(PhyId, C->Phy().PhysicalId());
        Seen.insert(Row[0]);
        const host::RemoteNode *Node = Cables.Device(Order[PhyId]);
        ASSERT_NE(Node, nullptr) << "node " << PhyId << " is not a device";
        const host::NodeIdentity &Id = Node->Identity();
        EXPECT_EQ(Row[1], "complete");
        EXPECT_EQ(Row[2], Hex(Id.Guid, 16));
        EXPECT_EQ(Row[3], "0x" + Hex(Id.VendorId, 6));
        EXPECT_EQ(Row[4], Id.VendorName);
        EXPECT_EQ(Row[5], "0x" + Hex(Id.ModelId, 6));
        EXPECT_EQ(Row[6], Id.ModelName);
        std::string Units;
        for (const auto &U : Id.Units)
          Units += (Units.empty() ? "" : " ") + ("0x" + Hex(U.SpecifierId, 6)) + ":0x" + Hex(U.Version, 6);
        EXPECT_EQ(Row[7], Units.empty() ? "none" : Units);
      }
      EXPECT_EQ(Seen.size(), Roms.size());
      EXPECT_TRUE(C->Stopped());
    }
    EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();
  }
}

}  // namespace
}  // namespace fieldtool
