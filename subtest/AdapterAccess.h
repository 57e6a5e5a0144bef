// Helpers the port and detection tests share: failure lines that name an adapter,
// and the PHY reads of Total_ports and of a port's Connected bit.
#pragma once

#include "ohci/Ohci.h"
#include "subtest/SubTests.h"

// Prints Format (which takes the adapter's number and location) with DiagPrintError,
// sets Code in the configuration and returns EFI_DEVICE_ERROR.
EFI_STATUS FailAdapter(FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Code,
                       const CHAR8 *Format);
// As FailAdapter, for a Format whose first conversion is Value.
EFI_STATUS FailAdapterWithValue(FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Code,
                                const CHAR8 *Format, UINT32 Value);

// Reads Total_ports (PHY register 2, bits 4:0) and checks it against 16.
EFI_STATUS ReadTotalPorts(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                          const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 *TotalPorts);
// Selects port Port on the status page (PHY register 7) and reads its Connected bit (register 8).
EFI_STATUS ReadPortConnected(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                             const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Port, BOOLEAN *Connected);

// How a walk opens each adapter.
enum ADAPTER_OPEN {
  ADAPTER_OPEN_REGISTERS,  // OpenOhciRegisterAccess: every register reachable, link off
  ADAPTER_OPEN_STARTED,    // OpenAndStart1394HostController: link on, bus reset done
};

// When a walk that reached its end counts as complete.
enum ADAPTER_WALK_END {
  ADAPTER_WALK_END_CLEAN,  // only when no adapter was missing or unselected (ErrorCode still 0)
  ADAPTER_WALK_END_ANY,    // always; the walk's ErrorCode stays for the caller
};

// Work done on one open adapter; a failure status ends the walk.
typedef EFI_STATUS (*ADAPTER_VISIT)(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                                    const FIREWIRE_HOST_ADAPTER *Cursor, VOID *Context);

// Walks the selected adapters from the start: opens each one (OpenFailure, a line that takes
// the adapter's number and location, and FIREWIRE_ERROR_START when that fails), visits it and
// closes it again ("Failed Stopping ..." and FIREWIRE_ERROR_STOP when that fails) before the
// next. A failed visit closes the adapter without a line of its own, so no controller is left
// running with its buffers, and returns the visit's status. EFI_SUCCESS when the walk is
// complete (see End); otherwise the walk's failure status.
EFI_STATUS VisitSelectedAdapters(FIREWIRE_TEST_CONFIG *Config, ADAPTER_OPEN Open, const CHAR8 *OpenFailure,
                                 ADAPTER_WALK_END End, ADAPTER_VISIT Visit, VOID *Context);

