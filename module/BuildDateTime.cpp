// The build's date and time, as the compiler saw them (month abbreviation, day, year, time),
// unless the build supplies its own text.
#include "module/ModuleShell.h"

#ifndef PALLISTOR_BUILD_DATE_TIME
#define PALLISTOR_BUILD_DATE_TIME __DATE__ " " __TIME__
#endif

const CHAR8 gPallistorBuildDateTime[] = PALLISTOR_BUILD_DATE_TIME;
