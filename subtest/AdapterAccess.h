// Helpers the port and detection tests share: failure lines that name an adapter,
// and the PHY reads of Total_ports and of a port's Connected bit.
#pragma once

#include "ohci/Ohci.h"
#include "subtest/SubTests.h"

// Prints Format (which takes the adapter's number and location) with DiagPrintError,
// sets Code in the configuration and returns EFI_DEVICE_ERROR.
EFI_STATUS FailAdapter(FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Code,
                       const CHAR16 *Format);
// As FailAdapter, for a Format whose first conversion is Value.
EFI_STATUS FailAdapterWithValue(FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Code,
                                const CHAR16 *Format, UINT32 Value);

// Reads Total_ports (PHY register 2, bits 4:0) and checks it against 16.
EFI_STATUS ReadTotalPorts(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                          const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 *TotalPorts);
// Selects port Port on the status page (PHY register 7) and reads its Connected bit (register 8).
EFI_STATUS ReadPortConnected(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                             const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Port, BOOLEAN *Connected);
// Closes the controller; a failure prints the stopping line and sets FIREWIRE_ERROR_STOP.
EFI_STATUS CloseAdapter(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor);
// Closes a controller after an earlier failure, keeping that failure's line and code.
VOID CloseAdapterAfterFailure(OHCI_HOST_CONTROLLER *Hc);

