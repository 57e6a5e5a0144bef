// The C interface that our QEMU device drives (tools/qemu-ohci/pallistor-ohci-model.h),
// with a host of this test's own: a clock it sets, guest memory it records, the device
// log it keeps. One machine per process, as in QEMU: the test builds it once.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/host/TempDir.h"
#include "tools/qemu-ohci/pallistor-ohci-model.h"
#include "uefi/Ohci.h"

namespace {

// Adapter 0 is a sound controller; adapter 1's soft reset never completes, so it keeps
// running after software reset it.
const char *kDescription = R"({
  "rootBridges": [{"functions": [
    {"device": 4, "vendorId": "0x11C1", "deviceId": "0x5811", "revisionId": 3,
     "ohci": {"phy": {"ports": 3}}},
    {"device": 5, "ohci": {"phy": {"ports": 2}, "faults": {"softResetNeverClears": true}}}
  ]}],
  "operator": {"onPrompt": [{"prompt": 2, "answer": "cancel", "actions": [{"attach": {"adapter": 1, "port": 1}}]}]}
})";

struct Host {
  uint64_t NowNs = 0;
  uint64_t TimerNs = UINT64_MAX;
  std::vector<std::string> Log;
  std::map<uint64_t, std::vector<uint8_t>> Writes;  // address -> bytes written there
  bool Refuse = false;                              // as QEMU does with Bus Master off
  std::map<uintptr_t, std::vector<int>> Irq;        // per controller: the levels its pin took
};
Host TheHost;

const PallistorModelHost kModelHost = {
    nullptr, [](void *) { return TheHost.NowNs; }, [](void *, uint64_t At) { TheHost.TimerNs = At; },
    [](void *, const char *Line) { TheHost.Log.push_back(Line); }};

int DmaRead(void *, uint64_t, void *Buffer, uint64_t Length) {
  std::memset(Buffer, 0, Length);
  return TheHost.Refuse ? -1 : 0;
}
int DmaWrite(void *, uint64_t Address, const void *Buffer, uint64_t Length) {
  if (TheHost.Refuse) return -1;
  const uint8_t *B = static_cast<const uint8_t *>(Buffer);
  TheHost.Writes[Address].assign(B, B + Length);
  return 0;
}
void SetIrq(void *Opaque, int Level) { TheHost.Irq[(uintptr_t)Opaque].push_back(Level); }
const PallistorDmaHost kDma = {nullptr, DmaRead, DmaWrite, SetIrq};
const PallistorDmaHost kDmaOfSecond = {(void *)1, DmaRead, DmaWrite, SetIrq};

// Lets virtual time pass as QEMU does: the timer fires when it falls due.
void Pass(uint64_t Microseconds) {
  const uint64_t Until = TheHost.NowNs + Microseconds * 1000;
  while (TheHost.TimerNs <= Until) {
    TheHost.NowNs = std::max(TheHost.NowNs, TheHost.TimerNs);
    TheHost.TimerNs = UINT64_MAX;
    pallistor_model_run();
  }
  TheHost.NowNs = Until;
}

size_t LogLines(const std::string &Text) {
  size_t N = 0;
  for (const std::string &L : TheHost.Log) N += L.find(Text) != std::string::npos;
  return N;
}

// Powers the link, gives it a Self-ID buffer at Buffer and enables it, as a start does.
void Start(PallistorOhci *Hc, uint32_t Buffer) {
  pallistor_ohci_write32(Hc, OHCI_HCControlSet, OHCI_HCControl_LPS);
  Pass(5000);
  pallistor_ohci_write32(Hc, OHCI_SelfIDBuffer, Buffer);
  pallistor_ohci_write32(Hc, OHCI_LinkControlSet, OHCI_LinkControl_rcvSelfID);
  pallistor_ohci_write32(Hc, OHCI_HCControlSet, OHCI_HCControl_linkEnable);
  Pass(1000);
}

TEST(QemuModel, ControllersRegistersTimeDmaAndOperator) {
  host::TempDir Dir("qemu-model-");
  const std::string Path = Dir.Write("machine.json", kDescription).string();
  char Error[256] = "";
  EXPECT_EQ(pallistor_model_abi(), (unsigned)PALLISTOR_MODEL_ABI);
  ASSERT_EQ(pallistor_model_open(&kModelHost, Path.c_str(), Error, sizeof Error), 0) << Error;
  EXPECT_EQ(pallistor_model_open(&kModelHost, Path.c_str(), Error, sizeof Error), 0) << "a second device";
  EXPECT_NE(pallistor_model_open(&kModelHost, (Path + ".other").c_str(), Error, sizeof Error), 0);
  ASSERT_EQ(pallistor_model_controllers(), 2u);

  // Each controller binds once, with its function's identity from the description.
  PallistorOhciIdentity Id{};
  PallistorOhci *Sound = pallistor_ohci_bind(0, &kDma, &Id);
  ASSERT_NE(Sound, nullptr);
  EXPECT_EQ(Id.vendor_id, 0x11C1);
  EXPECT_EQ(Id.device_id, 0x5811);
  EXPECT_EQ(Id.revision_id, 3);
  EXPECT_EQ(Id.class_code, 0x0C0010u);
  EXPECT_EQ(Id.bar0_size, 2048u);
  EXPECT_EQ(pallistor_ohci_bind(0, &kDma, &Id), nullptr);
  EXPECT_EQ(pallistor_ohci_bind(2, &kDma, &Id), nullptr);
  PallistorOhci *Stuck = pallistor_ohci_bind(1, &kDmaOfSecond, &Id);
  ASSERT_NE(Stuck, nullptr);
  EXPECT_EQ(Id.vendor_id, 0x104C) << "the default identity";
  EXPECT_EQ(pallistor_ohci_read32(Sound, OHCI_Version), 0x01010010u);

  // Link power takes its time on the host's clock, which the model follows.
  pallistor_ohci_write32(Sound, OHCI_HCControlSet, OHCI_HCControl_LPS);
  EXPECT_EQ(pallistor_ohci_read32(Sound, OHCI_HCControlSet) & OHCI_HCControl_LPS, 0u);
  Pass(5000);
  EXPECT_NE(pallistor_ohci_read32(Sound, OHCI_HCControlSet) & OHCI_HCControl_LPS, 0u);

  // A started controller stores the Self-IDs of the bus reset a cable change causes.
  Start(Sound, 0x10000);
  Start(Stuck, 0x20000);
  TheHost.Writes.clear();
  pallistor_model_operate(0, 0, 0, 1);
  pallistor_model_operate(0, 1, 0, 1);
  Pass(2000);
  ASSERT_EQ(TheHost.Writes.count(0x10000), 1u);
  EXPECT_EQ(TheHost.Writes[0x10000].size(), 20u) << "header and two nodes' packets with their inverses";
  EXPECT_EQ(TheHost.Writes.count(0x20000), 1u);
  EXPECT_EQ(LogLines("dma: adapter 0 DMA write of 20 bytes at 0x10000"), 1u);
  EXPECT_EQ(LogLines("violation"), 0u);

  // After a soft reset a sound controller stays away from memory; one whose reset never
  // completes keeps receiving Self-IDs, and each of its transfers is a violation.
  pallistor_ohci_write32(Sound, OHCI_HCControlSet, OHCI_HCControl_softReset);
  pallistor_ohci_write32(Stuck, OHCI_HCControlSet, OHCI_HCControl_softReset);
  Pass(100);
  pallistor_model_mark(7);
  EXPECT_EQ(TheHost.Log.back(), "mark 7: adapter 0 stopped adapter 1 running");
  TheHost.Writes.clear();
  pallistor_model_operate(1, 0, 0, 0);
  pallistor_model_operate(1, 1, 0, 0);
  Pass(2000);
  EXPECT_EQ(TheHost.Writes.count(0x10000), 0u);
  EXPECT_EQ(TheHost.Writes.count(0x20000), 1u);
  EXPECT_EQ(LogLines("violation: adapter 1 DMA write of 12 bytes at 0x20000 by OHCI Self-ID reception after the "
                     "controller's soft reset"),
            1u);
  EXPECT_EQ(LogLines("violation: adapter 0"), 0u);

  // A transfer the host refuses is a violation too.
  TheHost.Refuse = true;
  pallistor_model_operate(0, 1, -1, 1);
  Pass(2000);
  EXPECT_EQ(LogLines("operator: attach at adapter 1 port -1"), 1u);
  EXPECT_EQ(LogLines("refused by the host"), 1u);
  TheHost.Refuse = false;

  // Prompts: the operator's actions and the answer the description fixes for prompt 2
  // (a second device on adapter 1's bus: three nodes' Self-IDs).
  uint32_t Status = 0;
  EXPECT_EQ(pallistor_model_prompt(1010, &Status), 0);
  TheHost.Writes.clear();
  EXPECT_EQ(pallistor_model_prompt(1011, &Status), 1);
  EXPECT_EQ(Status, 0x80000015u) << "EFI_ABORTED in its 32-bit form";
  EXPECT_EQ(LogLines("prompt 2: message 1011"), 1u);
  Pass(2000);
  ASSERT_EQ(TheHost.Writes.count(0x20000), 1u);
  EXPECT_EQ(TheHost.Writes[0x20000].size(), 28u);

  // The interrupt pin follows IntEvent & IntMask while masterIntEnable is set: a bus
  // reset raises it, clearing the event or the master enable lowers it; the other
  // controller's pin stays where it was.
  EXPECT_EQ(TheHost.Irq[0], std::vector<int>{0}) << "the level given at bind";
  const std::vector<int> SecondBefore = TheHost.Irq[1];
  pallistor_ohci_write32(Sound, OHCI_IntMaskSet, OHCI_Int_busReset | OHCI_Int_masterIntEnable);
  pallistor_model_operate(0, 0, -1, 1);
  Pass(2000);
  EXPECT_EQ(TheHost.Irq[0], (std::vector<int>{0, 1}));
  pallistor_ohci_write32(Sound, OHCI_IntEventClear, OHCI_Int_busReset);
  EXPECT_EQ(TheHost.Irq[0], (std::vector<int>{0, 1, 0}));
  pallistor_ohci_write32(Sound, OHCI_IntEventSet, OHCI_Int_busReset);
  pallistor_ohci_write32(Sound, OHCI_IntMaskClear, OHCI_Int_masterIntEnable);
  EXPECT_EQ(TheHost.Irq[0], (std::vector<int>{0, 1, 0, 1, 0}));
  EXPECT_EQ(TheHost.Irq[1], SecondBefore);

  // A long run does not log every transfer: the first 64 after a soft reset, then one
  // line; the transfers go on, and the next start is logged again. (Adapter 0 has been
  // reset and left off since its first transfer.)
  const std::string Transfer = "dma: adapter 0 DMA", Quiet = "dma: adapter 0: later transfers are not logged";
  const size_t Before = LogLines(Transfer);
  Start(Sound, 0x10000);
  for (int Change = 0; Change < 40; ++Change) {
    pallistor_model_operate(0, 0, 2, 1);
    Pass(2000);
    pallistor_model_operate(1, 0, 2, 0);
    Pass(2000);
  }
  EXPECT_EQ(LogLines(Transfer), Before + 64);
  EXPECT_EQ(LogLines(Quiet), 1u);
  TheHost.Writes.clear();
  pallistor_model_operate(0, 0, 2, 1);
  Pass(2000);
  EXPECT_EQ(TheHost.Writes.count(0x10000), 1u);
  EXPECT_EQ(LogLines(Transfer), Before + 64);
  pallistor_ohci_write32(Sound, OHCI_HCControlSet, OHCI_HCControl_softReset);
  Pass(100);
  Start(Sound, 0x10000);
  pallistor_model_operate(1, 0, 2, 0);
  Pass(2000);
  EXPECT_EQ(LogLines(Transfer), Before + 65);
  EXPECT_EQ(LogLines(Quiet), 1u);
  EXPECT_EQ(LogLines("violation: adapter 0"), 0u);
}

}  // namespace
