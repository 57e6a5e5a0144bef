// PortCountTest (one pass; the dispatcher repeats it) and InteractivePortTest.
#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"
#include "subtest/AdapterAccess.h"

namespace {

constexpr const CHAR16 *kMessageFile = u"pallistor.msg.xml";

struct INTERACTIVE_MODE {
  const CHAR16 *Name;
  UINT32 FirstPrompt;
  UINT32 SecondPrompt;
  bool RiseByPortCount;  // Field: the count must rise by PortCount; Customer: by at least 1
};

constexpr INTERACTIVE_MODE kModes[] = {
    {u"Customer", 1010, 1011, false},
    {u"Field", 1020, 1021, true},
};

// Shows one prompt; a failed prompt ends the test as cancelled or as a software error.
EFI_STATUS Prompt(FIREWIRE_TEST_CONFIG *Config, UINT32 MessageNumber) {
  EFI_STATUS Status = DiagPromptUser(MessageNumber, kMessageFile);
  if (EFI_ERROR(Status)) {
    Config->ErrorCode = Status == EFI_ABORTED ? FIREWIRE_ERROR_USER_CANCELLED : FIREWIRE_ERROR_SOFTWARE;
  }
  return Status;
}

// Adds the adapter's Total_ports to the UINT32 at Context.
EFI_STATUS AddTotalPorts(OHCI_HOST_CONTROLLER *Hc, FIREWIRE_TEST_CONFIG *Config, const FIREWIRE_HOST_ADAPTER *Cursor,
                         VOID *Context) {
  UINT32 TotalPorts = 0;
  EFI_STATUS Status = ReadTotalPorts(Hc, Config, Cursor, &TotalPorts);
  if (!EFI_ERROR(Status)) {
    *(UINT32 *)Context += TotalPorts;
  }
  return Status;
}

}  // namespace

EFI_STATUS RunPortCountPass(FIREWIRE_TEST_CONFIG *Config) {
  Config->ErrorCode = 0;
  UINT32 Sum = 0;
  EFI_STATUS Status = VisitSelectedAdapters(
      Config, ADAPTER_OPEN_REGISTERS, "Failed Starting Firewire Host Adapter %d (S%02x:B%02x:D%02x:F%02x)\r\n",
      ADAPTER_WALK_END_CLEAN, AddTotalPorts, &Sum);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Config->ExpectedPortsPresent != 0 && Sum < Config->ExpectedPortsPresent) {
    DiagPrintError("Ports-Present (%d) Less Than Expected (%d).\r\n", Sum, Config->ExpectedPortsPresent);
    Config->ErrorCode = FIREWIRE_ERROR_PORTS_PRESENT_LESS;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunInteractivePortTest(FIREWIRE_TEST_CONFIG *Config) {
  if (Config->ExecutionMode[0] == 0) {
    BufferPrint(Config->ExecutionMode, sizeof Config->ExecutionMode, "%s", kModes[0].Name);
  }
  if (Config->PortCount == 0) {
    Config->PortCount = 1;
  }
  const INTERACTIVE_MODE *Mode = nullptr;
  for (const INTERACTIVE_MODE &Candidate : kModes) {
    if (TextCompareNoCase(Config->ExecutionMode, Candidate.Name) == 0) {
      Mode = &Candidate;
      break;
    }
  }
  if (Mode == nullptr) {
    Config->ErrorCode = FIREWIRE_ERROR_SOFTWARE;
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status = Prompt(Config, Mode->FirstPrompt);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DiagReportProgress(50, 30, nullptr);
  UINT32 FirstCount = 0;
  Status = CountConnectedPorts(Config, &FirstCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = Prompt(Config, Mode->SecondPrompt);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DiagReportProgress(99, 1, nullptr);
  UINT32 SecondCount = 0;
  Status = CountConnectedPorts(Config, &SecondCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 Required = Mode->RiseByPortCount ? Config->PortCount : 1;
  if (SecondCount == FirstCount) {
    Config->ErrorCode = FIREWIRE_ERROR_PORTS_UNCHANGED;
  } else if (SecondCount < FirstCount) {
    Config->ErrorCode = FIREWIRE_ERROR_PORTS_DECREASED;
  } else if (SecondCount - FirstCount < Required) {
    Config->ErrorCode = FIREWIRE_ERROR_PORTS_TOO_FEW_ADDED;
  } else {
    Config->ErrorCode = 0;
  }
  return Config->ErrorCode != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
