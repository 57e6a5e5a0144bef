// DiagRun.efi: a UEFI Shell command that runs one command line through the resident
// stand-in manager (ResidentManager.efi, loaded before with the Shell's `load`):
//
//   DiagRun -test=ListDevices -Index=1     RunTest with that command line
//   DiagRun name | version | runtime ... | run ... | answer ... | ...   any manager command
//
// A first word that starts with '-' is a module command line, anything else a command of
// the manager's script language. The manager shows the module's lines and the result on
// the console. The arguments come from the Shell's parameters (words with blanks are put
// in quotes again), or without them from the image's load options, program name dropped.
// Exit status: the manager's answer; EFI_NOT_FOUND without a resident manager.
#include "platform/efi/manager/ManagerCommand.h"

namespace {

constexpr UINTN kLineChars = 1000;

constexpr const CHAR16 *kUsage =
    u"usage: DiagRun -test=NAME [OPTIONS]     RunTest with that command line\r\n"
    u"       DiagRun COMMAND [ARGUMENTS]      a command of the resident manager:\r\n"
    u"         name, version, runtime CMDLINE, run CMDLINE, answer WORD..., echo TEXT, ...\r\n"
    u"       DiagRun -help[=TEST]             the module's own usage (of one test)\r\n"
    u"  -b  one screen at a time    -?  this text\r\n"
    u"Load ResidentManager.efi with the Shell's load command first. The exit status tells the\r\n"
    u"verdict apart: 0 PASSED or SKIPPED, EFI_DEVICE_ERROR FAILED, EFI_ABORTED CANCELLED,\r\n"
    u"EFI_PROTOCOL_ERROR SOFTWARE ERROR.\r\n";

struct LINE {
  CHAR16 Text[kLineChars];
  UINTN Length;
  void Add(CHAR16 C) {
    if (Length + 1 < kLineChars) Text[Length++] = C;
    Text[Length] = 0;
  }
};

bool SameText(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 && *A == *B; ++A, ++B) {
  }
  return *A == *B;
}

bool HasBlank(const CHAR16 *Word) {
  for (; *Word != 0; ++Word)
    if (*Word == ' ' || *Word == '\t') return true;
  return false;
}

void Say(EFI_SYSTEM_TABLE *St, const CHAR16 *Text) {
  if (St->ConOut != nullptr) St->ConOut->OutputString(St->ConOut, Text);
}

// Hands the command line to the resident manager: a module command line as RunTest's.
EFI_STATUS RunLine(EFI_SYSTEM_TABLE *SystemTable, const LINE &Line) {
  if (Line.Length == 0) {
    Say(SystemTable, kUsage);
    return EFI_INVALID_PARAMETER;
  }
  PALLISTOR_MANAGER_COMMAND_PROTOCOL *Manager = nullptr;
  if (EFI_ERROR(SystemTable->BootServices->LocateProtocol(&PALLISTOR_MANAGER_COMMAND_PROTOCOL_GUID, nullptr,
                                                          (VOID **)&Manager))) {
    Say(SystemTable, u"DiagRun: no resident manager (load ResidentManager.efi first)\r\n");
    return EFI_NOT_FOUND;
  }
  if (Line.Text[0] != '-') return Manager->RunCommand(Line.Text);
  LINE Run{};
  for (const CHAR16 *At = u"run "; *At != 0; ++At) Run.Add(*At);
  for (UINTN i = 0; i < Line.Length; ++i) Run.Add(Line.Text[i]);
  return Manager->RunCommand(Run.Text);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DiagRunMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  LINE Line{};
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  EFI_SHELL_PROTOCOL *Paged = nullptr;  // the Shell, while -b pages this command's output
  if (!EFI_ERROR(Bs->HandleProtocol(ImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)&Parameters)) &&
      Parameters != nullptr) {
    UINTN First = 1;
    for (; First < Parameters->Argc; ++First) {
      const CHAR16 *Word = Parameters->Argv[First];
      if (SameText(Word, u"-?")) {
        Say(SystemTable, kUsage);
        return EFI_SUCCESS;
      }
      if (!SameText(Word, u"-b") && !SameText(Word, u"-B")) break;
      if (Paged == nullptr &&
          !EFI_ERROR(Bs->LocateProtocol(&EFI_SHELL_PROTOCOL_GUID, nullptr, (VOID **)&Paged)) && Paged != nullptr)
        Paged->EnablePageBreak();
    }
    for (UINTN i = First; i < Parameters->Argc; ++i) {
      if (Line.Length != 0) Line.Add(' ');
      const CHAR16 *Word = Parameters->Argv[i];
      bool Quote = HasBlank(Word);
      if (Quote) Line.Add('"');
      for (; *Word != 0; ++Word) Line.Add(*Word);
      if (Quote) Line.Add('"');
    }
  } else {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image)) &&
        Image->LoadOptions != nullptr) {
      const CHAR16 *At = (const CHAR16 *)Image->LoadOptions;
      UINTN Chars = Image->LoadOptionsSize / sizeof(CHAR16);
      UINTN i = 0;
      while (i < Chars && At[i] != 0 && At[i] != ' ') ++i;  // the program's own name
      while (i < Chars && At[i] == ' ') ++i;
      for (; i < Chars && At[i] != 0; ++i) Line.Add(At[i]);
    }
  }
  const EFI_STATUS Status = RunLine(SystemTable, Line);
  if (Paged != nullptr) Paged->DisablePageBreak();
  return Status;
}
