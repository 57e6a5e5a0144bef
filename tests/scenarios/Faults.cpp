// Faulty hardware and firmware through whole runs: the PHY interface, soft reset, link
// power and enable, the Self-ID phase, configuration accesses, the OHCI version, and
// every pool allocation of a run failing in turn.
#include "tests/scenarios/Scenario.h"

#include <gtest/gtest-spi.h>

#include "platform/host/Faults.h"
#include "uefi/Mmio.h"

namespace scenario {
namespace {

constexpr UINT32 kPassed = 1, kFailed = 3, kSoftware = 8;
constexpr UINT32 kStartCode = 0x80080006;

// Upper bounds of the module's hardware waits, in milliseconds of virtual time: an open for
// register access polls LPS for up to 50 ms, a full start LPS, linkEnable and the Self-ID
// phase for up to 50 ms each, a PHY access gives up after 100 stalls of 10 µs; the register
// accesses and short stalls between them add small steps on top.
constexpr double kAccess = 50.5, kStart = 151.5, kPhyTimeout = 1.1;

const std::string kLocation = "(S00:B00:D01:F00)";

// One adapter at device 1 with a device on port 0 and the "ohci" body given.
std::string Adapter(const std::string &Body) {
  return Machine(Plain(0) + "," + Ohci(1, R"("devices": [{"port": 0}])" + (Body.empty() ? "" : ", " + Body)));
}
std::string Faulty(const std::string &Faults) { return Adapter(R"("faults": {)" + Faults + "}"); }

// The machine of Description built into H's firmware (*M) and the module started, for the
// tests that drive the harness call by call.
void StartOn(host::Harness &H, const std::string &Description, host::DescribedMachine **M) {
  std::string Error;
  auto Built = host::DescribedMachine::FromJson(Description, H.Fw(), &Error);
  ASSERT_NE(Built, nullptr) << Error;
  *M = Built.get();
  H.SetMachine(std::move(Built));
  ASSERT_EQ(H.Load(), EFI_SUCCESS) << H.LoadError();
}

const std::string kStartFailed = "Failed Starting Firewire Host Adapter 1 " + kLocation + "\r\n";
const std::string kReadPorts = "Failed Reading Physical Register (Total_ports) at Firewire Host Adapter 1 " + kLocation;

TEST(Scenarios, ControllerFaults) {
  const std::u16string Detect = u"-test=DetectDeviceTest";
  const std::u16string Count = u"-test=PortCountTest";
  Row Rows[] = {
      {"PHY interface stuck busy", Faulty(R"("phyInterfaceStuckBusy": true)"),
       {Expect(Count, kFailed, 0x80080008, {.Must = {kReadPorts}, .MaxMs = kAccess + kPhyTimeout}),
        Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"Start1394HostController(): Set Contender, LCtrl Bits Failed. (Time out)\r\n"},
                .MaxMs = kAccess + kPhyTimeout})}},
      {"rdDone never", Faulty(R"("rdDoneNever": true)"),
       {Expect(Count, kFailed, 0x80080008, {.Must = {kReadPorts}, .MaxMs = kAccess + kPhyTimeout}),
        Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"Start1394HostController(): Set Contender, LCtrl Bits Failed. (Time out)\r\n"},
                .MaxMs = kAccess + kPhyTimeout})}},
      {"a reply for another register", Faulty(R"("replyForOtherRegister": true)"),
       {Expect(Count, kFailed, 0x80080008, {.Must = {kReadPorts}, .MaxMs = kAccess + 0.1}),
        Expect(u"-test=DetectAll", kFailed, 0x80080008, {.Must = {kReadPorts}, .MaxMs = kAccess + 0.1}),
        Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"Start1394HostController(): Set Contender, LCtrl Bits Failed. (Device Error)\r\n"},
                .MaxMs = 101})}},
      {"softReset never clears", Faulty(R"("softResetNeverClears": true)"),
       {Expect(Count, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"EnableAccessToAllOhciRegisters(): Soft-Reset Failed. (Time out)\r\n"},
                .MaxMs = 1.01}),
        Expect(u"-test=DetectAll", kFailed, kStartCode,
               {.Must = {"Failed Enabling Access To The Whole OHCI Space at Firewire Host Adapter 1 " + kLocation},
                .MaxMs = 1.01}),
        Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"Start1394HostController(): Soft-Reset Failed. (Time out)\r\n"},
                .MaxMs = 1.01})}},
      {"LPS never sets", Faulty(R"("lpsNeverSets": true)"),
       {Expect(Count, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"TurnOnLPS() EFI_TIMEOUT. (OhciBase == 0x",
                            "EnableAccessToAllOhciRegisters(): TurnOnLPS() Failed. (Time out)\r\n"},
                .MaxMs = 150.1}),
        Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"Start1394HostController(): TurnOnLPS() Failed. (Time out)\r\n"},
                .MaxMs = 150.1})}},
      {"linkEnable never sets", Faulty(R"("linkEnableNeverSets": true)"),
       {Expect(Count, kPassed, 0, {.MaxMs = kAccess}),
        Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"TurnOnLinkEnable() EFI_TIMEOUT. (OhciBase == 0x",
                            "Start1394HostController(): TurnOnLinkEnable() Failed. (Time out)\r\n"},
                .MaxMs = 50 + 150 + 1})}},
      {"selfIDComplete never", Faulty(R"("selfIdCompleteNever": true)"),
       {Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)\r\n",
                            "Start1394HostController(): PhyBusReset() Failed. (Time out)\r\n"},
                .MaxMs = 100 + 5 * 250.167 + 1})}},
      {"an empty Self-ID phase", Faulty(R"("emptySelfIdPhase": true)"),
       {Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"PhyBusReset(): No Self-ID Patckets Received. (EFI_NOT_READY)\r\n",
                            "Start1394HostController(): PhyBusReset() Failed. (Not Ready)\r\n"},
                .MaxMs = kStart})}},
      {"two inconsistent sets (bad inverse): the third reset is good",
       Faulty(R"("inconsistentSelfIdSets": 2, "corruption": "bad-inverse")"),
       {Expect(Detect, kPassed, 0,
               {.Must = {"Firewire Detect Device Test - PASSED"},
                .LogMust = {"ValidateSelfIDPktArray(): Logical Inverse Check Failed. (0x"},
                .MaxMs = kStart + 2 * 50.2 + kAccess})}},
      {"one inconsistent set (the root has a parent)", Faulty(R"("inconsistentSelfIdSets": 1, "corruption": "root-has-parent")"),
       {Expect(Detect, kPassed, 0,
               {.LogMust = {"ValidateSelfIDPktArray(): Port 0 of Root Node Does Not Connected to Child.\r\n"},
                .MaxMs = kStart + 50.2 + kAccess})}},
      {"five inconsistent sets (a phy_ID gap)", Faulty(R"("inconsistentSelfIdSets": 5, "corruption": "phy-id-gap")"),
       {Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"ValidateSelfIDPktArray(): phy_ID Does Not Increase Monotonically. (pSelfIDPkt->phy_ID == 2)\r\n",
                            "PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)\r\n"},
                .MaxMs = kStart + 4 * 50.2})}},
      {"an unsupported OHCI version", Adapter(R"("version": "0x01010020")"),
       {Expect(Detect, kFailed, kStartCode,
               {.Must = {kStartFailed},
                .LogMust = {"OHCI Version Unsupported. (OHCI_VERSION == 0x01010020)\r\n"},
                .MaxMs = 1}),
        // Register access does not look at the version.
        Expect(Count, kPassed, 0, {.MaxMs = kAccess})}},
      {"OHCI 1.0 without GUID ROM is accepted", Adapter(R"("version": "0x00010000")"),
       {Expect(Detect, kPassed, 0, {.MaxMs = kStart + kAccess})}},
  };
  Rows[3].ControllersMayStayBusy = true;  // the soft reset the module asked for never ends
  for (const Row &R : Rows) RunScenario(R);
}

TEST(Scenarios, ControllerThatCannotBeStoppedKeepsItsBuffers) {
  // The soft reset works while the controller is started and stops working before it is
  // closed: the close fails, and the buffers the running controller writes into stay.
  Row R{"close fails", Adapter(""),
        {Expect(u"-test=DetectDeviceTest", kFailed, 0x80080007,
                {.Must = {"Failed Stopping Firewire Host Adapter 1 " + kLocation + "\r\n"}, .MaxMs = kStart + 1.01})}};
  R.Tweak = [](host::Harness &H, host::DescribedMachine &M) {
    host::OhciController *C = M.Controllers()[0];
    H.Fw().Clock().AddAdvanceHook([C](uint64_t, uint64_t) {
      if (C->SelfIdPhasesStored() > 0 && (C->HcControl() & 0x00020000) != 0) C->Fault().SoftResetNeverClears = true;
    });
  };
  R.ControllersMayStayBusy = true;
  R.PoolMayGrow = true;
  RunScenario(R);
}

TEST(Scenarios, ConfigurationAccessFaults) {
  auto WithPci = [](const std::string &Rule) {
    return Machine(Plain(0) + "," + Ohci(1, R"("devices": [{"port": 0}])"), 0, R"("faults": {"pci": [)" + Rule + "]}");
  };
  const std::string At = R"("bus": 0, "device": 1, "function": 0, )";
  Call ListFails = Expect(u"-test=ListDevices", kFailed, 0x80080001,
                          {.Must = {"Failed EnumeratePCISubsystem() (Device Error)\r\n"}});
  ListFails.MustNot = {"Firewire List Host Adapters"};
  const Row Rows[] = {
      {"the walk cannot read a function", WithPci("{" + At + R"("offset": 0, "access": "read"})"),
       {ListFails, Expect(u"-test=PortCountTest", kFailed, 0x80080001,
                          {.Must = {"Failed EnumeratePCISubsystem() (Device Error)\r\n",
                                    "Firewire Port Count Test - FAILED"}})}},
      {"the BAR check's Command read fails", WithPci("{" + At + R"("offset": 4, "access": "read", "nth": 1})"),
       {Expect(u"-test=HostAdapterTest", kFailed, 0x80080002,
               {.Must = {"Failed CheckGetPCIDeviceBAR() at " + kLocation + " (Device Error)\r\n"}})}},
      {"the Command register cannot be read", WithPci("{" + At + R"("offset": 4, "access": "read", "nth": 2})"),
       {Expect(u"-test=HostAdapterTest", kSoftware, 0x800000FF,
               {.Must = {"Failed PciConfigRead16() of PCI 'Command' register at " + kLocation + " (Device Error)\r\n"}})}},
      {"the Command register cannot be written", WithPci("{" + At + R"("offset": 4, "access": "write", "nth": 3})"),
       {Expect(u"-test=DetectAll", kSoftware, 0x800000FF,
               {.Must = {"Failed Setting 'BusMaster' And 'MemorySpace' at Firewire Host Adapter 1 " + kLocation + " (Device Error)\r\n"}})}},
      {"the BAR probe cannot be written", WithPci("{" + At + R"("offset": 16, "access": "write", "nth": 1})"),
       {Expect(u"-test=PortCountTest", kFailed, 0x80080002,
               {.Must = {"Failed CheckGetPCIDeviceBAR() at " + kLocation + " (Device Error)\r\n"}})}},
      {"the register base cannot be read at the open", WithPci("{" + At + R"("offset": 16, "access": "read", "nth": 3})"),
       {Expect(u"-test=DetectDeviceTest", kFailed, kStartCode, {.Must = {kStartFailed}})}},
  };
  for (const Row &R : Rows) RunScenario(R);
}

// Every pool and page allocation of a run fails in turn: whatever the run then reports,
// the pool balances, nothing is touched that should not be, and no controller is left
// running.
TEST(Scenarios, EachPoolAllocationOfARunFails) {
  const std::string Two = Machine(Plain(0) + "," + Ohci(1, R"("devices": [{"port": 0}])") + "," +
                                  Ohci(2, R"("phy": {"ports": 2})"));
  const std::u16string Lines[] = {
      u"-test=ListDevices",
      u"-test=PortCountTest -DevicePath=PciRoot(0x0)/Pci(0x2,0x0) -Retries=1",
      u"-test=DetectDeviceTest",
      u"-test=DetectAll -PortsInUse=1",
      u"-test=InteractivePortTest -ExecutionMode=Field",
  };
  // Pool blocks, and the pages of the DMA buffers on a 64-bit build.
  for (const host::Service S : {host::Service::AllocatePool, host::Service::AllocatePages})
  for (const auto &Line : Lines) {
    const bool Pool = S == host::Service::AllocatePool;
    // How many allocations the run makes without a fault.
    uint64_t Allocations = 0;
    {
      Row Clean{"clean", Two, {Expect(Line, kPassed, 0, {.MaxMs = 1000})}};
      Clean.AfterLoad = [&Allocations, S](host::Harness &H) {
        Allocations = H.Fw().Faults().Calls(S);
      };
      Clean.Between = [&Allocations, S](host::Harness &H, host::DescribedMachine &, size_t) {
        Allocations = H.Fw().Faults().Calls(S) - Allocations;
      };
      RunScenario(Clean);
    }
    if (Pool) {
      ASSERT_GT(Allocations, 0u);
    }
    for (uint64_t N = 0; N < Allocations; ++N) {
      host::HarnessOptions O;
      O.Variables.push_back({u"DIAG_DEBUG", u"all"});
      host::Harness H(O);
      host::DescribedMachine *M = nullptr;
      ASSERT_NO_FATAL_FAILURE(StartOn(H, Two, &M));
      SCOPED_TRACE(std::string(Pool ? "pool" : "pages") + " allocation " + std::to_string(N + 1) + " of " +
                   std::to_string(Allocations));
      {
        Invariants Inv(H, *M);
        H.Fw().Faults().Fail(S, EFI_OUT_OF_RESOURCES, N, 1);
        const auto R = H.RunTest(Line);
        EXPECT_TRUE(R.Status == EFI_SUCCESS || R.Status == EFI_OUT_OF_RESOURCES) << R.Status;
        EXPECT_NE(R.Result, 0u);
        if (Pool && N == 0) {
          // The parser's working copy of the command line.
          EXPECT_EQ(R.Status, EFI_OUT_OF_RESOURCES);
          EXPECT_EQ(R.Result, kSoftware);
          EXPECT_EQ(R.ErrorCode, 0x80000002u);
        }
        if (Pool && N == 1 && Line.find(u"-DevicePath=") != std::u16string::npos) {
          EXPECT_EQ(R.Status, EFI_OUT_OF_RESOURCES);
          EXPECT_NE(H.ManagerText().find("Failed Allocating Buffer for Device Path: PciRoot(0x0)/Pci(0x2,0x0)\r\n"),
                    std::string::npos)
              << H.ManagerText();
        }
        Inv.Check(false, false);
      }
      // The module is still sound: the same run passes now.
      H.Fw().Faults().Clear();
      const auto Again = H.RunTest(Line);
      EXPECT_EQ(Again.Result, kPassed) << H.ManagerText();
      EXPECT_EQ(H.Unload(), EFI_SUCCESS);
      EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined();
    }
  }
}

// The checker itself: each invariant, broken on purpose, is reported.
TEST(Scenarios, InvariantCheckerReportsEachBreach) {
  const std::string Two = Machine(Plain(0) + "," + Ohci(1) + "," + Ohci(2));
  struct Breach {
    const char *Name;
    std::function<void(host::Harness &, host::DescribedMachine &)> Do;
    const char *Reported;
  };
  auto Base = [](host::DescribedMachine &M, unsigned Device) {
    return static_cast<UINTN>(M.Pci().Find({0, 0, Device, 0})->Bar(0)->Base);
  };
  const Breach Breaches[] = {
      {"a block left in the pool",
       [](host::Harness &H, host::DescribedMachine &) {
         VOID *P = nullptr;
         H.Fw().BootServices()->AllocatePool(EfiBootServicesData, 16, &P);
       },
       "pool changed"},
      {"a stray PCI write",
       [](host::Harness &, host::DescribedMachine &M) {
         auto *Root = M.Pci().RootBridges()[0]->Protocol();
         UINT32 V = 0x12345678;
         Root->Pci.Write(Root, EfiPciWidthUint32, (1u << 16) | 0x40, 1, &V);
       },
       "unexpected PCI writes"},
      {"an absent position read twice in one walk",
       [](host::Harness &, host::DescribedMachine &M) {
         auto *Root = M.Pci().RootBridges()[0]->Protocol();
         UINT32 V = 0;
         Root->Pci.Read(Root, EfiPciWidthUint32, 0, 1, &V);  // a walk begins at 00:00.0
         for (int i = 0; i < 2; ++i) Root->Pci.Read(Root, EfiPciWidthUint32, 9u << 16, 1, &V);
       },
       "absent position S00:B00:D09:F00 read 2 times in 1 walks"},
      {"two controllers open at once",
       [Base](host::Harness &, host::DescribedMachine &M) {
         MmioWrite32(Base(M, 1) + 0x50, 0x000C0000);
         MmioWrite32(Base(M, 2) + 0x50, 0x000C0000);
       },
       "was still open"},
      {"a controller left running",
       [Base](host::Harness &H, host::DescribedMachine &M) {
         MmioWrite32(Base(M, 1) + 0x50, 0x000C0000);
         H.Fw().Clock().Advance(10000);
         MmioWrite32(Base(M, 1) + 0x50, 0x00020000);
       },
       "left running"},
  };
  for (const Breach &B : Breaches) {
    SCOPED_TRACE(B.Name);
    host::Harness H;
    host::DescribedMachine *M = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartOn(H, Two, &M));
    testing::TestPartResultArray Results;
    {
      Invariants Inv(H, *M);
      B.Do(H, *M);
      testing::ScopedFakeTestPartResultReporter Intercept(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &Results);
      Inv.Check(false, false);
    }
    bool Found = false;
    for (int i = 0; i < Results.size(); ++i)
      Found = Found || std::string(Results.GetTestPartResult(i).message()).find(B.Reported) != std::string::npos;
    EXPECT_TRUE(Found) << B.Reported;
    H.Fw().Violations().Clear();
  }
}

// Hardware that is slow but within the polling limits works; just beyond them it fails
// with the timeout of that loop: 100 looks of 10 µs for soft reset and PHY access, three
// of 50 ms for LPS and linkEnable, five of 50 ms for the Self-ID phase.
TEST(Scenarios, PollingLimits) {
  struct Case {
    const char *Name;
    std::string Timing;
    std::u16string Line;
    UINT32 Result;
    UINT32 Code;
    std::string Logged;
    double MaxMs;
  };
  const std::u16string Count = u"-test=PortCountTest", Detect = u"-test=DetectDeviceTest";
  const std::string Timeout = "(Time out)\r\n";
  const Case Cases[] = {
      {"soft reset within 1 ms", R"("softResetUs": 990)", Count, kPassed, 0, "", kAccess + 3},
      {"soft reset beyond 1 ms", R"("softResetUs": 1010)", Count, kFailed, kStartCode,
       "EnableAccessToAllOhciRegisters(): Soft-Reset Failed. " + Timeout, 1.01},
      {"LPS within 150 ms", R"("lpsUs": 149000)", Count, kPassed, 0, "", 150.5},
      {"LPS beyond 150 ms", R"("lpsUs": 151000)", Count, kFailed, kStartCode,
       "EnableAccessToAllOhciRegisters(): TurnOnLPS() Failed. " + Timeout, 150.5},
      {"PHY access within 1 ms", R"("phyAccessUs": 990)", Count, kPassed, 0, "", kAccess + 1.1},
      {"PHY access beyond 1 ms", R"("phyAccessUs": 1010)", Count, kFailed, 0x80080008, "", kAccess + 1.1},
      {"linkEnable within 150 ms", R"("linkEnableUs": 149000)", Detect, kPassed, 0, "", kStart + 100 + kAccess + 1},
      {"linkEnable beyond 150 ms", R"("linkEnableUs": 151000)", Detect, kFailed, kStartCode,
       "Start1394HostController(): TurnOnLinkEnable() Failed. " + Timeout, 50 + 150 + 1},
      {"Self-ID phase within 250 ms", R"("selfIdPhaseUs": 240000)", Detect, kPassed, 0, "", 100 + 250.2 + kAccess + 1},
      {"Self-ID phase beyond 250 ms", R"("selfIdPhaseUs": 260000)", Detect, kFailed, kStartCode,
       "PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)\r\n", 100 + 5 * 250.2 + 1},
  };
  for (const Case &C : Cases) {
    Call X = Expect(C.Line, C.Result, C.Code, {.MaxMs = C.MaxMs});
    if (!C.Logged.empty()) X.LogMust = {C.Logged};
    Row R{C.Name, Adapter(R"("timing": {)" + C.Timing + "}"), {X}};
    R.ControllersMayStayBusy = C.Code == kStartCode && C.Timing.find("softReset") != std::string::npos;
    RunScenario(R);
  }
}

// A bus of many nodes: a 16-port adapter (the root after its bus reset, with two extended
// Self-ID packets), devices on high ports, a chain and a tree.
TEST(Scenarios, LargeBus) {
  const std::string Tree = Machine(Plain(0) + "," + Ohci(1, R"("phy": {"ports": 16}, "devices": [{"port": 0},
      {"port": 5, "ports": 3, "devices": [{"ports": 2, "devices": [{}]}, {}]}, {"port": 12}, {"port": 15, "ports": 4}])"));
  Call Detect = Expect(u"-test=DetectDeviceTest", kPassed, 0, {.MaxMs = kStart + kAccess});
  Detect.Prompts = std::vector<UINT32>{40};
  Call All = Expect(u"-test=DetectAll -PortsInUse=4", kPassed, 0,
                    {.Must = {"   Port 0: CONNECTED\r\n",
                              "   Port 5: CONNECTED\r\n",
                              "   Port 12: CONNECTED\r\n",
                              "   Port 15: CONNECTED\r\n"},
                     .MaxMs = 2 * kAccess});
  All.Counts = {{": CONNECTED\r\n", 4}};
  All.Prompts = std::vector<UINT32>{40};
  RunScenario({"sixteen ports and seven devices", Tree, {Detect}});
  Row Again{"the same, listed", Tree, {All}};
  RunScenario(Again);
}

}  // namespace
}  // namespace scenario
