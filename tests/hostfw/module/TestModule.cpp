// A tiny image for the loader's own tests: it starts like the module (loaded image,
// manager, an interface record from the pool on its image handle, an unload handler)
// and keeps module-wide counters in plain globals, so a test sees whether a load
// started from the image's initial state.
#include "uefi/Uefi.h"

namespace {
EFI_SYSTEM_TABLE *gSt = nullptr;
EFI_UEFI_QVR_MANAGER_PROTOCOL *gMgr = nullptr;
EFI_UEFI_DIAG_MODULE_PROTOCOL *gRecord = nullptr;
UINT32 gLoads = 0;
UINT32 gRuns = 0;

void Say(const CHAR16 *Text) { gMgr->OutputText(Text); }

bool Same(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) ++A, ++B;
  return *A == *B;
}

EFI_STATUS EFIAPI RunTime(UINT32, CHAR16 *, UINT32 *Seconds) {
  *Seconds = 7;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Name(CHAR16 *Buffer, UINT32 Size) {
  const CHAR16 Text[] = u"TestModule";
  UINT32 i = 0;
  for (; i + 1 < Size / 2 && Text[i] != 0; ++i) Buffer[i] = Text[i];
  Buffer[i] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Version(UINT32 *Major, UINT32 *Minor, CHAR16 **Note) {
  *Major = 3;
  *Minor = 4;
  VOID *P = nullptr;
  if (EFI_ERROR(gSt->BootServices->AllocatePool(EfiBootServicesData, 4, &P))) return EFI_OUT_OF_RESOURCES;
  static_cast<CHAR16 *>(P)[0] = u'n';
  static_cast<CHAR16 *>(P)[1] = 0;
  *Note = static_cast<CHAR16 *>(P);
  return EFI_SUCCESS;
}

// "runs": reports the run count; "leak": keeps a pool block; "stall": waits 1500 us;
// "prompt": prompts twice and fails when the second answer is not EFI_SUCCESS.
EFI_STATUS EFIAPI Run(UINT32, CHAR16 *Options, UINT32 *Result, UINT32 *ErrorCode) {
  ++gRuns;
  *Result = 1;
  *ErrorCode = 0;
  if (Same(Options, u"runs")) {
    CHAR16 Text[] = u"runs 0\r\n";
    Text[5] = static_cast<CHAR16>(u'0' + gRuns % 10);
    Say(Text);
  } else if (Same(Options, u"leak")) {
    VOID *P = nullptr;
    gSt->BootServices->AllocatePool(EfiBootServicesData, 40, &P);
  } else if (Same(Options, u"stall")) {
    gSt->BootServices->Stall(1000);
    gSt->BootServices->Stall(500);
  } else if (Same(Options, u"prompt")) {
    gMgr->ReportProgress(2, 0, nullptr);
    gMgr->PromptUser(19, u"\\EFI\\Tools\\pallistor.msg.xml");
    EFI_STATUS S = gMgr->PromptUser(34, u"\\EFI\\Tools\\pallistor.msg.xml");
    if (S == EFI_ABORTED) *Result = 2;
    else if (EFI_ERROR(S)) *Result = 3, *ErrorCode = EfiStatusCode32(S);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unload(EFI_HANDLE Image) {
  EFI_STATUS S = gSt->BootServices->UninstallMultipleProtocolInterfaces(Image, &EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID,
                                                                        gRecord, nullptr);
  if (EFI_ERROR(S)) return S;
  gSt->BootServices->FreePool(gRecord);
  gRecord = nullptr;
  return EFI_SUCCESS;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI PallistorEntryPoint(EFI_HANDLE Image,
                                                                                        EFI_SYSTEM_TABLE *St) {
  gSt = St;
  VOID *I = nullptr;
  EFI_STATUS S = St->BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &I);
  if (EFI_ERROR(S)) return S;
  auto *Li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(I);
  S = St->BootServices->LocateProtocol(&EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&gMgr));
  if (EFI_ERROR(S)) {
    St->ConOut->OutputString(St->ConOut, u"no manager\r\n");
    return S;
  }
  ++gLoads;
  Say(gLoads == 1 ? u"load 1\r\n" : u"load again\r\n");
  VOID *P = nullptr;
  S = St->BootServices->AllocatePool(EfiBootServicesData, sizeof(EFI_UEFI_DIAG_MODULE_PROTOCOL), &P);
  if (EFI_ERROR(S)) return S;
  gRecord = static_cast<EFI_UEFI_DIAG_MODULE_PROTOCOL *>(P);
  gRecord->GetTestRunTime = RunTime;
  gRecord->GetName = Name;
  gRecord->GetVersion = Version;
  gRecord->RunTest = Run;
  Li->Unload = Unload;
  EFI_HANDLE H = Image;
  S = St->BootServices->InstallMultipleProtocolInterfaces(&H, &EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID, gRecord, nullptr);
  if (EFI_ERROR(S)) {
    St->BootServices->FreePool(gRecord);
    Li->Unload = nullptr;
  }
  return S;
}
