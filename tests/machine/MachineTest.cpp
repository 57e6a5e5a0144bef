// Machine descriptions: the built-in machines, the operator's prompt actions, and the
// refusal of descriptions that do not say what they mean.
#include <gtest/gtest.h>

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

TEST(Machine, DescriptionsThatCannotBeBuiltAreRefusedWithAReason) {
  struct Case {
    const char *Json;
    const char *Reason;
  };
  const Case Cases[] = {
      {"{", "parse"},
      {R"({"rootBridge": []})", "unknown key \"rootBridge\""},
      {R"({"rootBridges": [{"functions": [{"device": "x"}]}]})", "not a number"},
      {R"({"rootBridges": [{"functions": [{"bars": [{"type": "mem16"}]}]}]})", "bar type"},
      {R"({"rootBridges": [{"functions": [{"ohci": {"phy": {"ports": 17}}}]}]})", "at most 16"},
      {R"({"rootBridges": [{"functions": [{"ohci": {"phy": {"ports": 1}, "devices": [{}, {}]}}]}]})",
       "no free port"},
      {R"({"operator": {"onPrompt": [{"prompt": 1, "answer": "maybe"}]}})", "answer"},
      {R"({"faults": {"firmware": [{"service": "Teleport"}]}})", "unknown service"},
      {R"({"rootBridges": [{"functions": [{"device": 1, "device": 2}]}]})", "\"device\" given twice"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Json);
    Built B = Load(C.Json, true);
    EXPECT_EQ(B.M, nullptr);
    EXPECT_NE(B.Error.find(C.Reason), std::string::npos) << B.Error;
  }
  Built Missing = Load("no-such-machine");
  EXPECT_EQ(Missing.M, nullptr);
  EXPECT_NE(Missing.Error.find("no-such-machine"), std::string::npos);
}

TEST(Machine, StatusNames) {
  EXPECT_EQ(host::StatusFromName("EFI_DEVICE_ERROR"), std::optional<EFI_STATUS>(EFI_DEVICE_ERROR));
  EXPECT_EQ(host::StatusFromName("Not Found"), std::optional<EFI_STATUS>(EFI_NOT_FOUND));
  EXPECT_EQ(host::StatusFromName("0x80000012"), std::optional<EFI_STATUS>(EFI_TIMEOUT));
  EXPECT_FALSE(host::StatusFromName("Sunny").has_value());
}

}  // namespace
