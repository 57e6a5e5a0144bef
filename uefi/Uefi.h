// Everything of our UEFI definitions in one include.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/DiagProtocols.h"
#include "uefi/Mmio.h"
#include "uefi/Protocols.h"
#include "uefi/SystemTable.h"
#include "uefi/UefiBase.h"
