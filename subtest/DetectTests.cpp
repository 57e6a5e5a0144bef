// HostAdapterTest, DetectDeviceTest and DetectAll.
#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "subtest/AdapterAccess.h"

namespace {

constexpr const CHAR16 *kMessageFile = u"pallistor.msg.xml";
constexpr UINT32 kPromptAttachDevice = 19;
constexpr UINT32 kPromptConnectMorePorts = 34;
constexpr UINT32 kPromptRemoveDevices = 40;

// Stall takes a 32-bit count of microseconds; longer waits go in steps of whole seconds.
constexpr UINT32 kMicrosecondsPerSecond = 1000000;

// Prompts and reports progress; neither result is looked at.
VOID PromptAndReport(UINT32 MessageNumber) {
  DiagPromptUser(MessageNumber, kMessageFile);
  DiagReportProgress(2, 0, nullptr);
}

// Asks for every device to be removed and checks that no port is connected any more.
EFI_STATUS RemovalCheck(FIREWIRE_TEST_CONFIG *Config) {
  for (UINT32 Attempt = 0;;) {
    PromptAndReport(kPromptRemoveDevices);
    UINT32 Connected = 0;
    EFI_STATUS Status = CountConnectedPorts(Config, &Connected);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Connected == 0) {
      return EFI_SUCCESS;
    }
    if (++Attempt > Config->Retries) {
      DiagPrintError("Device is not removed at end of Detect Device Test.\r\n");
      Config->ErrorCode = FIREWIRE_ERROR_DEVICE_NOT_REMOVED;
      return EFI_DEVICE_ERROR;
    }
  }
}

// Notes in the bool at Context whether the started adapter's bus has other nodes: the last
// Self-ID packet comes from the root, whose phy_ID is the node count minus 1, and all ones
// (no Self-ID data) counts as a device too.
EFI_STATUS NoteDevice(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *, const FIREWIRE_HOST_ADAPTER *, VOID *Context) {
  if (GetLastSelfIdPhyId(Hc) != 0) {
    *(bool *)Context = true;
  }
  return EFI_SUCCESS;
}

// One detection pass over the selected adapters: whether any bus has another node.
EFI_STATUS DetectionPass(FIREWIRE_TEST_CONFIG *Config, bool *DeviceSeen) {
  Config->ErrorCode = 0;
  *DeviceSeen = false;
  return VisitSelectedAdapters(Config, ADAPTER_OPEN_STARTED,
                               "Failed Starting Firewire Host Adapter %d (S%02x:B%02x:D%02x:F%02x)\r\n",
                               ADAPTER_WALK_END_CLEAN, NoteDevice, DeviceSeen);
}

// Lists every port of the adapter and adds the connected ones to the UINT32 at Context.
EFI_STATUS ListPorts(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor,
                     VOID *Context) {
  UINT32 TotalPorts = 0;
  EFI_STATUS Status = ReadTotalPorts(Hc, Config, Cursor, &TotalPorts);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DiagPrint("Firewire Host Adapter %d (S%02x:B%02x:D%02x:F%02x):\r\n", Cursor->Number - 1, Cursor->Segment,
            Cursor->Bus, Cursor->Device, Cursor->Function);
  for (UINT32 Port = 0; Port < TotalPorts; ++Port) {
    BOOLEAN Connected = FALSE;
    Status = ReadPortConnected(Hc, Config, Cursor, Port, &Connected);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Connected) {
      (*(UINT32 *)Context)++;
      DiagPrint("   Port %d: CONNECTED\r\n", Port);
    } else {
      DiagPrint("   Port %d: NOT CONNECTED\r\n", Port);
    }
  }
  return EFI_SUCCESS;
}

// One DetectAll pass: lists every port of every selected adapter and counts the connected ones.
EFI_STATUS PortListingPass(FIREWIRE_TEST_CONFIG *Config, UINT32 *ConnectedCount) {
  Config->ErrorCode = 0;
  *ConnectedCount = 0;
  return VisitSelectedAdapters(Config, ADAPTER_OPEN_REGISTERS,
                               "Failed Enabling Access To The Whole OHCI Space at Firewire Host Adapter %d "
                               "(S%02x:B%02x:D%02x:F%02x)\r\n",
                               ADAPTER_WALK_END_CLEAN, ListPorts, ConnectedCount);
}

}  // namespace

VOID WaitSeconds(UINT32 Seconds) {
  for (UINT32 Second = 0; Second < Seconds; Second++) {
    gBS->Stall(kMicrosecondsPerSecond);
  }
}

EFI_STATUS RunHostAdapterTest(FIREWIRE_TEST_CONFIG *Config) {
  UINT32 Tries = Config->Retries + 1;
  FIREWIRE_HOST_ADAPTER Cursor;
  BeginHostAdapterWalk(&Cursor);
  Config->ErrorCode = 0;
  for (;;) {
    EFI_STATUS Status = FindNextHostAdapter(&Cursor, Config);
    if (Status == EFI_NOT_FOUND && Config->ErrorCode == 0) {
      return EFI_SUCCESS;
    }
    if (--Tries == 0) {
      // A failed try's code stays for the whole test (it is cleared only before the first
      // try), so a last try that found a good adapter does not make the test pass.
      return Status == EFI_SUCCESS && Config->ErrorCode != 0 ? EFI_DEVICE_ERROR : Status;
    }
    WaitSeconds(Config->DelayBeforeRetry);
  }
}

EFI_STATUS RunDetectDeviceTest(FIREWIRE_TEST_CONFIG *Config) {
  UINT32 TriesLeft = Config->Retries + 1;
  for (;;) {
    bool DeviceSeen = false;
    EFI_STATUS Status = DetectionPass(Config, &DeviceSeen);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (TriesLeft == 0) {
      if (DeviceSeen) {
        return RemovalCheck(Config);
      }
      DiagPrintError("No Device Connected to Firewire Host Adapter(s).\r\n");
      Config->ErrorCode = FIREWIRE_ERROR_NO_DEVICE;
      return EFI_DEVICE_ERROR;
    }
    TriesLeft--;
    if (DeviceSeen) {
      return RemovalCheck(Config);
    }
    PromptAndReport(kPromptAttachDevice);
  }
}

EFI_STATUS RunDetectAllTest(FIREWIRE_TEST_CONFIG *Config) {
  UINT32 TriesLeft = Config->Retries + 1;
  const UINT32 Expected = Config->ExpectedPortsInUse;
  const bool ExpectedGiven = Expected != FIREWIRE_PORTS_IN_USE_NOT_GIVEN;
  UINT32 Count = 0;
  for (;;) {
    EFI_STATUS Status = PortListingPass(Config, &Count);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (TriesLeft == 0) {
      break;
    }
    TriesLeft--;
    if (ExpectedGiven && Expected != 0 && Count < Expected) {
      PromptAndReport(kPromptConnectMorePorts);
      continue;
    }
    break;
  }

  if (ExpectedGiven) {
    if (Expected == 0) {
      if (Count > 0) {
        DiagPrintError("Ports-in-Use (%d) More Than Expected (%d).\r\n", Count, 0u);
        Config->ErrorCode = FIREWIRE_ERROR_PORTS_IN_USE_MORE;
        return EFI_DEVICE_ERROR;
      }
      return EFI_SUCCESS;
    }
    if (Count < Expected) {
      DiagPrintError("Ports-in-Use (%d) Less Than Expected (%d).\r\n", Count, Expected);
      Config->ErrorCode = FIREWIRE_ERROR_PORTS_IN_USE_LESS;
      return EFI_DEVICE_ERROR;
    }
  }
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  return RemovalCheck(Config);
}
