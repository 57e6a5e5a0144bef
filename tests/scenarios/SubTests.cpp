// The six tests through whole runs: adapter discovery and selection, the detection tests
// with their prompts and removal checks, and the port tests.
#include "tests/scenarios/Scenario.h"

namespace scenario {
namespace {

constexpr UINT32 kPassed = 1, kCancelled = 2, kFailed = 3, kSoftware = 8;

Call With(Call C, std::optional<std::vector<UINT32>> Prompts, std::vector<Count> Counts = {}) {
  C.Prompts = std::move(Prompts);
  C.Counts = std::move(Counts);
  return C;
}

// Upper bounds of the module's hardware waits, in milliseconds of virtual time: an open for
// register access polls LPS for up to 50 ms, a full start LPS, linkEnable and the Self-ID
// phase for up to 50 ms each; every PHY access, soft reset and the bus reset's 167 µs come
// on top in small steps.
constexpr double kAccess = 50.5, kStart = 151.5;

std::string Operator(const std::string &Body) { return R"("operator": {)" + Body + "}"; }

const std::string kDevice = R"("devices": [{"port": 0}])";

TEST(Scenarios, AdapterDiscoveryAndSelection) {
  const std::string Two = Machine(Plain(0) + "," + Ohci(1, kDevice) + "," + Ohci(2, R"("phy": {"ports": 2})"));
  // A function 1 controller of a multi-function device is not an adapter.
  const std::string AtFunction1 =
      Machine(Plain(0) + "," + Plain(1, R"("classCode": "0x0C0300")") + "," + Ohci(1, "", "", 1));
  // Three adapters, the last behind a bridge.
  const std::string Three = Machine(
      Plain(0) + "," + Ohci(1) + "," + Ohci(2, R"("phy": {"ports": 2})") + "," + Bridge(3, 1, Ohci(0, R"("phy": {"ports": 1})")),
      1);
  Call AlreadyOn = Expect(u"-test=HostAdapterTest", kPassed, 0, {.Must = {"Firewire Host Adapter Test - PASSED"}});
  AlreadyOn.Walks = 1;
  Row CommandSet{"bits 1 and 2 already set: the Command register is not written",
                 Machine(Plain(0) + "," + Ohci(1, "", R"("command": "0x0006")")), {AlreadyOn}};
  // The BAR probe switches decoding off and back on; nothing else writes the register.
  CommandSet.Between = [](host::Harness &, host::DescribedMachine &M, size_t) {
    size_t Writes = 0;
    for (const auto &W : M.Pci().Writes()) Writes += W.Offset == 4 ? 1 : 0;
    EXPECT_EQ(Writes, 2u);
    EXPECT_EQ(M.Pci().Find({0, 0, 1, 0})->Command(), 0x0006);
  };
  Row SetsBits{"the Command bits are set and stay set", Machine(Plain(0) + "," + Ohci(1)),
               {Expect(u"-test=HostAdapterTest", kPassed, 0)}};
  SetsBits.Between = [](host::Harness &, host::DescribedMachine &M, size_t) {
    host::PciFunction *F = M.Pci().Find({0, 0, 1, 0});
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F->Command() & 0x6, 0x6);
  };
  const Row Rows[] = {
      {"two adapters listed with paths and locations", Two,
       {Expect(u"-test=ListDevices", kPassed, 0,
               {.Must = {"Firewire Host Adapters List:\r\n0 - 'PciRoot(0x0)/Pci(0x1,0x0)'\r\n0 - (S00:B00:D01:F00)\r\n"
                         "1 - 'PciRoot(0x0)/Pci(0x2,0x0)'\r\n1 - (S00:B00:D02:F00)\r\n"
                         "Firewire List Host Adapters - PASSED\r\n"}})}},
      {"ListDevices lists every adapter whatever the selection", Two,
       {Expect(u"-test=ListDevices -Index=1 -DevicePath=PciRoot(0x0)/Pci(0x2,0x0)", kPassed, 0,
               {.Must = {"0 - (S00:B00:D01:F00)\r\n", "1 - (S00:B00:D02:F00)\r\n"}})}},
      {"-Index=1: the first is numbered, not selected", Two,
       {Expect(u"-test=PortCountTest -Index=1 -MinimumPortsToPass=3", kFailed, 0x80080501,
               {.Must = {"Ports-Present (2) Less Than Expected (3).\r\n"}, .MaxMs = kAccess}),
        Expect(u"-test=PortCountTest -Index=1 -MinimumPortsToPass=2", kPassed, 0, {.MaxMs = kAccess}),
        Expect(u"-test=PortCountTest -Index=3", kFailed, 0x80080005,
               {.Must = {"Firewire Host Adapter Not Selected For Test.\r\n"}})}},
      {"device paths match without regard to case; another path selects nothing", Two,
       {Expect(u"-test=PortCountTest -DevicePath=pciroot(0X0)/PCI(0x2,0x0) -MinimumPortsToPass=3", kFailed, 0x80080501,
               {.Must = {"Ports-Present (2) Less Than Expected (3).\r\n"}, .MaxMs = kAccess}),
        Expect(u"-test=PortCountTest -DevicePath=PciRoot(0x0)/Pci(0x3,0x0)", kFailed, 0x80080005,
               {.Must = {"Firewire Host Adapter Not Selected For Test.\r\n"}})}},
      {"-Index and -DevicePath must both hold", Three,
       {Expect(u"-test=PortCountTest -Index=2 -DevicePath=PciRoot(0x0)/Pci(0x3,0x0)/Pci(0x0,0x0) -MinimumPortsToPass=2", kFailed, 0x80080501,
               {.Must = {"Ports-Present (1) Less Than Expected (2).\r\n"}, .MaxMs = kAccess}),
        Expect(u"-test=PortCountTest -Index=2 -DevicePath=PciRoot(0x0)/Pci(0x2,0x0)", kFailed, 0x80080005,
               {.Must = {"Firewire Host Adapter Not Selected For Test.\r\n"}})}},
      {"a controller at function 1 is neither listed nor tested", AtFunction1,
       {Expect(u"-test=ListDevices", kPassed, 0, {.Must = {"Firewire Host Adapters List:\r\n"}, .MustNot = {"0 - "}}),
        Expect(u"-test=HostAdapterTest", kFailed, 0x80080004, {.Must = {"Firewire Host Adapter Not Found.\r\n"}})}},
      // Without a device path the adapter is listed with the text for a missing string,
      // and a -DevicePath walk passes over it.
      {"an adapter without a device path", Machine(Plain(0) + "," + Ohci(1, "", R"("publishDevicePath": false)") + "," + Ohci(2)),
       {Expect(u"-test=ListDevices", kPassed, 0,
               {.Must = {"0 - '<null string>'\r\n0 - (S00:B00:D01:F00)\r\n1 - 'PciRoot(0x0)/Pci(0x2,0x0)'\r\n"}}),
        Expect(u"-test=PortCountTest -DevicePath=PciRoot(0x0)/Pci(0x1,0x0)", kFailed, 0x80080005,
               {.Must = {"Firewire Host Adapter Not Selected For Test.\r\n"}})}},
      {"an adapter without a PCI I/O handle", Machine(Plain(0) + "," + Ohci(1, "", R"("publishPciIo": false)")),
       {Expect(u"-test=ListDevices", kPassed, 0, {.Must = {"0 - '<null string>'\r\n"}}),
        Expect(u"-test=PortCountTest", kPassed, 0, {.MaxMs = kAccess})}},
      CommandSet,
      SetsBits,
  };
  for (const Row &R : Rows) RunScenario(R);
}

// -DevicePath also takes the text firmware writes for the root bridge's ACPI node (the
// UEFI standard forms, with and without the root shortcuts); the list keeps its own.
TEST(Scenarios, DevicePathsAsTheFirmwareWritesThem) {
  const std::string Head = R"({"rootBridges": [{)";
  auto On = [&Head](const std::string &RootKeys) {
    std::string M = Machine(Plain(0) + "," + Ohci(1, R"("phy": {"ports": 2})"));
    return M.insert(Head.size(), RootKeys + ", ");
  };
  const struct {
    const char *Name;
    std::string RootKeys;
    std::string Listed;
    std::vector<std::u16string> Selecting;
    std::u16string Other;
  } Cases[] = {
      {"a PCI Express root bridge (PNP0A08)", R"("pciExpress": true)", "Acpi(PNP0A08,0x0)",
       {u"Acpi(PNP0A08,0x0)", u"PcieRoot(0x0)", u"pcieroot(0X0)"}, u"PcieRoot(0x1)"},
      {"AcpiEx, UID 0, no texts", R"("expandedAcpi": {"hid": "PNP0A08", "cid": "PNP0A03"})",
       "AcpiExp(PNP0A08,PNP0A03,)", {u"AcpiExp(PNP0A08,PNP0A03,)", u"AcpiEx(PNP0A08,PNP0A03,0x0,,,)", u"PcieRoot(0x0)"},
       u"PciRoot(0x0)"},
      {"AcpiEx, UID 1, UIDSTR", R"("uid": 1, "expandedAcpi": {"hid": "PNP0A08", "cid": "PNP0A03", "uidStr": "ROOT2"})",
       "AcpiEx(PNP0A08,PNP0A03,0x1,,,ROOT2)",
       {u"AcpiEx(PNP0A08,PNP0A03,0x1,,,ROOT2)", u"ACPIEXP(pnp0a08,pnp0a03,root2)", u"PcieRoot(ROOT2)"},
       u"AcpiExp(PNP0A08,PNP0A03,ROOT3)"},
      {"AcpiEx, CID 0, UIDSTR", R"("expandedAcpi": {"hid": "PNP0A08", "uidStr": "ROOT3"})",
       "AcpiExp(PNP0A08,@@@0000,ROOT3)",
       {u"AcpiExp(PNP0A08,@@@0000,ROOT3)", u"AcpiExp(PNP0A08,0,ROOT3)", u"PcieRoot(ROOT3)"},
       u"AcpiEx(PNP0A08,0,0x0,,,ROOT3)"},
      {"AcpiEx of a PCI root bridge with all texts",
       R"("uid": 2, "expandedAcpi": {"hid": "PNP0A03", "hidStr": "H", "cidStr": "C", "uidStr": "U"})",
       "AcpiEx(PNP0A03,@@@0000,0x2,H,C,U)", {u"AcpiEx(PNP0A03,0,0x2,H,C,U)", u"PciRoot(U)"}, u"PcieRoot(U)"},
  };
  for (const auto &C : Cases) {
    Row R{C.Name, On(C.RootKeys)};
    R.Calls.push_back(Expect(u"-test=ListDevices", kPassed, 0, {.Must = {"0 - '" + C.Listed + "/Pci(0x1,0x0)'\r\n"}}));
    for (const auto &Root : C.Selecting) {
      R.Calls.push_back(Expect(u"-test=PortCountTest -DevicePath=" + Root + u"/Pci(0x1,0x0) -MinimumPortsToPass=3", kFailed, 0x80080501,
                               {.Must = {"Ports-Present (2) Less Than Expected (3).\r\n"}, .MaxMs = kAccess}));
    }
    R.Calls.push_back(Expect(u"-test=PortCountTest -DevicePath=" + C.Other + u"/Pci(0x1,0x0)", kFailed, 0x80080005,
                             {.Must = {"Firewire Host Adapter Not Selected For Test.\r\n"}}));
    RunScenario(R);
  }
}

// Two segments, a multi-function device, a bridge: adapters numbered in walk order, and
// one walk reads each absent position once.
TEST(Scenarios, WalkOverSegmentsBridgesAndFunctions) {
  const std::string Description = R"({"rootBridges": [
    {"segment": 0, "descriptors": [{"bus": [0, 2]}, {"io": ["0x1000", "0x7FFF"]}, {"memory": ["0x80000000", "0x9FFFFFFF"]}],
     "functions": [)" + Plain(0) + "," + Plain(3, R"("classCode": "0x020000")") + "," +
                                  R"({"device": 3, "function": 2, "ohci": {"phy": {"ports": 1}}},)" +
                                  Bridge(9, 2, Ohci(4, R"("phy": {"ports": 2})")) + R"(]},
    {"segment": 1, "uid": 1, "descriptors": [{"bus": [0, 0]}, {"io": ["0x8000", "0xFFFF"]}, {"memory": ["0xA0000000", "0xBFFFFFFF"]}],
     "functions": [)" + Ohci(6, R"("phy": {"ports": 4})") + "]}]}";
  Call List = Expect(u"-test=ListDevices", kPassed, 0,
                     {.Must = {"0 - 'PciRoot(0x0)/Pci(0x9,0x0)/Pci(0x4,0x0)'\r\n0 - (S00:B02:D04:F00)\r\n"
                               "1 - 'PciRoot(0x1)/Pci(0x6,0x0)'\r\n1 - (S01:B00:D06:F00)\r\n"},
                      .MustNot = {"2 - "}});
  List.Walks = 1;
  Call Ports = Expect(u"-test=PortCountTest -MinimumPortsToPass=7", kFailed, 0x80080501,
                      {.Must = {"Ports-Present (6) Less Than Expected (7).\r\n"}, .MaxMs = 2 * kAccess});
  Ports.Walks = 1;
  Call Second = Expect(u"-test=DetectAll -Index=1", kPassed, 0,
                       {.Must = {"Firewire Host Adapter 1 (S01:B00:D06:F00):\r\n   Port 0: NOT CONNECTED"},
                        .MustNot = {"(S00:B02"},
                        .MaxMs = kAccess});
  RunScenario({"segments, bridges and functions", Description, {List, Ports, Second}});
}

TEST(Scenarios, AdaptersNotConfiguredCorrectly) {
  struct Bad {
    const char *Name;
    std::string Second;  // the second adapter's description
  };
  const Bad Cases[] = {
      {"wrong Bus ID", Ohci(2, R"("busId": "0x31333935")")},
      // A controller whose registers sit behind an I/O BAR: to the module, a 1394 OHCI
      // function with an I/O BAR 0.
      {"I/O BAR", Plain(2, R"("classCode": "0x0C0010", "bars": [{"type": "io", "size": 256}])")},
      {"BAR smaller than 2 KB", Ohci(2, "", R"("bars": [{"type": "mem32", "size": 1024}])")},
  };
  for (const Bad &B : Cases) {
    const std::string M = Machine(Plain(0) + "," + Ohci(1) + "," + B.Second);
    const std::string Line = "Firewire Host Adapter 2 Not Configured Correctly : (S00:B00:D02:F00)\r\n";
    Call Twice = Expect(u"-test=HostAdapterTest -Retries=1", kFailed, 0x80080003, {.Must = {Line, "Test - FAILED"}});
    Twice.Walks = 1;  // the second try goes on with the same walk
    RunScenario({std::string(B.Name) + ": HostAdapterTest looks at the first only, then at the second", M,
                 {Expect(u"-test=HostAdapterTest", kPassed, 0,
                         {.Must = {"Firewire Host Adapter Test - PASSED"}, .MustNot = {Line}}),
                  Twice,
                  // A walk over all adapters ends at the bad one, after the first was visited.
                  Expect(u"-test=PortCountTest", kFailed, 0x80080003, {.Must = {Line}, .MaxMs = kAccess})}});
  }
}

TEST(Scenarios, AdapterWithItsRegistersAbove4G) {
  // The second adapter's BAR 0 lies above 4 GB. A 64-bit firmware (X64) reaches its
  // registers; a 32-bit one (IA32) cannot, reports it not configured correctly and says why
  // in the debug log. Both are stated; this build checks the one of its own width.
  const bool Ia32 = sizeof(UINTN) == 4;
  const std::string M = std::string(PALLISTOR_SOURCE_DIR) + "/tests/scenarios/machines/above-4g.json";
  const std::string Line = "Firewire Host Adapter 2 Not Configured Correctly : (S00:B00:D05:F00)\r\n";
  const std::string Why =
      "Firewire Host Adapter 2 (S00:B00:D05:F00): BAR 0 (0x100004000) is above 4GB, out of this firmware's reach.\r\n";
  Call Second64 = Expect(u"-test=HostAdapterTest -Index=1", kPassed, 0,
                         {.Must = {"Firewire Host Adapter Test - PASSED"}, .MustNot = {Line}, .MaxMs = kAccess});
  Call Second32 = Expect(u"-test=HostAdapterTest -Index=1", kFailed, 0x80080003, {.Must = {Line, "Test - FAILED"}});
  // A walk over both: the first adapter is visited either way.
  Call Both64 = Expect(u"-test=PortCountTest -MinimumPortsToPass=6", kPassed, 0,
                       {.Must = {"Test - PASSED"}, .MustNot = {Line}, .MaxMs = 2 * kAccess});
  Call Both32 = Expect(u"-test=PortCountTest -MinimumPortsToPass=6", kFailed, 0x80080003,
                       {.Must = {Line}, .MaxMs = kAccess});
  for (Call *C : {&Second64, &Both64}) C->LogMustNot = {Why};
  for (Call *C : {&Second32, &Both32}) C->LogMust = {Why};
  RunScenario({"a BAR 0 above 4 GB", M,
               {Expect(u"-test=HostAdapterTest", kPassed, 0,
                       {.Must = {"Firewire Host Adapter Test - PASSED"}, .MustNot = {Line}, .MaxMs = kAccess}),
                Ia32 ? Second32 : Second64, Ia32 ? Both32 : Both64}});
}

TEST(Scenarios, HostAdapterTest) {
  Call NotFound = Expect(u"-test=HostAdapterTest -Retries=2 -TimeoutBeforeRetry=1", kFailed, 0x80080004,
                         {.MaxMs = 2000});
  NotFound.Counts = {{"Firewire Host Adapter Not Found.\r\n", 3}};
  NotFound.Waits = 2;
  NotFound.Walks = 3;
  Call One = Expect(u"-test=HostAdapterTest", kPassed, 0, {.Must = {"Firewire Host Adapter Test - PASSED\r\n"}});
  Call TwoGood = Expect(u"-test=HostAdapterTest -Retries=2 -TimeoutBeforeRetry=1", kPassed, 0, {.MaxMs = 2000});
  TwoGood.Waits = 2;
  TwoGood.Walks = 1;
  One.Walks = 1;
  const Row Rows[] = {
      // Each try takes the next adapter of the same walk; the third reaches its end.
      {"two good adapters, two retries", Machine(Plain(0) + "," + Ohci(1) + "," + Ohci(2)), {TwoGood}},
      // A failed try's code stays for the whole test, even when a later try's adapter is
      // fine: the test fails, and its verdict line says so too.
      {"a bad first adapter, then a good one", Machine(Plain(0) + "," + Ohci(1, R"("busId": 5)") + "," + Ohci(2)),
       {Expect(u"-test=HostAdapterTest -Retries=1", kFailed, 0x80080003,
               {.Must = {"Firewire Host Adapter 1 Not Configured Correctly : (S00:B00:D01:F00)\r\n",
                         "Firewire Host Adapter Test - FAILED\r\n"},
                .MustNot = {"Firewire Host Adapter Test - PASSED"}})}},
      {"one adapter set up correctly", Machine(Plain(0) + "," + Ohci(1)), {One}},
      {"no adapter, two retries with waits", Machine(Plain(0)), {NotFound}},
  };
  for (const Row &R : Rows) RunScenario(R);
}

TEST(Scenarios, DetectDeviceTest) {
  const std::string WithDevice = Machine(Plain(0) + "," + Ohci(1, kDevice));
  const std::string Bare = Machine(Plain(0) + "," + Ohci(1));
  Call Removed = With(Expect(u"-test=DetectDeviceTest", kPassed, 0,
                             {.Must = {"Firewire Detect Device Test - PASSED\r\n"}, .MaxMs = kStart + kAccess}),
                      std::vector<UINT32>{40});
  Removed.Progress = std::vector<UINT32>{2};
  Call NoDevice = With(Expect(u"-test=DetectDeviceTest", kFailed, 0x80080301,
                              {.Must = {"No Device Connected to Firewire Host Adapter(s).\r\n",
                                        "Firewire Detect Device Test - FAILED\r\n"},
                               .MaxMs = 2 * kStart}),
                       std::vector<UINT32>{19});
  Call Attached = With(Expect(u"-test=DetectDeviceTest", kPassed, 0, {.MaxMs = 2 * kStart + kAccess}),
                       std::vector<UINT32>{19, 40});
  Attached.Progress = std::vector<UINT32>{2, 2};
  Call Stays = With(Expect(u"-test=DetectDeviceTest -Retries=2", kFailed, 0x8008000A,
                           {.Must = {"Device is not removed at end of Detect Device Test.\r\n"},
                            .MaxMs = kStart + 3 * kAccess}),
                    std::vector<UINT32>{40, 40, 40});
  // Two adapters, the device on the second: found in the first pass.
  const std::string Second =
      Machine(Plain(0) + "," + Ohci(1) + "," + Ohci(2, R"("phy": {"ports": 2}, )" + kDevice));
  const Row Rows[] = {
      {"device attached from the start, removed at prompt 40", WithDevice, {Removed}},
      {"no device, the operator attaches none", Machine(Plain(0) + "," + Ohci(1), 0, Operator(R"("onMessage": {"19": "none"})")),
       {NoDevice}},
      {"no device, attached at prompt 19", Bare, {Attached}},
      {"the device stays connected", Machine(Plain(0) + "," + Ohci(1, kDevice), 0, Operator(R"("onMessage": {"40": "none"})")),
       {Stays}},
      {"the second adapter cannot be started", Machine(Plain(0) + "," + Ohci(1) + "," + Ohci(2, R"("faults": {"lpsNeverSets": true})")),
       {Expect(u"-test=DetectDeviceTest", kFailed, 0x80080006,
               {.Must = {"Failed Starting Firewire Host Adapter 2 (S00:B00:D02:F00)\r\n"}, .MaxMs = kStart + 150.1})}},
      {"device behind the second adapter", Second,
       {With(Expect(u"-test=DetectDeviceTest", kPassed, 0, {.MaxMs = 2 * kStart + 2 * kAccess}), std::vector<UINT32>{40})}},
  };
  for (const Row &R : Rows) RunScenario(R);

  Call FourPasses = With(Expect(u"-test=DetectDeviceTest -Retries=2", kFailed, 0x80080301, {.MaxMs = 4 * kStart}),
                         std::vector<UINT32>{19, 19, 19});
  FourPasses.Walks = 4;
  RunScenario({"no device with two retries: four passes",
               Machine(Plain(0) + "," + Ohci(1), 0, Operator(R"("onMessage": {"19": "none"})")), {FourPasses}});
  // The start never reads Total_ports; the removal check's count does, and its failure ends the test.
  Row CountFails{"the removal check cannot count", WithDevice,
                 {With(Expect(u"-test=DetectDeviceTest", kFailed, 0x80080008,
                              {.Must = {"Failed Reading Physical Register (Total_ports) at Firewire Host Adapter 1 (S00:B00:D01:F00)\r\n"},
                               .MaxMs = kStart + kAccess + 1.1}),
                       std::vector<UINT32>{40})}};
  CountFails.Tweak = [](host::Harness &, host::DescribedMachine &M) {
    M.Controllers()[0]->Fault().RdDoneNever = true;
    M.Controllers()[0]->Fault().PhyFaultRegister = 2;
  };
  RunScenario(CountFails);
}

TEST(Scenarios, DetectAll) {
  const std::string Nothing = Machine(Plain(0) + "," + Ohci(1));
  const std::string One = Machine(Plain(0) + "," + Ohci(1, kDevice), 0, Operator(R"("onMessage": {"34": "none"})"));
  const std::string TwoConnected = Machine(Plain(0) + "," + Ohci(1, R"("devices": [{"port": 0}, {"port": 2}])"));
  const std::string Ports = "   Port 0: NOT CONNECTED\r\n   Port 1: NOT CONNECTED\r\n   Port 2: NOT CONNECTED\r\n";
  Call Listed = With(Expect(u"-test=DetectAll", kPassed, 0,
                            {.Must = {"Firewire Host Adapter 0 (S00:B00:D01:F00):\r\n" + Ports + "Firewire Detect All - PASSED"},
                             .MaxMs = kAccess}),
                     std::vector<UINT32>{});
  Call Less = With(Expect(u"-test=DetectAll -PortsInUse=2", kFailed, 0x80080403,
                          {.Must = {"Ports-in-Use (1) Less Than Expected (2).\r\n",
                                    "Firewire Detect All - FAILED\r\n"},
                           .MaxMs = 2 * kAccess}),
                   std::vector<UINT32>{34}, {{"   Port 0: CONNECTED\r\n", 2}, {"Firewire Host Adapter 0 (", 2}});
  Less.Progress = std::vector<UINT32>{2};
  // With one retry the operator's attach at 34 satisfies the count; the removal check
  // then sees two connected ports and the default operator pulls both.
  const std::string Attaching = Machine(Plain(0) + "," + Ohci(1, kDevice));
  const Row Rows[] = {
      {"-PortsInUse=0 with nothing connected: one pass, no prompt", Nothing,
       {With(Expect(u"-test=DetectAll -PortsInUse=0", kPassed, 0, {.MaxMs = kAccess}), std::vector<UINT32>{},
             {{"Firewire Host Adapter 0 (", 1}})}},
      {"-PortsInUse=0 with one connected", One,
       {Expect(u"-test=DetectAll -PortsInUse=0", kFailed, 0x80080404,
               {.Must = {"   Port 0: CONNECTED\r\n", "Ports-in-Use (1) More Than Expected (0).\r\n"},
                .MaxMs = kAccess})}},
      {"-PortsInUse=2 with one connected and no retries: listed twice", One, {Less}},
      {"-PortsInUse=2 with a retry: the operator attaches at 34", Attaching,
       {With(Expect(u"-test=DetectAll -PortsInUse=2 -Retries=1", kPassed, 0, {.MaxMs = 3 * kAccess}),
             std::vector<UINT32>{34, 40}, {{"   Port 1: CONNECTED\r\n", 1}})}},
      {"-PortsInUse=1 with two connected goes on to the removal check", TwoConnected,
       {With(Expect(u"-test=DetectAll -PortsInUse=1", kPassed, 0,
                    {.Must = {"   Port 2: CONNECTED\r\n"}, .MaxMs = 2 * kAccess}),
             std::vector<UINT32>{40})}},
      {"without -PortsInUse and nothing connected", Nothing, {Listed}},
      {"-PortsInUse=3 with one retry and nobody attaching: three passes", One,
       {With(Expect(u"-test=DetectAll -PortsInUse=3 -Retries=1", kFailed, 0x80080403,
                    {.Must = {"Ports-in-Use (1) Less Than Expected (3).\r\n"}, .MaxMs = 3 * kAccess}),
             std::vector<UINT32>{34, 34}, {{"Firewire Host Adapter 0 (", 3}})}},
      {"-PortsInUse=0 with one connected and retries: no prompt", One,
       {With(Expect(u"-test=DetectAll -PortsInUse=0 -Retries=2", kFailed, 0x80080404, {.MaxMs = kAccess}),
             std::vector<UINT32>{}, {{"Firewire Host Adapter 0 (", 1}})}},
  };
  for (const Row &R : Rows) RunScenario(R);

  // The header counts from 0, the error line from 1.
  Row Numbers{"header index and error number", Machine(Plain(0) + "," + Ohci(1)),
              {Expect(u"-test=DetectAll", kFailed, 0x80080402,
                      {.Must = {"Firewire Host Adapter 0 (S00:B00:D01:F00):\r\n",
                                "Failed Reading Connected Bit of Port 0 at Firewire Host Adapter 1 (S00:B00:D01:F00)\r\n"},
                       .MustNot = {"   Port 0:"},
                       .MaxMs = kAccess + 2})}};
  Numbers.Tweak = [](host::Harness &, host::DescribedMachine &M) {
    M.Controllers()[0]->Fault().RdDoneNever = true;
    M.Controllers()[0]->Fault().PhyFaultRegister = 8;
  };
  RunScenario(Numbers);
}

TEST(Scenarios, PortCountTest) {
  const std::string Two = Machine(Plain(0) + "," + Ohci(1) + "," + Bridge(2, 1, Ohci(0, R"("phy": {"ports": 2})")), 1);
  Row Zero{"a PHY with no ports adds nothing and selects no port",
           Machine(Plain(0) + "," + Ohci(1, R"("phy": {"ports": 0})")),
           {Expect(u"-test=PortCountTest", kPassed, 0, {.MaxMs = kAccess}),
            Expect(u"-test=DetectAll", kPassed, 0,
                   {.Must = {"Firewire Host Adapter 0 (S00:B00:D01:F00):\r\nFirewire Detect All"},
                    .MustNot = {"Port 0"},
                    .MaxMs = kAccess}),
            Expect(u"-test=InteractivePortTest", kFailed, 0x80080601, {.MaxMs = 2 * kAccess})}};
  Zero.Between = [](host::Harness &, host::DescribedMachine &M, size_t) {
    for (const auto &W : M.Controllers()[0]->Phy().Writes()) EXPECT_NE(W.Addr, 7u) << "a port was selected";
  };
  const Row Rows[] = {
      {"3 + 2 ports against minimums", Two,
       {Expect(u"-test=PortCountTest -MinimumPortsToPass=5", kPassed, 0,
               {.Must = {"Firewire Port Count Test - PASSED"}, .MaxMs = 2 * kAccess}),
        Expect(u"-test=PortCountTest -MinimumPortsToPass=6", kFailed, 0x80080501,
               {.Must = {"Ports-Present (5) Less Than Expected (6).\r\n", "Firewire Port Count Test - FAILED"},
                .MaxMs = 2 * kAccess}),
        Expect(u"-test=PortCountTest", kPassed, 0, {.MaxMs = 2 * kAccess}),
        Expect(u"-test=PortCountTest -MinimumPortsToPass=4", kPassed, 0, {.MaxMs = 2 * kAccess})}},
      {"16 ports are accepted", Machine(Plain(0) + "," + Ohci(1, R"("phy": {"ports": 16})")),
       {Expect(u"-test=PortCountTest -MinimumPortsToPass=16", kPassed, 0, {.MaxMs = kAccess}),
        Expect(u"-test=DetectAll", kPassed, 0, {.Must = {"   Port 15: NOT CONNECTED\r\n"}, .MaxMs = kAccess})}},
      Zero,
  };
  for (const Row &R : Rows) RunScenario(R);
}

TEST(Scenarios, InteractivePortTest) {
  struct Case {
    const char *Name;
    std::string Devices;   // the ports in use at the start
    std::string Operator;  // what the operator does
    std::u16string Line;
    UINT32 Result;
    UINT32 Code;
    std::vector<UINT32> Prompts;
  };
  const std::u16string Customer = u"-test=InteractivePortTest";
  const std::u16string Field = u"-test=InteractivePortTest -ExecutionMode=field -PortCount=2";
  const Case Cases[] = {
      {"customer: 1 then 2", kDevice, "", Customer, kPassed, 0, {1010, 1011}},
      {"customer: 2 then 2", R"("devices": [{"port": 0}, {"port": 1}])", R"("onMessage": {"1011": "none"})", Customer,
       kFailed, 0x80080601, {1010, 1011}},
      {"customer: 2 then 1", R"("devices": [{"port": 0}, {"port": 1}])",
       R"("onMessage": {"1011": {"remove": {"adapter": 0, "port": 1}}})", Customer, kFailed, 0x80080602, {1010, 1011}},
      {"explicit customer mode in another case", kDevice, "", Customer + u" -ExecutionMode=CUSTOMER", kPassed, 0,
       {1010, 1011}},
      {"field: 0 then 2", "", R"("onMessage": {"1021": ["attach", "attach"]})", Field, kPassed, 0, {1020, 1021}},
      {"field: 0 then 1", "", "", Field, kFailed, 0x80080603, {1020, 1021}},
      {"field: 0 then 0", "", R"("onMessage": {"1021": "none"})", Field, kFailed, 0x80080601, {1020, 1021}},
      {"field without -PortCount needs one more", "", "", u"-test=InteractivePortTest -ExecutionMode=Field", kPassed, 0,
       {1020, 1021}},
  };
  for (const Case &C : Cases) {
    Call X = With(Expect(C.Line, C.Result, C.Code, {.MaxMs = 2 * kAccess}), C.Prompts,
                  {{"Firewire Interactive Port Test - ", 1}});
    X.Progress = std::vector<UINT32>{50, 99};
    X.Walks = 2;
    RunScenario({C.Name, Machine(Plain(0) + "," + Ohci(1, C.Devices), 0, C.Operator.empty() ? "" : Operator(C.Operator)),
                 {X}});
  }

  Call Cancelled = With(Expect(Customer, kCancelled, 0x80000001,
                               {.Must = {"Firewire Interactive Port Test - FAILED\r\n"}}),
                        std::vector<UINT32>{1010});
  Cancelled.Walks = 0;
  Call Failed = With(Expect(Customer, kSoftware, 0x800000FF,
                            {.Must = {"Firewire Interactive Port Test - FAILED\r\n"}, .MaxMs = kAccess}),
                     std::vector<UINT32>{1010, 1011});
  Call NoAdapter = With(Expect(Customer, kFailed, 0x80080601), std::vector<UINT32>{1010, 1011},
                        {{"Firewire Host Adapter Not Found.\r\n", 2}, {"Firewire Interactive Port Test - FAILED", 1}});
  Row Rows[] = {
      {"the user cancels the first prompt", Machine(Plain(0) + "," + Ohci(1, kDevice)), {Cancelled}},
      {"the second prompt fails", Machine(Plain(0) + "," + Ohci(1, kDevice)), {Failed}},
      {"no adapter: not found at each count", Machine(Plain(0)), {NoAdapter}},
      {"cancelled through the description's operator",
       Machine(Plain(0) + "," + Ohci(1, kDevice), 0, Operator(R"("onPrompt": [{"prompt": 1, "answer": "cancel"}])")),
       {With(Expect(Customer, kCancelled, 0x80000001), std::vector<UINT32>{1010})}},
  };
  Rows[0].Answers = {EFI_ABORTED};
  // Prompts name the message file beside the image, by its absolute path.
  Rows[1].Between = [](host::Harness &H, host::DescribedMachine &, size_t) {
    for (const auto &E : H.Mgr()->Of(host::Manager::Event::Prompt)) {
      EXPECT_TRUE(E.MessageFile == u"\\EFI\\Tools\\pallistor.msg.xml");
    }
  };
  Rows[1].Answers = {EFI_SUCCESS, EFI_DEVICE_ERROR};
  for (const Row &R : Rows) RunScenario(R);
}

}  // namespace
}  // namespace scenario
