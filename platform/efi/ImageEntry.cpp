// The entry point of the firmware image: the firmware calls it with the image handle and
// the system table, and the module's own start-up takes over.
#include "module/ModuleShell.h"

// Entry of Pallistor.efi (named by the linker's /entry option). Returns the status of the
// module's start-up: EFI_SUCCESS keeps the image resident, an error makes the firmware drop it.
extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return PallistorEntryPoint(ImageHandle, SystemTable);
}
