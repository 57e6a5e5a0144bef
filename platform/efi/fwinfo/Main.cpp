// FwInfo.efi: the entry of the field tool, its command line and its usage.
//
//   fwinfo list [-sfo]                 the OHCI controllers
//   fwinfo phy INDEX [-sfo]            one controller's PHY registers, decoded
//   fwinfo reset INDEX [-long] [-nodes] [-sfo]
//                                      a bus reset (short and arbitrated, or long) and
//                                      the Self-ID packets received, drawn as a tree;
//                                      -nodes: each other node's configuration ROM too
//   fwinfo [-?]                        the usage
//
// The words come from the Shell's parameters on the image handle, or without them from
// the image's load options (program name first). The exit status is the Shell status of
// the command: Success, Invalid Parameter for a line it does not take, Not Found for an
// index without a controller, otherwise the failing step's status.
#include "efiutil/EfiDriverLib.h"
#include "efiutil/EfiUtilityLib.h"
#include "efiutil/Strings.h"
#include "pci/PciSupportLib.h"
#include "platform/efi/fwinfo/FwInfo.h"

namespace {

constexpr UINTN kMaxWords = 16;
constexpr UINTN kOptionChars = 512;

struct WORDS {
  const CHAR16 *Word[kMaxWords];
  UINTN Count;
  CHAR16 Text[kOptionChars];  // the load options' words, cut in place
};

const CHAR8 *const kUsage[] = {
    "fwinfo: what the diagnostic sees of the OHCI 1394 controllers\r\n",
    "usage: fwinfo list [-sfo]                  the controllers: index, device path, location,\r\n",
    "                                           IDs, OHCI version, GUID, link speed, max receive\r\n",
    "       fwinfo phy INDEX [-sfo]             the PHY registers of controller INDEX, decoded:\r\n",
    "                                           base registers, each port's status, vendor page\r\n",
    "       fwinfo reset INDEX [-long] [-nodes] [-sfo]\r\n",
    "                                           resets the bus of controller INDEX (a short,\r\n",
    "                                           arbitrated reset; -long: a long reset) and shows\r\n",
    "                                           the Self-ID packets and the tree they describe;\r\n",
    "                                           -nodes: also each other node's GUID, vendor,\r\n",
    "                                           model and units from its configuration ROM\r\n",
    "       fwinfo -?                           this text\r\n",
    "-sfo gives the Shell's standard format output. Only reset changes the bus; every command\r\n",
    "leaves each controller as it found it, or stopped by a soft reset.\r\n",
};

VOID ShowUsage() {
  for (const CHAR8 *Line : kUsage) OutMessage("%a", Line);
}

// The words of the command line, program name first.
VOID ReadWords(EFI_HANDLE ImageHandle, WORDS *Words) {
  Words->Count = 0;
  EFI_SHELL_PARAMETERS_PROTOCOL *Shell = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (VOID **)&Shell)) &&
      Shell != nullptr && Shell->Argv != nullptr) {
    for (UINTN I = 0; I < Shell->Argc && Words->Count < kMaxWords; ++I)
      if (Shell->Argv[I] != nullptr) Words->Word[Words->Count++] = Shell->Argv[I];
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image)) ||
      Image->LoadOptions == nullptr)
    return;
  const CHAR16 *At = (const CHAR16 *)Image->LoadOptions;
  UINTN Chars = Image->LoadOptionsSize / sizeof(CHAR16);
  if (Chars >= kOptionChars) Chars = kOptionChars - 1;
  UINTN N = 0;
  for (; N < Chars && At[N] != 0; ++N) Words->Text[N] = At[N];
  Words->Text[N] = 0;
  CHAR16 *Position = nullptr;
  for (CHAR16 *Word = NextToken(Words->Text, u" \t", &Position); Word != nullptr && Words->Count < kMaxWords;
       Word = NextToken(nullptr, u" \t", &Position))
    if (*Word != 0) Words->Word[Words->Count++] = Word;
}

BOOLEAN Is(const CHAR16 *Word, const CHAR16 *Name) { return TextCompareNoCase(Word, Name) == 0; }

// A controller index: decimal digits only.
BOOLEAN ParseIndex(const CHAR16 *Word, UINT32 *Index) {
  UINT32 Value = 0;
  if (*Word == 0) return FALSE;
  for (; *Word != 0; ++Word) {
    if (*Word < '0' || *Word > '9' || Value > 1000) return FALSE;
    Value = Value * 10 + (UINT32)(*Word - '0');
  }
  *Index = Value;
  return TRUE;
}

EFI_STATUS Refuse(const CHAR8 *Why, const CHAR16 *Word) {
  OutMessage("fwinfo: %a%s (fwinfo -? shows the usage)\r\n", Why, Word != nullptr ? Word : u"");
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Run(const WORDS &Words) {
  if (Words.Count <= 1) {
    ShowUsage();
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Command = nullptr;
  const CHAR16 *IndexWord = nullptr;
  BOOLEAN Sfo = FALSE, Long = FALSE, Nodes = FALSE, Help = FALSE;
  for (UINTN I = 1; I < Words.Count; ++I) {
    const CHAR16 *W = Words.Word[I];
    if (Is(W, u"-?")) {
      Help = TRUE;
    } else if (Is(W, u"-sfo")) {
      Sfo = TRUE;
    } else if (Is(W, u"-long")) {
      Long = TRUE;
    } else if (Is(W, u"-nodes")) {
      Nodes = TRUE;
    } else if (W[0] == '-') {
      return Refuse("unknown option ", W);
    } else if (Command == nullptr) {
      Command = W;
    } else if (IndexWord == nullptr) {
      IndexWord = W;
    } else {
      return Refuse("one word too many: ", W);
    }
  }
  if (Help) {
    ShowUsage();
    return EFI_SUCCESS;
  }
  if (Command == nullptr) return Refuse("no command", nullptr);
  const BOOLEAN List = Is(Command, u"list"), Phy = Is(Command, u"phy"), Reset = Is(Command, u"reset");
  if (!List && !Phy && !Reset) return Refuse("unknown command ", Command);
  if (Long && !Reset) return Refuse("-long belongs to reset", nullptr);
  if (Nodes && !Reset) return Refuse("-nodes belongs to reset", nullptr);
  UINT32 Index = 0;
  if (List && IndexWord != nullptr) return Refuse("list takes no index: ", IndexWord);
  if (!List && IndexWord == nullptr) return Refuse("the command needs a controller index", nullptr);
  if (!List && !ParseIndex(IndexWord, &Index)) return Refuse("not a controller index: ", IndexWord);

  OutBegin(Sfo);
  EFI_STATUS Status = InitializeEfiPciSupportLib();
  if (EFI_ERROR(Status)) {
    OutMessage("fwinfo: no PCI root bridge can be used (%r)\r\n", Status);
    return Status;
  }
  if (List) {
    Status = ListControllers();
  } else {
    FWINFO_CONTROLLER Controller;
    Status = FindController(Index, &Controller);
    if (!EFI_ERROR(Status)) Status = Phy ? ShowPhyRegisters(&Controller) : ResetAndShowSelfIds(&Controller, Long, Nodes);
  }
  ReleaseEfiPciSupportLib();
  return Status;
}

}  // namespace

#if defined(PALLISTOR_HOST)
#define FWINFO_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define FWINFO_EXPORT extern "C"
#endif

// Entry of FwInfo.efi (the linker's /entry), and of the host build's shared object.
FWINFO_EXPORT EFI_STATUS EFIAPI FwInfoMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = InitializeEfiUtilityLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    // The tables are recorded before anything else can fail, or the system table is unusable.
    if (gST != nullptr) OutMessage("fwinfo: the start-up failed (%r)\r\n", Status);
    return Status;
  }
  static WORDS Words;
  ReadWords(ImageHandle, &Words);
  return Run(Words);
}
