#include "subtest/AdapterAccess.h"

#include "diaglib/DiagOutput.h"

EFI_STATUS FailAdapter(FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Code,
                       const CHAR8 *Format) {
  DiagPrintError(Format, Cursor->Number, Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function);
  Config->ErrorCode = Code;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS FailAdapterWithValue(FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Code,
                                const CHAR8 *Format, UINT32 Value) {
  DiagPrintError(Format, Value, Cursor->Number, Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function);
  Config->ErrorCode = Code;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS ReadTotalPorts(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                          const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 *TotalPorts) {
  UINT8 Value = 0;
  if (EFI_ERROR(HcPhyRegRead(Hc, PHY_REG_TOTAL_PORTS, &Value))) {
    return FailAdapter(Config, Cursor, FIREWIRE_ERROR_READ_TOTAL_PORTS,
                       "Failed Reading Physical Register (Total_ports) at Firewire Host Adapter %d "
                       "(S%02x:B%02x:D%02x:F%02x)\r\n");
  }
  UINT32 Total = Value & PHY_Total_portsMask;
  if (Total > PHY_MAX_PORTS) {
    return FailAdapterWithValue(Config, Cursor, FIREWIRE_ERROR_INVALID_TOTAL_PORTS,
                                "Invalid 'Total_ports' (%d) Value at Firewire Host Adapter %d "
                                "(S%02x:B%02x:D%02x:F%02x)\r\n",
                                Total);
  }
  *TotalPorts = Total;
  return EFI_SUCCESS;
}

EFI_STATUS ReadPortConnected(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                             const FIREWIRE_HOST_ADAPTER *Cursor, UINT32 Port, BOOLEAN *Connected) {
  // The port status page, port Port.
  const UINT8 Select = (UINT8)((PHY_PAGE_PORT_STATUS << PHY_Page_selectShift) | Port);
  if (EFI_ERROR(HcPhyRegWrite(Hc, PHY_REG_PAGE_PORT_SELECT, Select))) {
    return FailAdapter(Config, Cursor, FIREWIRE_ERROR_SELECT_PORT,
                       "Failed Writing Physical Register (Page_select && Port_select) at Firewire Host Adapter %d "
                       "(S%02x:B%02x:D%02x:F%02x)\r\n");
  }
  UINT8 Status = 0;
  if (EFI_ERROR(HcPhyRegRead(Hc, PHY_REG_PORT_STATUS, &Status))) {
    return FailAdapterWithValue(Config, Cursor, FIREWIRE_ERROR_READ_PORT_STATUS,
                                "Failed Reading Connected Bit of Port %d at Firewire Host Adapter %d "
                                "(S%02x:B%02x:D%02x:F%02x)\r\n",
                                Port);
  }
  *Connected = (Status & PHY_Connected) != 0;
  return EFI_SUCCESS;
}

EFI_STATUS VisitSelectedAdapters(FIREWIRE_TEST_CONFIG *Config, ADAPTER_OPEN Open, const CHAR8 *OpenFailure,
                                 ADAPTER_WALK_END End, ADAPTER_VISIT Visit, VOID *Context) {
  FIREWIRE_HOST_ADAPTER Cursor;
  BeginHostAdapterWalk(&Cursor);
  for (;;) {
    EFI_STATUS Status = FindNextHostAdapter(&Cursor, Config);
    if (Status == EFI_NOT_FOUND && (End == ADAPTER_WALK_END_ANY || Config->ErrorCode == 0)) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    OHCI_HOST_CONTROLLER *Hc = nullptr;
    Status = Open == ADAPTER_OPEN_STARTED
                 ? OpenAndStart1394HostController(Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function, &Hc)
                 : OpenOhciRegisterAccess(Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function, &Hc);
    if (EFI_ERROR(Status)) {
      return FailAdapter(Config, &Cursor, FIREWIRE_ERROR_START, OpenFailure);
    }
    Status = Visit(Hc, Config, &Cursor, Context);
    if (EFI_ERROR(Status)) {
      // The failure already has its line and code; the controller must not stay running
      // with its buffers allocated, so it is stopped here without a line of its own.
      Close1394HostController(Hc);
      return Status;
    }
    if (EFI_ERROR(Close1394HostController(Hc))) {
      return FailAdapter(Config, &Cursor, FIREWIRE_ERROR_STOP,
                         "Failed Stopping Firewire Host Adapter %d (S%02x:B%02x:D%02x:F%02x)\r\n");
    }
  }
}

namespace {

// Adds the adapter's connected ports to the UINT32 at Context.
EFI_STATUS AddConnectedPorts(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config,
                             const FIREWIRE_HOST_ADAPTER *Cursor, VOID *Context) {
  UINT32 TotalPorts = 0;
  EFI_STATUS Status = ReadTotalPorts(Hc, Config, Cursor, &TotalPorts);
  for (UINT32 Port = 0; !EFI_ERROR(Status) && Port < TotalPorts; ++Port) {
    BOOLEAN Connected = FALSE;
    Status = ReadPortConnected(Hc, Config, Cursor, Port, &Connected);
    if (!EFI_ERROR(Status) && Connected) {
      (*(UINT32 *)Context)++;
    }
  }
  return Status;
}

}  // namespace

EFI_STATUS CountConnectedPorts(FIREWIRE_TEST_CONFIG *Config, UINT32 *Count) {
  *Count = 0;
  Config->ErrorCode = 0;
  UINT32 Sum = 0;
  EFI_STATUS Status = VisitSelectedAdapters(Config, ADAPTER_OPEN_REGISTERS,
                                            "Failed Enabling Access To The Whole OHCI Space at Firewire Host "
                                            "Adapter %d (S%02x:B%02x:D%02x:F%02x)\r\n",
                                            ADAPTER_WALK_END_ANY, AddConnectedPorts, &Sum);
  if (!EFI_ERROR(Status)) {
    *Count = Sum;
  }
  return Status;
}
