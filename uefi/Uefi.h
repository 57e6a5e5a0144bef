// Everything of our UEFI definitions in one include, but for the hardware seam
// (uefi/Mmio.h), which only the OHCI layer and the platforms include.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/DiagProtocols.h"
#include "uefi/Protocols.h"
#include "uefi/SystemTable.h"
#include "uefi/UefiBase.h"
