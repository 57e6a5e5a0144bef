// The module's version text: the version numbers and the build's date and time.
#include "efiutil/Print.h"
#include "module/ModuleShell.h"

// The build's date and time as the compiler saw them (month abbreviation, day, year, time),
// unless the build supplies its own text.
#ifndef PALLISTOR_BUILD_DATE_TIME
#define PALLISTOR_BUILD_DATE_TIME __DATE__ " " __TIME__
#endif

const CHAR8 gPallistorBuildDateTime[] = PALLISTOR_BUILD_DATE_TIME;

CHAR16 *BuildVersionText(CHAR16 *Buffer, UINTN BufferSize, UINT32 Major, UINT32 Minor, const CHAR8 *BuildDateTime) {
  BufferPrint(Buffer, BufferSize, "%d.%02d built %a", Major, Minor, BuildDateTime);
  return Buffer;
}
