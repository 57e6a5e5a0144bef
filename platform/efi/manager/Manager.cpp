// A stand-in diagnostics manager that runs on firmware: the boot program of the test disk.
// It publishes the manager interface, loads \EFI\Tools\Pallistor.efi, and works through the
// script \manager.txt on its volume, one command per line:
//
//   set NAME [VALUE]    a volatile firmware variable for the next load (UTF-16 text;
//                       DEBUGLOGPATH gets its own vendor GUID); no value deletes it
//   answer WORD...      results for the next prompts, in order: enter, cancel, error or a
//                       status in hexadecimal (the keyboard once the list is used up)
//   keyboard on | off   whether a prompt that no answer answers waits for a key from
//                       the console input (on, the default) or is answered with enter
//   load [PATH] | unload | reload
//                       load: the module, or the image at PATH on the volume instead
//   secureboot          the firmware's SecureBoot and SetupMode variables
//   name | version
//   runtime COMMAND LINE   GetTestRunTime
//   run COMMAND LINE       RunTest
//   manager off | on       withdraw or publish the manager interface again (a module
//                          loaded without it must refuse to start)
//   watchdog SECONDS       arms the firmware's watchdog for SECONDS now and after every
//                          call (0: off); 300 until a script says otherwise
//   wait SECONDS           waits, the watchdog running
//   echo TEXT
//   start PATH [WORD...]   starts the application at PATH on the volume with the line as
//                          its load options (PATH first, as a Shell passes the program
//                          name) and shows its exit status; what it prints goes to the console
//   plug ADAPTER [PORT [PORTS]]   the test set-up's operator (Operator.h) plugs a device
//                          with PORTS ports (1) into PORT (the lowest free one) of the adapter
//   unplug ADAPTER PORT | unplug all   the operator pulls a cable, or every device's
//   mark NUMBER            a mark in the operator's log, with every controller's state
//   reset                  a cold reset of the machine, as the boot watchdog or a crash
//                          causes one (the runner reports it apart from a shutdown)
//
// The firmware arms a 5-minute watchdog before it starts the manager. Like a shell, the
// manager turns it off while a call of the module runs (a test may run far longer), and
// arms it again once the call has returned.
//
// At a prompt the operator acts first, as the machine description says; an answer the
// description fixes goes before the script's answers, and those before the keyboard: the
// manager shows what it awaits and waits for Enter (done) or Esc (cancel). While a test
// runs, each progress report reads a key without waiting: Esc or F8 asks the test to
// cancel or to fail, as far as the report lets the manager tell it.
//
// A command that needs the module loads it first. Every line shown goes to the console
// and to \transcript.txt; each call's result line goes to \results.txt as well. At the
// end the machine is shut down.
//
// The same manager also builds as a boot-service driver, ResidentManager.efi, for a UEFI
// Shell: `load` starts it, it publishes the manager interface and a command interface of
// its own (ManagerCommand.h) and stays resident; DiagRun.efi hands it one command at a
// time. It then drives whichever module is loaded (the Shell's `load` of Pallistor.efi,
// or its own `load`), looked up afresh for every command, shows its lines on the console
// only, leaves the watchdog as the Shell keeps it (off) unless `watchdog` says otherwise,
// and can be unloaded again while no module is loaded.
#include "diaglib/DiagOutput.h"
#include "diaglib/DiagFramework.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Print.h"
#include "platform/efi/manager/ManagerCommand.h"
#include "platform/efi/manager/ManagerIo.h"
#include "platform/efi/manager/ManagerMessages.h"
#include "platform/efi/manager/Operator.h"

namespace {

constexpr const CHAR16 *kScriptPath = u"\\manager.txt";
constexpr const CHAR16 *kTranscriptPath = u"\\transcript.txt";
constexpr const CHAR16 *kResultsPath = u"\\results.txt";
constexpr const CHAR16 *kModulePath = u"\\EFI\\Tools\\Pallistor.efi";

// Vendor of the firmware's own variables (SecureBoot, SetupMode).
constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Vendor of the variables the manager sets, except DEBUGLOGPATH.
constexpr EFI_GUID kManagerVariableGuid = {
    0x3C8E5F12, 0x9B47, 0x4D2A, {0x8E, 0x61, 0x27, 0xA4, 0xD3, 0x0B, 0x5C, 0x96}};

constexpr UINTN kLineChars = 1000;
// Codes 0x0000 to 0xFFFF are the firmware's; the manager arms the watchdog with its own.
constexpr UINT64 kWatchdogCode = 0x10000;
constexpr UINTN kMaxAnswers = 64;

EFI_HANDLE mManagerHandle = nullptr;
EFI_HANDLE mModuleImage = nullptr;
EFI_UEFI_DIAG_MODULE_PROTOCOL *mModule = nullptr;
EFI_STATUS mAnswers[kMaxAnswers];
UINTN mAnswerCount = 0;
UINTN mNextAnswer = 0;
UINTN mWatchdogSeconds = 300;
bool mResident = false;
// Prompts that no answer answers wait for a key; off: they are answered with Enter.
bool mKeyboard = true;

// Result kinds as the host runner, pallistor-sim, names them.
constexpr const CHAR8 *kResultNames[] = {"IN PROGRESS", "PASSED",        "CANCELLED", "FAILED",
                                         "SKIPPED",     "NOT AVAILABLE", "NOT INSTALLED", "WARNING",
                                         "SOFTWARE ERROR"};

const CHAR8 *ResultName(UINT32 Result) {
  return Result < sizeof(kResultNames) / sizeof(kResultNames[0]) ? kResultNames[Result] : "UNKNOWN";
}

// The status a command leaves for the Shell (DiagRun's exit status, %lasterror%): success
// for a pass or a skip, and a status of its own for each other verdict.
EFI_STATUS VerdictStatus(UINT32 Result) {
  switch (Result) {
    case DIAG_RESULT_PASSED:
    case DIAG_RESULT_SKIPPED:
      return EFI_SUCCESS;
    case DIAG_RESULT_CANCELLED:
      return EFI_ABORTED;
    case DIAG_RESULT_FAILED:
      return EFI_DEVICE_ERROR;
    case DIAG_RESULT_NOT_AVAILABLE:
    case DIAG_RESULT_NOT_INSTALLED:
    case DIAG_RESULT_WARNING:
      return EFI_UNSUPPORTED;
    default:  // SOFTWARE ERROR, a call still in progress, a kind without a name
      return EFI_PROTOCOL_ERROR;
  }
}

// What the last command leaves for the Shell: its verdict, EFI_NOT_STARTED when it needed
// a module and none would start, EFI_SUCCESS for every other command that ran.
EFI_STATUS mCommandStatus = EFI_SUCCESS;

// ---- The keyboard --------------------------------------------------------------------

// What a prompt waits for, and what other keys are told.
constexpr const CHAR16 *kAwaitedKeys = u"Press Enter when done, or Esc to cancel\r\n";
constexpr const CHAR16 *kOtherKey = u"Only Enter (done) or Esc (cancel) answers this prompt\r\n";

// Drops the keys pressed before the prompt was shown: they answer nothing yet.
VOID DropPendingKeys() {
  EFI_INPUT_KEY Key;
  for (UINTN i = 0; i < 256 && gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) == EFI_SUCCESS; ++i) {
  }
}

// Waits for Enter (EFI_SUCCESS) or Esc (EFI_ABORTED) from the console input; other keys
// are told what is awaited. A failing keyboard ends the wait with its status.
EFI_STATUS AwaitAnswerKey() {
  if (gST->ConIn == nullptr) return EFI_NOT_READY;
  DropPendingKeys();
  ManagerShow(kAwaitedKeys);
  for (;;) {
    UINTN Index = 0;
    EFI_STATUS Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) return Status;
    EFI_INPUT_KEY Key;
    Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    if (Status == EFI_NOT_READY) continue;
    if (EFI_ERROR(Status)) return Status;
    if (Key.ScanCode == SCAN_NULL && Key.UnicodeChar == CHAR_CARRIAGE_RETURN) return EFI_SUCCESS;
    if (Key.ScanCode == SCAN_ESC) return EFI_ABORTED;
    ManagerShow(kOtherKey);
  }
}

// ---- The manager interface --------------------------------------------------------

// A key pressed while a test runs, read without waiting: Esc asks to cancel it, F8 to fail
// it, through the user-choice pointer when the test passes one. EFI_ABORTED when the user
// asked for either, else EFI_SUCCESS.
EFI_STATUS EFIAPI ReportProgress(UINT32 PercentDone, UINT32 SecondsRemaining, UINT32 *UserChoice) {
  ManagerShow(u"Progress: %d%%, %d s remaining\r\n", PercentDone, SecondsRemaining);
  if (UserChoice != nullptr) *UserChoice = DIAG_RESULT_IN_PROGRESS;
  EFI_INPUT_KEY Key;
  if (!mKeyboard || gST->ConIn == nullptr || gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  const bool Cancel = Key.ScanCode == SCAN_ESC;
  if (!Cancel && Key.ScanCode != SCAN_F8) return EFI_SUCCESS;
  const CHAR16 *Name = Cancel ? u"Esc" : u"F8";
  if (UserChoice == nullptr) {
    ManagerShow(u"Progress: %s, but the test takes no choice here and runs on\r\n", Name);
  } else {
    *UserChoice = Cancel ? DIAG_RESULT_CANCELLED : DIAG_RESULT_FAILED;
    ManagerShow(u"Progress: %s, the test is asked to %s\r\n", Name, Cancel ? u"cancel" : u"fail");
  }
  return EFI_ABORTED;
}

EFI_STATUS EFIAPI OutputText(const CHAR16 *Text) {
  ManagerShowText(Text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PromptUser(UINT32 MessageNumber, const CHAR16 *MessageFile) {
  CHAR16 *Text = nullptr;
  EFI_STATUS Lookup = ManagerLookUpMessage(MessageNumber, MessageFile, &Text);
  if (!EFI_ERROR(Lookup) && Text != nullptr) {
    ManagerShow(u"Prompt %d: %s\r\n", MessageNumber, Text);
    gBS->FreePool(Text);
  } else {
    ManagerShow(u"Prompt %d: (no text in the message file %s: %r)\r\n", MessageNumber, MessageFile, Lookup);
  }
  EFI_STATUS Answer;
  if (!OperatorPrompt(MessageNumber, &Answer)) {
    if (mNextAnswer < mAnswerCount) {
      Answer = mAnswers[mNextAnswer++];
    } else {
      Answer = mKeyboard ? AwaitAnswerKey() : EFI_SUCCESS;
    }
  }
  ManagerShow(u"Answer: %r\r\n", Answer);
  return Answer;
}

// Slots 1 and 3 are present for the interface's layout; the module never calls them.
EFI_STATUS EFIAPI Slot1() {
  ManagerShow(u"Manager: unexpected call of slot 1\r\n");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Slot3() {
  ManagerShow(u"Manager: unexpected call of slot 3\r\n");
  return EFI_UNSUPPORTED;
}

EFI_UEFI_QVR_MANAGER_PROTOCOL mManagerProtocol = {ReportProgress, Slot1, OutputText, Slot3, PromptUser};

// ---- Small text helpers -----------------------------------------------------------

bool IsBlank(CHAR16 C) { return C == ' ' || C == '\t'; }

CHAR16 *SkipBlanks(CHAR16 *At) {
  while (IsBlank(*At)) ++At;
  return At;
}

// Splits off the first word of Line (terminating it) and returns the rest, blanks skipped.
CHAR16 *SplitWord(CHAR16 *Line) {
  CHAR16 *At = Line;
  while (*At != 0 && !IsBlank(*At)) ++At;
  if (*At == 0) return At;
  *At++ = 0;
  return SkipBlanks(At);
}

bool SameWord(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 && *B != 0; ++A, ++B) {
    CHAR16 X = (*A >= 'A' && *A <= 'Z') ? (CHAR16)(*A + 32) : *A;
    CHAR16 Y = (*B >= 'A' && *B <= 'Z') ? (CHAR16)(*B + 32) : *B;
    if (X != Y) return false;
  }
  return *A == *B;
}

UINTN TextChars(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) ++Count;
  return Count;
}

// A status word of the answer command: enter, cancel, error, or hexadecimal.
bool ParseAnswer(const CHAR16 *Word, EFI_STATUS *Status) {
  if (SameWord(Word, u"enter")) return *Status = EFI_SUCCESS, true;
  if (SameWord(Word, u"cancel")) return *Status = EFI_ABORTED, true;
  if (SameWord(Word, u"error")) return *Status = EFI_DEVICE_ERROR, true;
  const CHAR16 *At = Word;
  if (At[0] == '0' && (At[1] == 'x' || At[1] == 'X')) At += 2;
  if (*At == 0) return false;
  UINT64 Value = 0;
  for (; *At != 0; ++At) {
    UINT32 Digit;
    if (*At >= '0' && *At <= '9') Digit = *At - '0';
    else if (*At >= 'a' && *At <= 'f') Digit = *At - 'a' + 10;
    else if (*At >= 'A' && *At <= 'F') Digit = *At - 'A' + 10;
    else return false;
    Value = Value * 16 + Digit;
  }
  // A 32-bit error code keeps its meaning on X64: its top bit is the error bit.
  *Status = (Value & 0x80000000u) != 0 && (Value >> 32) == 0 ? EfiErr((UINTN)(Value & 0x7FFFFFFFu)) : (EFI_STATUS)Value;
  return true;
}

// ---- The watchdog -----------------------------------------------------------------

// Off while the module's code runs; armed again with the manager's period afterwards.
struct MODULE_CALL {
  MODULE_CALL() { gBS->SetWatchdogTimer(0, 0, 0, nullptr); }
  ~MODULE_CALL() {
    if (mWatchdogSeconds != 0) gBS->SetWatchdogTimer(mWatchdogSeconds, kWatchdogCode, 0, nullptr);
  }
  MODULE_CALL(const MODULE_CALL &) = delete;
  MODULE_CALL &operator=(const MODULE_CALL &) = delete;
};

// A decimal number of a script line; false when it is none.
bool ParseDecimal(const CHAR16 *Word, UINTN *Value) {
  if (*Word == 0) return false;
  UINTN Result = 0;
  for (; *Word != 0; ++Word) {
    if (*Word < '0' || *Word > '9' || Result > 100000000) return false;
    Result = Result * 10 + (*Word - '0');
  }
  *Value = Result;
  return true;
}

// plug ADAPTER [PORT [PORTS]], unplug ADAPTER PORT, unplug all, mark NUMBER.
VOID OperatorCommand(const CHAR16 *Command, CHAR16 *Arguments) {
  UINTN Numbers[3] = {0, 0xFF, 1};  // adapter (or mark number), port, ports
  UINTN Count = 0;
  for (CHAR16 *Word = Arguments; *Word != 0 && Count < 3; ++Count) {
    CHAR16 *Rest = SplitWord(Word);
    if (!ParseDecimal(Word, &Numbers[Count])) break;
    Word = Rest;
  }
  const UINT32 Adapter = (UINT32)Numbers[0], Port = (UINT32)Numbers[1], Ports = (UINT32)Numbers[2];
  if (SameWord(Command, u"unplug") && SameWord(Arguments, u"all")) {
    OperatorRemoveAll();
  } else if (Count == 0) {
    ManagerShow(u"Manager: %s needs a number\r\n", Command);
  } else if (SameWord(Command, u"mark")) {
    OperatorMark(Adapter);
  } else if (SameWord(Command, u"plug")) {
    OperatorAttach(Adapter, Port, Ports);
  } else if (Count >= 2) {
    OperatorUnplug(Adapter, Port);
  } else {
    ManagerShow(u"Manager: unplug needs a port\r\n");
  }
  if (!OperatorPresent()) ManagerShow(u"Manager: no operator device on this machine\r\n");
}

// ---- The module -------------------------------------------------------------------

// The device path of a file on the manager's own volume: the volume's path and a file node.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(const CHAR16 *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gManagerLoadedImage->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                    (VOID **)&Device))) {
    return nullptr;
  }
  UINTN DeviceBytes = 0;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Device; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    DeviceBytes += DevicePathNodeLength(Node);
  }
  UINTN NameBytes = (TextChars(Path) + 1) * sizeof(CHAR16);
  UINTN FileNodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameBytes;
  UINT8 *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, DeviceBytes + FileNodeBytes + 4, (VOID **)&Buffer))) {
    return nullptr;
  }
  gBS->CopyMem(Buffer, Device, DeviceBytes);
  EFI_DEVICE_PATH_PROTOCOL *FileNode = (EFI_DEVICE_PATH_PROTOCOL *)(Buffer + DeviceBytes);
  FileNode->Type = MEDIA_DEVICE_PATH;
  FileNode->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(FileNode, (UINT16)FileNodeBytes);
  gBS->CopyMem(Buffer + DeviceBytes + sizeof(EFI_DEVICE_PATH_PROTOCOL), Path, NameBytes);
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)(Buffer + DeviceBytes + FileNodeBytes);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(End, 4);
  return (EFI_DEVICE_PATH_PROTOCOL *)Buffer;
}

EFI_STATUS LoadModule(const CHAR16 *ImagePath = kModulePath) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(ImagePath);
  if (Path == nullptr) {
    ManagerShowResult(u"Load: Status %r\r\n", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  MODULE_CALL Call;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gManagerImage, Path, nullptr, 0, &Image);
  gBS->FreePool(Path);
  if (Status == EFI_SECURITY_VIOLATION && Image != nullptr) {
    // Loaded, but the platform's security policy forbids starting it: the image handle
    // is ours to unload.
    EFI_STATUS Unloaded = gBS->UnloadImage(Image);
    ManagerShowResult(u"Load: LoadImage Status %r, image unloaded (%r)\r\n", Status, Unloaded);
    return Status;
  }
  if (EFI_ERROR(Status)) {
    ManagerShowResult(u"Load: LoadImage Status %r\r\n", Status);
    return Status;
  }
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Status = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) gBS->FreePool(ExitData);
  if (EFI_ERROR(Status)) {
    // A driver whose entry point fails is unloaded by the firmware.
    ManagerShowResult(u"Load: StartImage Status %r\r\n", Status);
    return Status;
  }
  Status = gBS->HandleProtocol(Image, &EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID, (VOID **)&mModule);
  if (EFI_ERROR(Status)) {
    mModule = nullptr;
    ManagerShowResult(u"Load: no diagnostic-module interface on the image (%r)\r\n", Status);
    gBS->UnloadImage(Image);
    return Status;
  }
  mModuleImage = Image;
  ManagerShowResult(u"Load: Status %r\r\n", Status);
  return EFI_SUCCESS;
}

// An application started with a command line in its load options, as a Shell starts one.
VOID StartApplication(CHAR16 *Line) {
  CHAR16 *Words = SplitWord(Line);
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Line);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Path != nullptr ? gBS->LoadImage(FALSE, gManagerImage, Path, nullptr, 0, &Image) : EFI_NOT_FOUND;
  if (Path != nullptr) gBS->FreePool(Path);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(Status)) Status = gBS->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    if (Image != nullptr) gBS->UnloadImage(Image);
    ManagerShowResult(u"Start: LoadImage Status %r\r\n", Status);
    return;
  }
  CHAR16 Options[kLineChars];
  const UINTN Chars = BufferPrint(Options, sizeof Options, *Words != 0 ? u"%s %s" : u"%s", Line, Words);
  Loaded->LoadOptions = Options;
  Loaded->LoadOptionsSize = (UINT32)(Chars * sizeof(CHAR16));
  MODULE_CALL Call;
  Status = gBS->StartImage(Image, nullptr, nullptr);
  ManagerShowResult(u"Start: Status %r\r\n", Status);
}

EFI_STATUS UnloadModule() {
  if (mModuleImage == nullptr) {
    ManagerShowResult(u"Unload: Status %r\r\n", EFI_NOT_STARTED);
    return EFI_NOT_STARTED;
  }
  MODULE_CALL Call;
  EFI_STATUS Status = gBS->UnloadImage(mModuleImage);
  ManagerShowResult(u"Unload: Status %r\r\n", Status);
  if (!EFI_ERROR(Status)) {
    mModuleImage = nullptr;
    mModule = nullptr;
  }
  return Status;
}

// True when a module is there to call; otherwise the command leaves EFI_NOT_STARTED.
bool EnsureLoaded() {
  if (mResident) {
    // Whatever loaded it (the Shell, say) may have unloaded it since the last command.
    EFI_UEFI_DIAG_MODULE_PROTOCOL *Found = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol(&EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID, nullptr, (VOID **)&Found);
    mModule = EFI_ERROR(Status) ? nullptr : Found;
    if (mModule == nullptr) {
      ManagerShowResult(u"Manager: no diagnostic module is loaded (%r)\r\n", Status);
      mModuleImage = nullptr;
    }
  } else if (mModule == nullptr) {
    LoadModule();
  }
  if (mModule == nullptr) mCommandStatus = EFI_NOT_STARTED;
  return mModule != nullptr;
}

VOID SetVariable(CHAR16 *Arguments) {
  CHAR16 *Value = SplitWord(Arguments);
  const EFI_GUID *Vendor = SameWord(Arguments, u"DEBUGLOGPATH") ? &DIAG_DEBUG_LOG_PATH_VARIABLE_GUID : &kManagerVariableGuid;
  UINTN Size = *Value == 0 ? 0 : (TextChars(Value) + 1) * sizeof(CHAR16);
  EFI_STATUS Status = gRT->SetVariable(Arguments, Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, Size, Value);
  ManagerShowResult(u"Set %s: Status %r\r\n", Arguments, Status);
}

// Runs one script command; false when the command is unknown.
bool RunCommand(CHAR16 *Line) {
  CHAR16 *Arguments = SplitWord(Line);
  mCommandStatus = EFI_SUCCESS;
  if (SameWord(Line, u"set")) {
    SetVariable(Arguments);
  } else if (SameWord(Line, u"answer")) {
    while (*Arguments != 0) {
      CHAR16 *Rest = SplitWord(Arguments);
      EFI_STATUS Answer;
      if (!ParseAnswer(Arguments, &Answer)) {
        ManagerShow(u"Manager: bad answer \"%s\"\r\n", Arguments);
      } else if (mAnswerCount < kMaxAnswers) {
        mAnswers[mAnswerCount++] = Answer;
      }
      Arguments = Rest;
    }
  } else if (SameWord(Line, u"keyboard")) {
    if (!SameWord(Arguments, u"on") && !SameWord(Arguments, u"off")) {
      ManagerShow(u"Manager: keyboard takes on or off\r\n");
      return true;
    }
    mKeyboard = SameWord(Arguments, u"on");
  } else if (SameWord(Line, u"reset")) {
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  } else if (SameWord(Line, u"load")) {
    if (mModule != nullptr) UnloadModule();
    LoadModule(*Arguments != 0 ? Arguments : kModulePath);
  } else if (SameWord(Line, u"start")) {
    StartApplication(Arguments);
  } else if (SameWord(Line, u"unload")) {
    UnloadModule();
  } else if (SameWord(Line, u"reload")) {
    if (!EFI_ERROR(UnloadModule())) LoadModule();
  } else if (SameWord(Line, u"manager")) {
    EFI_STATUS Status;
    if (SameWord(Arguments, u"off")) {
      Status = gBS->UninstallMultipleProtocolInterfaces(mManagerHandle, &EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID,
                                                        &mManagerProtocol, nullptr);
      if (!EFI_ERROR(Status)) mManagerHandle = nullptr;
    } else {
      Status = gBS->InstallMultipleProtocolInterfaces(&mManagerHandle, &EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID,
                                                      &mManagerProtocol, nullptr);
    }
    ManagerShowResult(u"Manager %s: Status %r\r\n", Arguments, Status);
  } else if (SameWord(Line, u"plug") || SameWord(Line, u"unplug") || SameWord(Line, u"mark")) {
    OperatorCommand(Line, Arguments);
  } else if (SameWord(Line, u"secureboot")) {
    // One byte each: 1 while Secure Boot enforces, and 1 while the platform has no key.
    UINT8 Values[2] = {0xFF, 0xFF};
    const CHAR16 *Names[2] = {u"SecureBoot", u"SetupMode"};
    EFI_STATUS Status = EFI_SUCCESS;
    for (UINTN i = 0; i < 2 && !EFI_ERROR(Status); ++i) {
      UINTN Size = 1;
      Status = gRT->GetVariable(Names[i], &kGlobalVariableGuid, nullptr, &Size, &Values[i]);
    }
    ManagerShowResult(u"SecureBoot: %d, SetupMode: %d, Status %r\r\n", (UINT32)Values[0], (UINT32)Values[1], Status);
  } else if (SameWord(Line, u"watchdog")) {
    UINTN Seconds = 0;
    if (!ParseDecimal(Arguments, &Seconds)) {
      ManagerShow(u"Manager: bad watchdog time \"%s\"\r\n", Arguments);
      return true;
    }
    mWatchdogSeconds = Seconds;
    EFI_STATUS Status = gBS->SetWatchdogTimer(Seconds, Seconds != 0 ? kWatchdogCode : 0, 0, nullptr);
    ManagerShowResult(u"Watchdog: %d s, Status %r\r\n", Seconds, Status);
  } else if (SameWord(Line, u"wait")) {
    UINTN Seconds = 0;
    if (!ParseDecimal(Arguments, &Seconds)) {
      ManagerShow(u"Manager: bad wait time \"%s\"\r\n", Arguments);
      return true;
    }
    for (UINTN i = 0; i < Seconds * 10; ++i) gBS->Stall(100000);
  } else if (SameWord(Line, u"echo")) {
    ManagerShow(u"%s\r\n", Arguments);
  } else if (SameWord(Line, u"name")) {
    if (!EnsureLoaded()) return true;
    CHAR16 Name[128];
    Name[0] = 0;
    MODULE_CALL Call;
    EFI_STATUS Status = mModule->GetName(Name, sizeof(Name));
    ManagerShowResult(u"Name: %s, Status %r\r\n", Name, Status);
  } else if (SameWord(Line, u"version")) {
    if (!EnsureLoaded()) return true;
    UINT32 Major = 0, Minor = 0;
    CHAR16 *Note = nullptr;
    MODULE_CALL Call;
    EFI_STATUS Status = mModule->GetVersion(&Major, &Minor, &Note);
    ManagerShowResult(u"Version: %d.%d, Note \"%s\", Status %r\r\n", Major, Minor, Note != nullptr ? Note : u"",
                      Status);
    if (Note != nullptr) gBS->FreePool(Note);
  } else if (SameWord(Line, u"runtime")) {
    if (!EnsureLoaded()) return true;
    UINT32 Seconds = 0;
    EFI_STATUS Status;
    {
      MODULE_CALL Call;
      Status = mModule->GetTestRunTime(0, Arguments, &Seconds);
    }
    // As the host runner prints it: the status only when it is not a success.
    if (Status == EFI_SUCCESS) {
      ManagerShowResult(u"Seconds: %d\r\n", Seconds);
    } else {
      mCommandStatus = VerdictStatus(8);
      ManagerShowResult(u"Seconds: %d, Status %r\r\n", Seconds, Status);
    }
  } else if (SameWord(Line, u"run")) {
    if (!EnsureLoaded()) return true;
    UINT32 Result = 0, ErrorCode = 0;
    EFI_STATUS Status;
    {
      MODULE_CALL Call;
      Status = mModule->RunTest(0, Arguments, &Result, &ErrorCode);
    }
    // The engine's %x prints upper-case digits, as the host runner does.
    ManagerShowResult(u"Result: %a (%d), ErrorCode 0x%08x, Status %r\r\n", ResultName(Result), Result, ErrorCode,
                      Status);
    mCommandStatus = VerdictStatus(Result);
  } else {
    ManagerShow(u"Manager: unknown command \"%s\"\r\n", Line);
    return false;
  }
  return true;
}

// Works through the script: one command per line; blank lines and lines starting with #
// are skipped.
VOID RunScript(const CHAR8 *Script) {
  CHAR16 Line[kLineChars];
  const CHAR8 *At = Script;
  while (*At != 0) {
    UINTN Length = 0;
    while (*At != 0 && *At != '\n') {
      if (*At != '\r' && Length + 1 < kLineChars) Line[Length++] = (CHAR16)(UINT8)*At;
      ++At;
    }
    if (*At == '\n') ++At;
    Line[Length] = 0;
    CHAR16 *Start = SkipBlanks(Line);
    if (*Start == 0 || *Start == '#') continue;
    ManagerShow(u"> %s\r\n", Start);
    RunCommand(Start);
  }
}

// ---- Resident in a shell -------------------------------------------------------------

EFI_STATUS EFIAPI RunOneCommand(const CHAR16 *CommandLine) {
  if (CommandLine == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 Line[kLineChars];
  UINTN Length = 0;
  while (CommandLine[Length] != 0 && Length + 1 < kLineChars) {
    Line[Length] = CommandLine[Length];
    ++Length;
  }
  Line[Length] = 0;
  CHAR16 *Start = SkipBlanks(Line);
  if (*Start == 0) return EFI_INVALID_PARAMETER;
  ManagerShow(u"> %s\r\n", Start);
  return RunCommand(Start) ? mCommandStatus : EFI_INVALID_PARAMETER;
}

PALLISTOR_MANAGER_COMMAND_PROTOCOL mCommandProtocol = {RunOneCommand};

// Leaves only while no module is loaded: a module keeps calling the manager interface.
EFI_STATUS EFIAPI ResidentUnload(EFI_HANDLE) {
  VOID *Module = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID, nullptr, &Module))) {
    ManagerShow(u"Manager: a diagnostic module is still loaded; unload it first\r\n");
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(mManagerHandle, &EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID, &mManagerProtocol,
                                               &PALLISTOR_MANAGER_COMMAND_PROTOCOL_GUID, &mCommandProtocol, nullptr);
  if (!EFI_ERROR(Status)) mManagerHandle = nullptr;
  return Status;
}

}  // namespace

// Entry of the resident manager (a boot-service driver): publishes both interfaces and
// stays loaded.
extern "C" EFI_STATUS EFIAPI ResidentManagerMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = ManagerIoInitialize(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    if (SystemTable->ConOut != nullptr) {
      SystemTable->ConOut->OutputString(SystemTable->ConOut, u"Manager: no volume\r\n");
    }
    return Status;
  }
  mResident = true;
  mWatchdogSeconds = 0;
  Status = gBS->InstallMultipleProtocolInterfaces(&mManagerHandle, &EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID,
                                                  &mManagerProtocol, &PALLISTOR_MANAGER_COMMAND_PROTOCOL_GUID,
                                                  &mCommandProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    ManagerShow(u"Manager: installing the manager interface failed (%r)\r\n", Status);
    return Status;
  }
  gManagerLoadedImage->Unload = ResidentUnload;
  ManagerShow(u"Manager: resident\r\n");
  return EFI_SUCCESS;
}

// Entry of the manager application. Never returns on success: the machine is shut down.
extern "C" EFI_STATUS EFIAPI ManagerMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = ManagerIoInitialize(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    if (SystemTable->ConOut != nullptr) SystemTable->ConOut->OutputString(SystemTable->ConOut, u"Manager: no volume\r\n");
    SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
    return Status;
  }
  ManagerOpenOutputFiles(kTranscriptPath, kResultsPath);
  ManagerShow(u"Manager: started\r\n");

  Status = gBS->InstallMultipleProtocolInterfaces(&mManagerHandle, &EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID,
                                                  &mManagerProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    ManagerShowResult(u"Manager: installing the manager interface failed (%r)\r\n", Status);
  } else {
    CHAR8 *Script = nullptr;
    UINTN Size = 0;
    Status = ManagerReadFile(kScriptPath, &Script, &Size);
    if (EFI_ERROR(Status)) {
      ManagerShowResult(u"Manager: no script %s (%r)\r\n", kScriptPath, Status);
    } else {
      RunScript(Script);
      gBS->FreePool(Script);
    }
  }
  ManagerShow(u"Manager: done\r\n");
  ManagerCloseOutputFiles();
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
