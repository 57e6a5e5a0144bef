// The command line of one run: options, their values and ranges, the test name, the
// requests that run no test (help, version, catalog), and the usage texts.
#include "module/CommandLine.h"

#include "diaglib/DiagOutput.h"
#include "diaglib/DiagTestTable.h"
#include "diaglib/DiagUsage.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "efiutil/OptionScan.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"
#include "module/DiagModule.h"
#include "module/ModuleShell.h"

constinit CHAR16 TestName[FIREWIRE_TEST_NAME_CHARS] = {};

namespace {

// The scan of the current command line. Its working copy holds the value texts that the
// option list points at, so it is released only when the option list is cleared.
constinit OPTION_SCAN gScan = {NULL, NULL};

VOID EndScan() {
  if (gScan.Copy != NULL) {
    EndOptionScan(&gScan);
  }
  gScan.Copy = NULL;
  gScan.Cursor = NULL;
}

// A missing value text where a text is needed (not for printing: the formatting engine
// shows a missing text in its own way).
const CHAR16 *Shown(const CHAR16 *Text) { return Text != NULL ? Text : u""; }

BOOLEAN IsOneOf(const CHAR16 *Name, const CHAR16 *const *Words) {
  for (; *Words != NULL; Words++) {
    if (TextCompareNoCase(Name, *Words) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

constexpr const CHAR16 *kDebugWords[] = {u"debug", u"dbg", NULL};
constexpr const CHAR16 *kHelpWords[] = {u"-help", u"help", u"h", u"?", u"usage", NULL};
constexpr const CHAR16 *kVersionWords[] = {u"version", u"ver", u"v", NULL};
constexpr const CHAR16 *kCatalogWords[] = {u"catalog", u"cat", NULL};
constexpr const CHAR16 *kTestWords[] = {u"t", u"test", u"subtest", NULL};

struct SUBTEST_NAME {
  const CHAR16 *Name;  // lower case, as TestName holds it
  FIREWIRE_SUBTEST SubTest;
};
constexpr SUBTEST_NAME kSubTestNames[] = {
    {u"listdevices", FIREWIRE_SUBTEST_LIST_DEVICES},
    {u"hostadaptertest", FIREWIRE_SUBTEST_HOST_ADAPTER},
    {u"detectdevicetest", FIREWIRE_SUBTEST_DETECT_DEVICE},
    {u"detectall", FIREWIRE_SUBTEST_DETECT_ALL},
    {u"portcounttest", FIREWIRE_SUBTEST_PORT_COUNT},
    {u"interactiveporttest", FIREWIRE_SUBTEST_INTERACTIVE_PORT_TEST},
};

constexpr const CHAR16 *kExecutionModes[] = {u"Customer", u"Field", NULL};

constexpr INT32 kNoLimit = 0x7FFFFFFF;

// An option with a number value stored in one field of the configuration.
struct NUMBER_OPTION {
  const CHAR16 *Name;      // as compared with the scanned name
  const CHAR16 *Declared;  // as recorded in the option list
  UINT32 FIREWIRE_TEST_CONFIG::*Field;
  UINT32 Unset;  // the field's value while the option has not been given
  INT32 Low;
  INT32 High;
};
constexpr NUMBER_OPTION kNumberOptions[] = {
    {u"PortCount", u"-PortCount", &FIREWIRE_TEST_CONFIG::PortCount, 0, 1, 10},
    {u"Retries", u"-Retries", &FIREWIRE_TEST_CONFIG::Retries, 0, 1, 10},
    {u"TimeoutBeforeRetry", u"-TimeoutBeforeRetry", &FIREWIRE_TEST_CONFIG::DelayBeforeRetry, 0, 1, kNoLimit},
    {u"PortsInUse", u"-PortsInUse", &FIREWIRE_TEST_CONFIG::ExpectedPortsInUse, FIREWIRE_PORTS_IN_USE_NOT_GIVEN, 0,
     kNoLimit},
    {u"MinimumPortsToPass", u"-MinimumPortsToPass", &FIREWIRE_TEST_CONFIG::ExpectedPortsPresent, 0, 1, kNoLimit},
};

constexpr INT32 kHighestAdapterIndex = 9;

// A number value: decimal, or hexadecimal by its prefix or suffix; whatever follows the
// digits is not looked at, and an absent value counts as 0.
INT32 NumberValue(const CHAR16 *Value) { return (INT32)ParseNumber(Value, NULL, FALSE); }

EFI_STATUS Duplicate(const CHAR16 *Name) {
  DiagPrintError("Only one '-%s' option permitted\r\n", Name);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Unsupported(const CHAR16 *Name, const CHAR16 *Value) {
  DiagPrintError("Unsupported: -%s=%s\r\n", Name, Value);
  return EFI_INVALID_PARAMETER;
}

VOID Record(const CHAR16 *Declared, const CHAR16 *Name, const CHAR16 *Value) {
  DiagAddOption(Declared, Value);
  DiagTrace("Option at command line: -%s = %s\r\n", Name, Value);
}

EFI_STATUS TakeTestName(FIREWIRE_TEST_CONFIG *Config, const CHAR16 *Name, const CHAR16 *Value) {
  BufferPrint(TestName, sizeof(TestName), "%s", Value);
  TextToLower(TestName);
  DiagTrace("TestName: -subtest=%s\r\n", TestName);
  if (Config->SubTest != FIREWIRE_SUBTEST_NONE) {
    return Duplicate(Name);
  }
  for (const SUBTEST_NAME &Entry : kSubTestNames) {
    if (TextCompare(TestName, Entry.Name) == 0) {
      Config->SubTest = Entry.SubTest;
      return EFI_SUCCESS;
    }
  }
  return Unsupported(Name, Value);
}

EFI_STATUS TakeExecutionMode(FIREWIRE_TEST_CONFIG *Config, const CHAR16 *Name, const CHAR16 *Value) {
  if (Config->ExecutionMode[0] != 0) {
    return Duplicate(Name);
  }
  if (Value == NULL || !IsOneOf(Value, kExecutionModes)) {
    return Unsupported(Name, Value);
  }
  BufferPrint(Config->ExecutionMode, sizeof(Config->ExecutionMode), "%s", Value);
  Record(u"-ExecutionMode", Name, Value);
  return EFI_SUCCESS;
}

EFI_STATUS TakeNumber(FIREWIRE_TEST_CONFIG *Config, const NUMBER_OPTION &Option, const CHAR16 *Name,
                      const CHAR16 *Value) {
  if (Config->*Option.Field != Option.Unset) {
    return Duplicate(Name);
  }
  INT32 Number = NumberValue(Value);
  if (Number < Option.Low || Number > Option.High) {
    return Unsupported(Name, Value);
  }
  Config->*Option.Field = (UINT32)Number;
  Record(Option.Declared, Name, Value);
  return EFI_SUCCESS;
}

EFI_STATUS TakeIndex(FIREWIRE_TEST_CONFIG *Config, const CHAR16 *Name, const CHAR16 *Value) {
  if (Config->HcSelBitmap != 0) {
    return Duplicate(Name);
  }
  INT32 Number = NumberValue(Value);
  if (Number < 0 || Number > kHighestAdapterIndex) {
    return Unsupported(Name, Value);
  }
  Config->HcSelBitmap = 1u << Number;
  Record(u"-Index", Name, Value);
  return EFI_SUCCESS;
}

EFI_STATUS TakeDevicePath(FIREWIRE_TEST_CONFIG *Config, const CHAR16 *Name, const CHAR16 *Value) {
  if (Config->DevicePath != NULL) {
    return Duplicate(Name);
  }
  // An option written without a value holds an empty path.
  const CHAR16 *Path = Shown(Value);
  Config->DevicePath = (CHAR16 *)AllocCopiedBuffer(TextSize(Path), Path);
  if (Config->DevicePath == NULL) {
    DiagPrintError("Failed Allocating Buffer for Device Path: %s\r\n", Path);
    return EFI_OUT_OF_RESOURCES;
  }
  Record(u"-DevicePath", Name, Value);
  return EFI_SUCCESS;
}

// One configuration option (every option but the debug, help, version and catalog ones).
EFI_STATUS TakeOption(FIREWIRE_TEST_CONFIG *Config, const CHAR16 *Name, const CHAR16 *Value) {
  if (IsOneOf(Name, kTestWords)) {
    return TakeTestName(Config, Name, Value);
  }
  if (TextCompareNoCase(Name, u"ExecutionMode") == 0) {
    return TakeExecutionMode(Config, Name, Value);
  }
  if (TextCompareNoCase(Name, u"Index") == 0) {
    return TakeIndex(Config, Name, Value);
  }
  if (TextCompareNoCase(Name, u"DevicePath") == 0) {
    return TakeDevicePath(Config, Name, Value);
  }
  for (const NUMBER_OPTION &Option : kNumberOptions) {
    if (TextCompareNoCase(Name, Option.Name) == 0) {
      return TakeNumber(Config, Option, Name, Value);
    }
  }
  DiagPrintError("Unsupported Command Line Option: -%s\r\n", Name);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS ParseCommandLine(FIREWIRE_TEST_CONFIG *Config, const CHAR16 *CommandLine) {
  if (Config == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MemFill(Config, sizeof(*Config), 0);
  Config->ExpectedPortsInUse = FIREWIRE_PORTS_IN_USE_NOT_GIVEN;
  TestName[0] = 0;
  // The previous run's option list and working copy, should its clean-up have been skipped.
  DiagClearOptions();
  EndScan();

  EFI_STATUS Status = BeginOptionScan(CommandLine, &gScan);
  if (EFI_ERROR(Status)) {
    gScan.Copy = NULL;
    return Status;
  }

  BOOLEAN Requested = FALSE;
  CHAR16 *Name = NULL;
  CHAR16 *Value = NULL;
  while (GetNextOption(&gScan, &Name, &Value) != 0) {
    if (IsOneOf(Name, kDebugWords)) {
      DiagSetDebugLevel(Value);
      continue;
    }
    Requested = TRUE;
    if (IsOneOf(Name, kHelpWords)) {
      PrintUsageBanner();
      PrintUsage(Value);
      DiagSetConsoleOutput(FALSE);
      return FIREWIRE_REQUEST_HANDLED;
    }
    if (IsOneOf(Name, kVersionWords)) {
      DiagPrint("%s Version %s\r\n", gDiagModuleDescriptor.Name, gDiagModuleDescriptor.Version);
      DiagSetConsoleOutput(FALSE);
      return FIREWIRE_REQUEST_HANDLED;
    }
    if (IsOneOf(Name, kCatalogWords)) {
      if (DiagPrintCatalog(&gDiagModuleDescriptor, Value)) {
        DiagSetConsoleOutput(FALSE);
      }
      return FIREWIRE_REQUEST_HANDLED;
    }
    Status = TakeOption(Config, Name, Value);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  if (!Requested) {
    PrintUsageBanner();
    return EFI_INVALID_PARAMETER;
  }
  if (Config->HcSelBitmap == 0) {
    Config->HcSelBitmap = FIREWIRE_DEFAULT_HC_SELECTION;
  }
  return EFI_SUCCESS;
}

VOID FreeTestConfig(FIREWIRE_TEST_CONFIG *Config) {
  DiagClearOptions();
  EndScan();
  if (Config == NULL) {
    return;
  }
  if (Config->DevicePath != NULL) {
    gBS->FreePool(Config->DevicePath);
  }
  MemFill(Config, sizeof(*Config), 0);
}

VOID TraceTestConfig(const FIREWIRE_TEST_CONFIG *Config) {
  static constexpr const CHAR8 *kSubTestLines[] = {
      "SubTest: FIREWIRE_SUBTEST_NONE\r\n",
      NULL,  // ListDevices shows as a number
      "SubTest: FIREWIRE_SUBTEST_HOST_ADAPTER\r\n",
      "SubTest: FIREWIRE_SUBTEST_DETECT_DEVICE\r\n",
      "SubTest: FIREWIRE_SUBTEST_DETECT_ALL\r\n",
      "SubTest: FIREWIRE_SUBTEST_PORT_COUNT\r\n",
      "SubTest: FIREWIRE_SUBTEST_INTERACTIVE_PORT_TEST\r\n",
  };
  if (Config == NULL) {
    return;
  }
  UINT32 SubTest = Config->SubTest;
  if (SubTest < sizeof(kSubTestLines) / sizeof(kSubTestLines[0]) && kSubTestLines[SubTest] != NULL) {
    DiagTrace("%a", kSubTestLines[SubTest]);
  } else {
    DiagTrace("SubTest: %d (Unknown)\r\n", SubTest);
  }
  DiagTrace("Retries: %d\r\n", Config->Retries);
  DiagTrace("DelayBeforeRetry: %d\r\n", Config->DelayBeforeRetry);
  DiagTrace("HcSelBitmap: 0x%08x\r\n", Config->HcSelBitmap);
  DiagTrace("DevicePath: %s\r\n", Config->DevicePath);
  DiagTrace("ExpectedPortsInUse: %d\r\n", Config->ExpectedPortsInUse);
  DiagTrace("ExpectedPortsPresent: %d\r\n", Config->ExpectedPortsPresent);
  DiagTrace("ExecutionMode[]: %s\r\n", Config->ExecutionMode);
  DiagTrace("PortCount: %d\r\n", Config->PortCount);
  DiagTrace("ErrorCode: %d\r\n", Config->ErrorCode);
}

VOID PrintUsageBanner() {
  DiagPrint("%s %d.%02d\r\n", gDiagModuleDescriptor.Name, PALLISTOR_VERSION_MAJOR, PALLISTOR_VERSION_MINOR);
  DiagPrint("Copyright (c) The Pallistor developers. All rights reserved.\r\n");
  DiagPrint("Questions and reports: the Pallistor project's issue tracker.\r\n\r\n");
}

VOID PrintUsage(const CHAR16 *Name) {
  if (Name != NULL && Name[0] != 0) {
    if (DiagPrintTestUsage(&gDiagModuleDescriptor, Name)) {
      return;
    }
    DiagPrint("'%s' is not a valid %s test.\r\n", Name, gDiagModuleDescriptor.Name);
  }
  DiagPrintUsage(&gDiagModuleDescriptor, u"-version", u"-catalog", u"-?", (const CHAR16 *)NULL);
}
