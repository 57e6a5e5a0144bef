// One emulated firmware per test, recorded by the driver library as the module's start-up
// would; whatever the library code does wrong (bad frees, stray calls) fails the test.
#pragma once

#include <gtest/gtest.h>

#include "efiutil/EfiDriverLib.h"
#include "efiutil/EfiUtilityLib.h"
#include "platform/host/Firmware.h"

class FirmwareFixture : public ::testing::Test {
 protected:
  // Test-side view of the firmware with the few helpers these tests need.
  class View {
   public:
    explicit View(host::Firmware &Fw) : Fw_(Fw) {}
    size_t LivePoolBlocks() const { return Fw_.Pool().LiveBlocks(); }
    // The Nth allocation from now and every later one fail; 0 ends the failures.
    void FailAllocationsFrom(uint64_t N) { Fw_.Pool().FailNthAllocation(N, true); }
    host::Variables &Vars() { return Fw_.Variables(); }
    host::TextInput &ConIn() { return Fw_.ConIn(); }
    host::Firmware &Fw() { return Fw_; }

   private:
    host::Firmware &Fw_;
  };

  void SetUp() override {
    ASSERT_EQ(EfiInitializeDriverLib(&ImageHandle_, Fw_.SystemTable()), EFI_SUCCESS);
    gUnicodeCollation = nullptr;
  }
  void TearDown() override {
    EXPECT_TRUE(Fw_.Violations().Empty()) << Fw_.Violations().Joined();
    gUnicodeCollation = nullptr;
  }
  View &Firmware() { return View_; }

 private:
  int ImageHandle_ = 0;
  host::Firmware Fw_;
  View View_{Fw_};
};
