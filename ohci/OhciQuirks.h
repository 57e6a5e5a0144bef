// Controllers that need something of this layer that OHCI 1.1 does not ask, keyed by the
// vendor and device ID of their PCI function. The open operations read the function's IDs
// and keep the quirks of its entry in the record (OHCI_HOST_CONTROLLER::Quirks); each step
// that a quirk changes looks there. A controller without an entry is driven as OHCI 1.1
// says.
#pragma once

#include "uefi/Uefi.h"

// What a quirk changes, one bit each.
enum OHCI_QUIRK : UINT32 {
  // The PHY's 1394a enhancements (arbitration acceleration, multi-speed concatenation) and
  // the link's aPhyEnhanceEnable are left off at the start, as for a controller that does
  // not let software program the PHY.
  OHCI_QUIRK_NO_1394A_ENHANCEMENTS = 1u << 0,
};

// An entry's DeviceId that matches every device of its vendor.
inline constexpr UINT16 OHCI_QUIRK_ANY_DEVICE = 0xFFFF;

struct OHCI_QUIRK_ENTRY {
  UINT16 VendorId;  // 0 ends a table (no PCI function has vendor 0)
  UINT16 DeviceId;  // or OHCI_QUIRK_ANY_DEVICE
  UINT32 Quirks;    // OHCI_QUIRK bits
};

// The table the open operations use (ohci/OhciQuirks.cpp), ended by an entry of vendor 0.
extern const OHCI_QUIRK_ENTRY gOhciQuirks[];

// The quirks of the first entry of Table (ended by vendor 0) that matches the IDs; 0 when
// none does.
UINT32 OhciQuirksOf(const OHCI_QUIRK_ENTRY *Table, UINT16 VendorId, UINT16 DeviceId);
