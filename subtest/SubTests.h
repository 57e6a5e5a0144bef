// Host adapter discovery and the six tests. Each sub-test takes the run's configuration,
// writes its outcome into ErrorCode and returns an EFI_STATUS.
#pragma once

#include "subtest/TestConfig.h"

// The cursor of one walk over the host adapters.
struct FIREWIRE_HOST_ADAPTER {
  UINT32 Segment;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT32 Number;         // 1-based number of the current adapter in this walk
  UINT32 SelectedCount;  // adapters selected and checked in this walk
};

// Starts a walk: location before the first PCI function, both counts 0.
VOID BeginHostAdapterWalk(FIREWIRE_HOST_ADAPTER *Cursor);
EFI_STATUS FindNextHostAdapter(FIREWIRE_HOST_ADAPTER *Cursor, FIREWIRE_TEST_CONFIG *Config);
CHAR16 *GetHostAdapterDevicePathText(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function);

EFI_STATUS ListHostAdapters(FIREWIRE_TEST_CONFIG *Config);
EFI_STATUS RunHostAdapterTest(FIREWIRE_TEST_CONFIG *Config);
EFI_STATUS RunDetectDeviceTest(FIREWIRE_TEST_CONFIG *Config);
EFI_STATUS RunDetectAllTest(FIREWIRE_TEST_CONFIG *Config);
EFI_STATUS RunPortCountPass(FIREWIRE_TEST_CONFIG *Config);
EFI_STATUS RunInteractivePortTest(FIREWIRE_TEST_CONFIG *Config);

// The pause between two tries of a test (DelayBeforeRetry): Seconds stalls of one second.
VOID WaitSeconds(UINT32 Seconds);

// The number of ports with the Connected bit set, summed over all selected adapters.
EFI_STATUS CountConnectedPorts(FIREWIRE_TEST_CONFIG *Config, UINT32 *Count);
