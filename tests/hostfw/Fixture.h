// A firmware per test; whatever the module-side code did wrong fails the test.
#pragma once

#include <gtest/gtest.h>

#include "platform/host/Firmware.h"

class FirmwareTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(Fw.Violations().Empty()) << Fw.Violations().Joined(); }
  // The violations so far (and forgets them, for tests that provoke some).
  std::vector<std::string> TakeViolations() {
    auto V = Fw.Violations().All();
    Fw.Violations().Clear();
    return V;
  }

  host::Firmware Fw;
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_RUNTIME_SERVICES *Rt = Fw.RuntimeServices();
};

inline constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
inline constexpr EFI_GUID kGuidC = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};
