// Configuration space access: addressing, limits, alignment and the 64-bit forms.
#include "tests/pci/PciFixture.h"

namespace {

using host::AcpiDescriptor;

class ConfigAccessTest : public PciLayerTest {
 protected:
  void SetUp() override {
    PciLayerTest::SetUp();
    auto &Root = Fabric.AddRootBridge({.Segment = 1, .Descriptors = {AcpiDescriptor::Bus(0, 0x0F)}});
    host::PciFunctionSpec Desc = Function(0x1180, 0xE832, kOhciClass);
    Desc.ConfigBytes = {{0x100, {0x01, 0x00, 0x01, 0x15, 0x11, 0x22, 0x33, 0x44}},
                        {0xFF8, {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}}};
    Target = &Root.RootBus().AddFunction(2, 3, Desc);
    Boot();
  }
  host::PciFunction *Target = nullptr;
};

TEST_F(ConfigAccessTest, OffsetsTravelInExtendedRegister) {
  UINT16 Vendor = 0;
  ASSERT_EQ(PciConfigRead16(1, 0, 2, 3, 0, &Vendor), EFI_SUCCESS);
  EXPECT_EQ(Vendor, 0x1180);
  ASSERT_EQ(Fabric.Log().size(), 1u);
  EXPECT_EQ(Fabric.Log()[0].Address, 0x00020300ull);  // offset 0: Register and ExtendedRegister both 0

  UINT8 ProgIf = 0;
  ASSERT_EQ(PciConfigRead8(1, 0, 2, 3, PCI_PROG_IF_OFFSET, &ProgIf), EFI_SUCCESS);
  EXPECT_EQ(ProgIf, 0x10);
  EXPECT_EQ(Fabric.Log()[1].Address, 0x0000000900020300ull);  // Register 0, ExtendedRegister 9

  UINT32 Extended = 0;
  ASSERT_EQ(PciConfigRead32(1, 0, 2, 3, 0x100, &Extended), EFI_SUCCESS);
  EXPECT_EQ(Extended, 0x15010001u);
  UINT64 Wide = 0;
  ASSERT_EQ(PciConfigRead64(1, 0, 2, 3, 0xFF8, &Wide), EFI_SUCCESS);
  EXPECT_EQ(Wide, 0xB3B2B1B0A3A2A1A0ull);
  ASSERT_EQ(Fabric.Log().size(), 5u);
  EXPECT_EQ(Fabric.Log()[3].Offset, 0xFF8u);  // low dword first
  EXPECT_EQ(Fabric.Log()[4].Offset, 0xFFCu);
}

struct LimitCase {
  const char *Name;
  int Form;  // 0 Read8, 1 Read16, 2 Write16, 3 Read32, 4 Write32, 5 Read64, 6 Write64
  UINT32 Segment, Bus, Device, Function, Offset;
  bool NullValue;
  EFI_STATUS Expected;
  size_t Accesses;
};

EFI_STATUS Access(const LimitCase &C, UINT64 *Value) {
  void *V = C.NullValue ? nullptr : Value;
  switch (C.Form) {
    case 0: return PciConfigRead8(C.Segment, C.Bus, C.Device, C.Function, C.Offset, (UINT8 *)V);
    case 1: return PciConfigRead16(C.Segment, C.Bus, C.Device, C.Function, C.Offset, (UINT16 *)V);
    case 2: return PciConfigWrite16(C.Segment, C.Bus, C.Device, C.Function, C.Offset, (UINT16 *)V);
    case 3: return PciConfigRead32(C.Segment, C.Bus, C.Device, C.Function, C.Offset, (UINT32 *)V);
    case 4: return PciConfigWrite32(C.Segment, C.Bus, C.Device, C.Function, C.Offset, (UINT32 *)V);
    case 5: return PciConfigRead64(C.Segment, C.Bus, C.Device, C.Function, C.Offset, (UINT64 *)V);
    default: return PciConfigWrite64(C.Segment, C.Bus, C.Device, C.Function, C.Offset, (UINT64 *)V);
  }
}

TEST_F(ConfigAccessTest, LimitsAndAlignmentAreCheckedBeforeTheBridgeIsTouched) {
  const LimitCase Cases[] = {
      {"read16 odd offset", 1, 1, 0, 2, 3, 0x3, false, EFI_INVALID_PARAMETER, 0},
      {"write16 odd offset", 2, 1, 0, 2, 3, 0x5, false, EFI_INVALID_PARAMETER, 0},
      {"read32 at 2", 3, 1, 0, 2, 3, 0x2, false, EFI_INVALID_PARAMETER, 0},
      {"write32 at 6", 4, 1, 0, 2, 3, 0x6, false, EFI_INVALID_PARAMETER, 0},
      {"read64 at 4 is fine", 5, 1, 0, 2, 3, 0x4, false, EFI_SUCCESS, 2},
      {"read64 at 0xFFC: second half refused", 5, 1, 0, 2, 3, 0xFFC, false, EFI_INVALID_PARAMETER, 1},
      {"write64 at 0xFFC: second half refused", 6, 1, 0, 2, 3, 0xFFC, false, EFI_INVALID_PARAMETER, 1},
      {"read8 at any offset", 0, 1, 0, 2, 3, 0xFFF, false, EFI_SUCCESS, 1},
      {"offset 0x1000", 0, 1, 0, 2, 3, 0x1000, false, EFI_INVALID_PARAMETER, 0},
      {"bus 256", 0, 1, 256, 2, 3, 0, false, EFI_INVALID_PARAMETER, 0},
      {"device 32", 0, 1, 0, 32, 3, 0, false, EFI_INVALID_PARAMETER, 0},
      {"function 8", 0, 1, 0, 2, 8, 0, false, EFI_INVALID_PARAMETER, 0},
      {"NULL value", 3, 1, 0, 2, 3, 0, true, EFI_INVALID_PARAMETER, 0},
      {"NULL value, 64 bits", 5, 1, 0, 2, 3, 0, true, EFI_INVALID_PARAMETER, 0},
      {"segment above the highest, NULL value", 3, 2, 0, 2, 3, 0, true, EFI_NOT_FOUND, 0},
      {"segment 0 has no bridge", 3, 0, 0, 2, 3, 0, false, EFI_NOT_FOUND, 0},
      {"bus no bridge decodes", 3, 1, 0x10, 2, 3, 0, false, EFI_NOT_FOUND, 0},
  };
  for (const LimitCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fabric.ClearLog();
    UINT64 Value = 0x0123456789ABCDEFull;
    const UINT64 Written = Value;
    EXPECT_EQ(Access(C, &Value), C.Expected);
    EXPECT_EQ(Fabric.Log().size(), C.Accesses);
    if (C.Form == 5 && C.Expected != EFI_SUCCESS) {
      EXPECT_EQ(Value, Written);  // left unchanged
    }
  }
  // The 64-bit write at 0xFFC went out for its low half only (to read-only bytes).
  EXPECT_EQ(Target->Peek(0xFFC, 4), 0xB3B2B1B0u);
}

TEST_F(ConfigAccessTest, BridgeStatusesPassThroughAndStopThe64BitForms) {
  UINT32 Dword = 0;
  Fabric.FailNthAccess(1, EFI_TIMEOUT);
  EXPECT_EQ(PciConfigRead32(1, 0, 2, 3, 0, &Dword), EFI_TIMEOUT);

  UINT64 Value = 0x1111;
  Fabric.FailNthAccess(2, EFI_DEVICE_ERROR);  // the high dword
  EXPECT_EQ(PciConfigRead64(1, 0, 2, 3, 0x100, &Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(Value, 0x1111u);

  Fabric.ClearFaults();
  Fabric.ClearLog();
  Fabric.FailNthAccess(1, EFI_DEVICE_ERROR);  // the low dword
  UINT64 Write = 0x0000000600000006ull;
  EXPECT_EQ(PciConfigWrite64(1, 0, 2, 3, PCI_COMMAND_OFFSET, &Write), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fabric.Log().size(), 1u);  // the high dword was not tried

  Fabric.ClearFaults();
  UINT16 Command = EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER;
  ASSERT_EQ(PciConfigWrite16(1, 0, 2, 3, PCI_COMMAND_OFFSET, &Command), EFI_SUCCESS);
  EXPECT_EQ(Target->Command(), Command);
  EXPECT_TRUE(Fabric.UnexpectedWrites().empty()) << Fabric.UnexpectedWrites()[0];
}

TEST_F(ConfigAccessTest, AnEmptyTableFindsNothing) {
  ReleaseEfiPciSupportLib();
  UINT8 Byte = 0;
  EXPECT_EQ(PciConfigRead8(0, 0, 0, 0, 0, &Byte), EFI_NOT_FOUND);
  EXPECT_EQ(PciConfigRead8(1, 0, 2, 3, 0, &Byte), EFI_NOT_FOUND);
  EXPECT_TRUE(Fabric.Log().empty());
}

}  // namespace
