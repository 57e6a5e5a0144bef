// The routines of the string library that rest on firmware services: memory through
// the boot services, the option scanner's pool copy, the variable lookup, the keys and
// lower-casing through Unicode Collation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirmwareFixture.h"
#include "efiutil/EfiUtilityLib.h"
#include "efiutil/Keys.h"
#include "efiutil/Memory.h"
#include "efiutil/OptionScan.h"
#include "efiutil/Variables.h"

namespace {

class StringsFirmware : public FirmwareFixture {};

TEST_F(StringsFirmware, MemFillAndMemCopy) {
  UINT8 block[16];
  for (UINT8 &b : block) b = 0x11;
  MemFill(block + 2, 4, 0xA5);
  EXPECT_EQ(std::vector<UINT8>(block, block + 8), (std::vector<UINT8>{0x11, 0x11, 0xA5, 0xA5, 0xA5, 0xA5, 0x11, 0x11}));
  const UINT8 source[] = {1, 2, 3, 4, 5};
  MemCopy(block + 8, source, sizeof source);
  EXPECT_EQ(std::vector<UINT8>(block + 7, block + 14), (std::vector<UINT8>{0x11, 1, 2, 3, 4, 5, 0x11}));
  // Overlapping copies are the boot service's to get right (CopyMem handles overlap).
  MemCopy(block + 9, block + 8, 5);
  EXPECT_EQ(std::vector<UINT8>(block + 8, block + 14), (std::vector<UINT8>{1, 1, 2, 3, 4, 5}));
}

TEST_F(StringsFirmware, OptionScanWorksOnAPoolCopy) {
  const CHAR16 *line = u"-Test=ListDevices -DBG";
  OPTION_SCAN scan;
  ASSERT_EQ(BeginOptionScan(line, &scan), EFI_SUCCESS);
  ASSERT_NE(scan.Copy, nullptr);
  EXPECT_NE(scan.Copy, line);
  EXPECT_EQ(scan.Cursor, scan.Copy);
  EXPECT_EQ(std::u16string(scan.Copy), line);
  EXPECT_EQ(Firmware().LivePoolBlocks(), 1u);
  CHAR16 *name, *value;
  ASSERT_EQ(GetNextOption(&scan, &name, &value), 1u);
  EXPECT_EQ(std::u16string(name), u"test");
  EXPECT_EQ(std::u16string(value), u"ListDevices");
  ASSERT_EQ(GetNextOption(&scan, &name, &value), 1u);
  EXPECT_EQ(std::u16string(name), u"dbg");
  EXPECT_EQ(GetNextOption(&scan, &name, &value), 0u);
  EXPECT_EQ(std::u16string(line), u"-Test=ListDevices -DBG");  // the caller's text is untouched
  EndOptionScan(&scan);
  EXPECT_EQ(scan.Copy, nullptr);
  EXPECT_EQ(scan.Cursor, nullptr);
  EXPECT_EQ(Firmware().LivePoolBlocks(), 0u);
  EndOptionScan(&scan);  // a second end does nothing

  Firmware().FailAllocationsFrom(1);
  EXPECT_EQ(BeginOptionScan(line, &scan), EFI_OUT_OF_RESOURCES);
  Firmware().FailAllocationsFrom(0);
  EXPECT_EQ(scan.Copy, nullptr);
  EXPECT_EQ(GetNextOption(&scan, &name, &value), 0u);
}

class VariableLookup : public FirmwareFixture {
 protected:
  static constexpr EFI_GUID kVendorA = {0xA, 0, 0, {0}};
  static constexpr EFI_GUID kVendorB = {0xB, 0, 0, {0}};
  void SetUp() override {
    FirmwareFixture::SetUp();
    Firmware().Vars().PutText(u"Other", kVendorA, u"x");
    Firmware().Vars().PutText(u"DIAG_DEBUG", kVendorB, u"all");
    Firmware().Vars().PutText(u"DIAG_DEBUG", kVendorA, u"log");  // a later vendor's variable of that name
  }
};

TEST_F(VariableLookup, FindsTheFirstVariableOfThatName) {
  BOOLEAN found = FALSE;
  CHAR16 data[32] = {};
  UINTN size = 64;
  EXPECT_EQ(GetVariableByName(u"DIAG_DEBUG", &found, &size, data), EFI_SUCCESS);
  EXPECT_TRUE(found);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(data), u"all");

  // Existence only.
  found = FALSE;
  EXPECT_EQ(GetVariableByName(u"Other", &found, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(found);

  // A buffer too small: the variable is found, GetVariable's status and size come back.
  size = 2;
  EXPECT_EQ(GetVariableByName(u"DIAG_DEBUG", &found, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(found);
  EXPECT_EQ(size, 8u);
}

TEST_F(VariableLookup, MissingNamesAndFailures) {
  BOOLEAN found = TRUE;
  UINTN size = 64;
  CHAR16 data[32];
  EXPECT_EQ(GetVariableByName(u"diag_debug", &found, &size, data), EFI_NOT_FOUND);  // case-sensitive
  EXPECT_FALSE(found);
  found = TRUE;
  EXPECT_EQ(GetVariableByName(u"DIAG", &found, &size, data), EFI_NOT_FOUND);
  EXPECT_FALSE(found);
  Firmware().Vars().SetGetNextFailure(EFI_DEVICE_ERROR);
  found = TRUE;
  EXPECT_EQ(GetVariableByName(u"DIAG_DEBUG", &found, &size, data), EFI_DEVICE_ERROR);
  EXPECT_FALSE(found);
  Firmware().Vars().SetGetNextFailure(EFI_SUCCESS);
  Firmware().Vars().SetGetFailure(EFI_DEVICE_ERROR);
  EXPECT_EQ(GetVariableByName(u"DIAG_DEBUG", &found, &size, data), EFI_DEVICE_ERROR);
  EXPECT_TRUE(found);
}

TEST_F(VariableLookup, NamesLongerThanTheBufferEndTheSearch) {
  Firmware().Vars().PutText(std::u16string(600, u'n'), kVendorA, u"v");
  Firmware().Vars().PutText(u"Late", kVendorA, u"v");
  BOOLEAN found = TRUE;
  EXPECT_EQ(GetVariableByName(u"Late", &found, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_FALSE(found);
}

class Keys : public FirmwareFixture {};

TEST_F(Keys, ReadAndInterrupt) {
  EFI_INPUT_KEY key;
  EXPECT_EQ(ReadKeyNoWait(&key), EFI_NOT_READY);
  UINT16 scan = 0;
  EXPECT_FALSE(CheckUserInterrupt(&scan));

  Firmware().ConIn().PushKey(SCAN_NULL, u'a');
  EXPECT_FALSE(CheckUserInterrupt(&scan));
  EXPECT_EQ(Firmware().ConIn().Pending(), 0u);  // the letter is gone
  Firmware().ConIn().PushKey(SCAN_ESC, 0);
  EXPECT_TRUE(CheckUserInterrupt(&scan));
  EXPECT_EQ(scan, SCAN_ESC);
  Firmware().ConIn().PushKey(SCAN_F8, 0);
  EXPECT_TRUE(CheckUserInterrupt(&scan));
  EXPECT_EQ(scan, SCAN_F8);
  Firmware().ConIn().PushKey(0x11, 0);  // F7
  EXPECT_FALSE(CheckUserInterrupt(&scan));

  Firmware().ConIn().PushKey(SCAN_NULL, u'z');
  ASSERT_EQ(ReadKeyNoWait(&key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'z');
}

TEST_F(Keys, WaitForKeyAndEnter) {
  EFI_INPUT_KEY key;
  EXPECT_FALSE(WaitForKey(nullptr));
  Firmware().ConIn().PushKey(SCAN_NULL, u'q');
  EXPECT_TRUE(WaitForKey(&key));
  EXPECT_EQ(key.UnicodeChar, u'q');
  Firmware().ConIn().PushError(EFI_DEVICE_ERROR);
  EXPECT_FALSE(WaitForKey(&key));

  Firmware().ConIn().PushText(u"ab");
  Firmware().ConIn().PushEnter();
  Firmware().ConIn().PushKey(SCAN_NULL, u'c');
  EXPECT_TRUE(WaitForEnter());
  EXPECT_EQ(Firmware().ConIn().Pending(), 1u);  // stops right after the carriage return
  Firmware().ConIn().PushError(EFI_DEVICE_ERROR);
  EXPECT_FALSE(WaitForEnter());
}

}  // namespace
