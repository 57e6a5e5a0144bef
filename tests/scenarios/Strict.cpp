// Machines as unforgiving as real hardware: every failure path of the hardware side,
// each from a description, with its result kind, code and lines; and machines that break
// a rule real hardware keeps, which show either the violation or the module's own
// documented failure, never a silent pass.
#include "tests/scenarios/Scenario.h"

namespace scenario {
namespace {

constexpr UINT32 kPassed = 1, kFailed = 3;
constexpr UINT32 kStartCode = 0x80080006;

const std::string kLocation = "(S00:B00:D01:F00)";
const std::string kAdapter = "Firewire Host Adapter 1 " + kLocation;
const std::string V = "ValidateSelfIDPktArray(): ";

// One adapter at device 1 with the "ohci" body given (a device on port 0 unless the body
// has devices of its own).
std::string Adapter(const std::string &Body, const std::string &Top = "") {
  const std::string Devices = Body.find("\"devices\"") == std::string::npos ? R"("devices": [{"port": 0}])" : "";
  return Machine(Plain(0) + "," + Ohci(1, Devices + (Devices.empty() || Body.empty() ? "" : ", ") + Body), 0, Top);
}
std::string Faulty(const std::string &Faults, const std::string &Phy = "") {
  return Adapter((Phy.empty() ? "" : R"("phy": {)" + Phy + "}, ") + R"("faults": {)" + Faults + "}");
}

// Milliseconds: register access (the first look at LPS after 50 ms), a full start
// (LPS, linkEnable and the Self-ID phase, 50 ms each), one more bus reset attempt, and a
// PHY access that runs out (100 + 100 stalls of 10 µs).
constexpr double kAccess = 50.5, kStart = 151.5, kAttempt = 50.5, kPhyTimeout = 2.1;
// A detection with the device found: the start, and the removal check's register access.
constexpr double kDetect = kStart + kAccess;

TEST(Strict, EveryFailurePathFromADescription) {
  const std::string Started = "Failed Starting " + kAdapter + "\r\n";
  const std::string Stopped = "Failed Stopping " + kAdapter + "\r\n";
  const std::string RootParent = " of Root Node Does Not Connected to Child.\r\n";
  const Row Rows[] = {
      {"Total_ports above 16", Adapter(R"("phy": {"ports": 3, "reportedPorts": 17})"),
       {Expect(u"-test=PortCountTest", kFailed, 0x80080009,
               {.Must = {"Invalid 'Total_ports' (17) Value at " + kAdapter + "\r\n"}, .MaxMs = kAccess}),
        Expect(u"-test=DetectAll", kFailed, 0x80080009,
               {.Must = {"Invalid 'Total_ports' (17) Value at " + kAdapter + "\r\n"}, .MaxMs = kAccess})}},
      {"Total_ports of 16", Adapter(R"("phy": {"ports": 16})"),
       {Expect(u"-test=PortCountTest -MinimumPortsToPass=16", kPassed, 0,
               {.Must = {"Firewire Port Count Test - PASSED"}, .MaxMs = kAccess})}},
      {"the port select write fails", Faulty(R"("writeNeverCompletes": true, "faultRegister": 7)"),
       {Expect(u"-test=DetectAll", kFailed, 0x80080401,
               {.Must = {"Failed Writing Physical Register (Page_select && Port_select) at " + kAdapter + "\r\n"},
                .MaxMs = kAccess + kPhyTimeout}),
        Expect(u"-test=InteractivePortTest", kFailed, 0x80080401,
               {.Must = {"Failed Writing Physical Register (Page_select && Port_select) at " + kAdapter + "\r\n"},
                .MaxMs = kAccess + kPhyTimeout})}},
      {"the port status read fails", Faulty(R"("rdDoneNever": true, "faultRegister": 8)"),
       {Expect(u"-test=DetectAll", kFailed, 0x80080402,
               {.Must = {"Failed Reading Connected Bit of Port 0 at " + kAdapter + "\r\n"},
                .MaxMs = kAccess + kPhyTimeout})}},
      {"an extended packet with another node's phy_ID",
       Faulty(R"("inconsistentSelfIdSets": 1, "corruption": "extended-phy-id")", R"("ports": 4)"),
       {Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.Must = {"Firewire Detect Device Test - PASSED"},
                .LogMust = {V + "phy_ID in Packet 1 Does Not Match Packet 0. (pSelfIDPkt->phy_ID == 2)\r\n"},
                .MaxMs = kDetect + kAttempt})}},
      {"every set with such a packet", Faulty(R"("inconsistentSelfIdSets": 5, "corruption": "extended-phy-id")",
                                              R"("ports": 4)"),
       {Expect(u"-test=DetectDeviceTest", kFailed, kStartCode,
               {.Must = {Started},
                .LogMust = {V + "phy_ID in Packet 1 Does Not Match Packet 0. (pSelfIDPkt->phy_ID == 2)\r\n",
                            "PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)\r\n",
                            "Start1394HostController(): PhyBusReset() Failed. (Time out)\r\n"},
                .MaxMs = kStart + 4 * kAttempt})}},
      {"the root's port 1 leads to a parent",
       Faulty(R"("inconsistentSelfIdSets": 1, "corruption": "root-has-parent", "corruptionPort": 1)"),
       {Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.LogMust = {V + "Port 1" + RootParent}, .MaxMs = kDetect + kAttempt})}},
      {"the root's port 5 leads to a parent",
       Faulty(R"("inconsistentSelfIdSets": 1, "corruption": "root-has-parent", "corruptionPort": 5)", R"("ports": 16)"),
       {Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.LogMust = {V + "Port 5" + RootParent}, .MaxMs = kDetect + kAttempt})}},
      {"the root's port 15 leads to a parent",
       Faulty(R"("inconsistentSelfIdSets": 1, "corruption": "root-has-parent", "corruptionPort": 15)", R"("ports": 16)"),
       {Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.LogMust = {V + "Port 15" + RootParent}, .MaxMs = kDetect + kAttempt})}},
      // A hub's extended packet, neither the root's nor the last of the set, with a bad
      // inverse: the local node (16 ports) is root over a 4-port hub and a leaf.
      {"a bad inverse of an extended packet",
       Adapter(R"("phy": {"ports": 16}, "devices": [{"port": 0, "ports": 4}, {"port": 1}], )"
               R"("faults": {"inconsistentSelfIdSets": 1, "corruptionNode": 0, "corruptionPacket": 1})"),
       {Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.Must = {"Firewire Detect Device Test - PASSED"},
                .LogMust = {V + "Logical Inverse Check Failed. (0x"},
                .MaxMs = kDetect + kAttempt})}},
      {"every set with such an inverse",
       Adapter(R"("phy": {"ports": 16}, "devices": [{"port": 0, "ports": 4}, {"port": 1}], )"
               R"("faults": {"inconsistentSelfIdSets": 5, "corruptionNode": 0, "corruptionPacket": 1})"),
       {Expect(u"-test=DetectDeviceTest", kFailed, kStartCode,
               {.Must = {Started},
                .LogMust = {V + "Logical Inverse Check Failed. (0x",
                            "PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)\r\n"},
                .MaxMs = kStart + 4 * kAttempt})}},
      {"an extended packet of the hub with the leaf's phy_ID",
       Adapter(R"("phy": {"ports": 16}, "devices": [{"port": 0, "ports": 4}, {"port": 1}], )"
               R"("faults": {"inconsistentSelfIdSets": 1, "corruption": "extended-phy-id", "corruptionNode": 0})"),
       {Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.Must = {"Firewire Detect Device Test - PASSED"},
                .LogMust = {V + "phy_ID in Packet 1 Does Not Match Packet 0. (pSelfIDPkt->phy_ID == 1)\r\n"},
                .MaxMs = kDetect + kAttempt})}},
      // A cable to an unpowered device: Connected without Bias. The port counts as
      // connected, though the device is not on the bus.
      {"a cable to an unpowered device", Adapter(R"("devices": [{"port": 0, "powered": false}, {"port": 2}])"),
       {Expect(u"-test=DetectAll", kPassed, 0,
               {.Must = {"   Port 0: CONNECTED\r\n", "   Port 1: NOT CONNECTED\r\n", "   Port 2: CONNECTED\r\n"},
                .MaxMs = 2 * kAccess})}},
      {"an unpowered device plugged in between the counts",
       Adapter(R"("devices": [])", R"("operator": {"onMessage": {"1011": {"attach": {"port": 1, "powered": false}}}})"),
       {Expect(u"-test=InteractivePortTest", kPassed, 0, {.MaxMs = 2 * kAccess})}},
      {"a new generation while the set is checked", Faulty(R"("generationChangesDuringCheck": 1)"),
       {Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.LogMust = {V + "Logical Inverse Check Failed. (0x"}, .MaxMs = kDetect + kAttempt})}},
  };
  for (const Row &R : Rows) RunScenario(R);

  // A close that fails keeps the controller and its record: a documented leak.
  for (const auto &Line : {u"-test=PortCountTest", u"-test=DetectDeviceTest"}) {
    Row R{"the close fails", Faulty(R"("softResetsThatClear": 1)"),
          {Expect(Line, kFailed, 0x80080007, {.Must = {Stopped}, .MaxMs = kStart + 1.1})}};
    R.ControllersMayStayBusy = true;
    R.PoolMayGrow = true;
    RunScenario(R);
  }
}

TEST(Strict, AnEmptyDescriptorListIsNotTheDefaults) {
  // The BAR has its address: there is no window to place it in.
  const std::string Functions = R"("functions": [{"device": 0, "function": 0}, )" +
                                Ohci(1, "", R"("bars": [{"type": "mem32", "size": "0x800", "address": "0x80000000"}])") +
                                "]";
  Call None = Expect(u"-test=HostAdapterTest", kFailed, 0x80080004,
                     {.Must = {"Firewire Host Adapter Not Found.\r\n"}});
  Call Listed = Expect(u"-test=ListDevices", kPassed, 0, {.Must = {"Firewire Host Adapters List:\r\n"}});
  Listed.MustNot = {"0 - "};
  const Row Rows[] = {
      // The End Tag alone: no bus range, so the bridge's buses are reached by nobody.
      {"descriptors: []", R"({"rootBridges": [{"descriptors": [], )" + Functions + "}]}", {None, Listed}},
      // No key: the defaults, a bus range from the root bus and windows of its own.
      {"no descriptors key", R"({"rootBridges": [{)" + Functions + "}]}",
       {Expect(u"-test=HostAdapterTest", kPassed, 0, {.Must = {"Firewire Host Adapter Test - PASSED"}})}},
  };
  for (const Row &R : Rows) RunScenario(R);
}

TEST(Strict, MachinesThatBreakARuleOfRealHardware) {
  // A PCI-to-PCI bridge the boot firmware left without bus mastering: nothing behind it
  // reaches memory, so no Self-ID packet is ever stored.
  const std::string Behind =
      R"({"device": 30, "function": 0, "command": "0x0003", "bridge": {"secondaryBus": 1, "subordinateBus": 1, )"
      R"("functions": [)" +
      Ohci(0, R"("devices": [{"port": 0}])") + "]}}";
  Row NoMastering{"a bridge without bus mastering", Machine(Plain(0) + "," + Behind, 1),
                  {Expect(u"-test=DetectDeviceTest", kFailed, kStartCode,
                          {.Must = {"Failed Starting Firewire Host Adapter 1 (S00:B01:D00:F00)\r\n"},
                           .LogMust = {"PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)\r\n"},
                           .MaxMs = 1400})}};
  NoMastering.Violations = {"OHCI Self-ID reception: DMA at 0x",
                            "while the PCI Command register has Bus Master enable off"};
  RunScenario(NoMastering);

  const Row Rows[] = {
      // A BAR outside every memory window of its root bridge does not decode: the module
      // does not read there, and reports the adapter.
      {"a BAR outside the root bridge's windows",
       Machine(Plain(0) + "," + Ohci(1, "", R"("bars": [{"type": "mem32", "size": "0x800", "address": "0xF0000000"}])")),
       {Expect(u"-test=HostAdapterTest", kFailed, 0x80080003,
               {.Must = {"Firewire Host Adapter 1 Not Configured Correctly : " + kLocation + "\r\n"},
                .LogMust = {"lies outside the memory windows of its root bridge.\r\n"}})}},
      // Link power that comes later than the module waits: it touches no register beyond
      // HCControl before then, and reports the adapter.
      {"link power later than 150 ms", Adapter(R"("timing": {"lpsUs": 200000})"),
       {Expect(u"-test=PortCountTest", kFailed, kStartCode,
               {.Must = {"Failed Starting " + kAdapter + "\r\n"},
                .LogMust = {"EnableAccessToAllOhciRegisters(): TurnOnLPS() Failed. (Time out)\r\n"},
                .MaxMs = 150.1})}},
  };
  for (const Row &R : Rows) RunScenario(R);

  // A machine with much memory: pool above 4 GB (where a 64-bit firmware has it), and the
  // full start still gives the controller buffers it can address.
  Row Big{"pool above 4 GB", Adapter("", R"("poolAbove4GB": true)"),
          {Expect(u"-test=DetectDeviceTest", kPassed, 0,
                  {.Must = {"Firewire Detect Device Test - PASSED"}, .MaxMs = kDetect})}};
  Big.AfterLoad = [](host::Harness &H) {
    bool Above = false;
    for (const auto &[Start, Block] : H.Fw().Pool().Blocks()) Above = Above || (uint64_t)Start > 0xFFFFFFFFull;
    EXPECT_EQ(Above, sizeof(void *) == 8) << "the module's resident blocks";
  };
  RunScenario(Big);

  // The BAR of the adapter cannot be restored after sizing: decoding stays off, and the
  // retries, which find the probe value in the BAR, do not read the boot flash there.
  Row Restore{"the BAR restore fails",
              Machine(Plain(0) + "," + R"({"device": 30, "function": 0, "bridge": {"secondaryBus": 1, )"
                                       R"("subordinateBus": 1, "functions": [)" +
                          Ohci(0, R"("devices": [{"port": 0}])") + "]}}",
                      1, R"("faults": {"pci": [{"bus": 1, "device": 0, "function": 0, "access": "write", "nth": 3}]})"),
              {Expect(u"-test=PortCountTest -Retries=2 -TimeoutBeforeRetry=1 -MinimumPortsToPass=2", kFailed, 0x80080003,
                      {.Must = {"Failed CheckGetPCIDeviceBAR() at (S00:B01:D00:F00) (Device Error)\r\n"},
                       .MaxMs = 2001})}};
  Restore.Calls[0].Counts = {{"Firewire Host Adapter 1 Not Configured Correctly : (S00:B01:D00:F00)\r\n", 2}};
  Restore.BarMayStayProbed = true;
  RunScenario(Restore);
}

// A root bridge whose memory window carries a translation offset: the BARs hold bus
// addresses inside [minimum, maximum], and the processor reaches them at those addresses
// plus the offset.
TEST(Strict, AWindowWithATranslationOffset) {
  auto Translated = [](const std::string &Functions) {
    return R"({"rootBridges": [{"descriptors": [{"bus": [0, 1]}, )"
           R"({"memory": ["0x40000000", "0x4FFFFFFF"], "translation": "0x80000000"}], "functions": [)" +
           Functions + "]}]}";
  };
  const Row Rows[] = {
      {"an adapter behind a bridge, its BAR assigned",
       Translated(Plain(0) + "," + Bridge(30, 1, Ohci(0, R"("devices": [{"port": 0}])"))),
       {Expect(u"-test=DetectAll", kPassed, 0, {.Must = {"   Port 0: CONNECTED\r\n"}, .MaxMs = 2 * kAccess}),
        Expect(u"-test=DetectDeviceTest", kPassed, 0,
               {.Must = {"Firewire Detect Device Test - PASSED"}, .MaxMs = 2 * kStart + kAccess})}},
      // The window's host address in the BAR is no bus address of the window.
      {"a BAR that holds the host address",
       Translated(Plain(0) + "," +
                  Ohci(1, "", R"("bars": [{"type": "mem32", "size": "0x800", "address": "0xC0000000"}])")),
       {Expect(u"-test=HostAdapterTest", kFailed, 0x80080003,
               {.Must = {"Firewire Host Adapter 1 Not Configured Correctly : " + kLocation + "\r\n"},
                .LogMust = {"BAR 0 (0xC0000000) lies outside the memory windows of its root bridge.\r\n"}})}},
  };
  for (const Row &R : Rows) RunScenario(R);
}

// Two root bridges described without windows get windows of their own: each adapter
// answers with its own PHY.
TEST(Strict, TwoRootBridgesWithoutWindows) {
  const std::string Two = R"({"rootBridges": [{"segment": 0, "functions": [)" + Ohci(1, R"("phy": {"ports": 2})") +
                          R"(]}, {"segment": 1, "functions": [)" + Ohci(1, R"("phy": {"ports": 3})") + "]}]}";
  Call First = Expect(u"-test=DetectAll -Index=0", kPassed, 0,
                      {.Must = {"   Port 1: NOT CONNECTED\r\n"}, .MaxMs = kAccess});
  First.MustNot = {"   Port 2:"};
  Call Second = Expect(u"-test=DetectAll -Index=1", kPassed, 0,
                       {.Must = {"   Port 2: NOT CONNECTED\r\n"}, .MaxMs = kAccess});
  const Row R{"two bridges", Two,
              {First, Second,
               Expect(u"-test=PortCountTest -MinimumPortsToPass=5", kPassed, 0, {.MaxMs = 2 * kAccess}),
               Expect(u"-test=PortCountTest -MinimumPortsToPass=6", kFailed, 0x80080501,
                      {.Must = {"Ports-Present (5) Less Than Expected (6).\r\n"}, .MaxMs = 2 * kAccess})}};
  RunScenario(R);

  // Windows given explicitly that overlap are refused.
  host::HarnessOptions O;
  host::Harness H(O);
  std::string Error;
  const std::string Window = R"({"memory": ["0x80000000", "0x8FFFFFFF"]})";
  auto M = host::DescribedMachine::FromJson(R"({"rootBridges": [{"segment": 0, "descriptors": [{"bus": [0, 0]}, )" +
                                                Window + R"(]}, {"segment": 1, "descriptors": [{"bus": [0, 0]}, )" +
                                                Window + "]}]}",
                                            H.Fw(), &Error);
  EXPECT_EQ(M, nullptr);
  EXPECT_NE(Error.find("PCI root bridges 0 and 1: memory windows [0x80000000, 0x8fffffff] and "
                       "[0x80000000, 0x8fffffff] overlap"),
            std::string::npos)
      << Error;
}

}  // namespace
}  // namespace scenario
