// The controllers that need a quirk. An entry names the controller and says why it is
// here, for example:
//   {0x1234, 0x5678, OHCI_QUIRK_NO_1394A_ENHANCEMENTS},  // its PHY loses packets with them
// The first entry that matches a function's IDs gives its quirks.
#include "ohci/OhciQuirks.h"

const OHCI_QUIRK_ENTRY gOhciQuirks[] = {
    {0, 0, 0},
};

UINT32 OhciQuirksOf(const OHCI_QUIRK_ENTRY *Table, UINT16 VendorId, UINT16 DeviceId) {
  for (const OHCI_QUIRK_ENTRY *Entry = Table; Entry->VendorId != 0; ++Entry) {
    if (Entry->VendorId == VendorId && (Entry->DeviceId == DeviceId || Entry->DeviceId == OHCI_QUIRK_ANY_DEVICE)) {
      return Entry->Quirks;
    }
  }
  return 0;
}
