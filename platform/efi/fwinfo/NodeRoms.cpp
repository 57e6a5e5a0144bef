// Who the other nodes on a bus are: each one's configuration ROM read quadlet by quadlet
// (bus information block, root directory, its textual leaves and unit directories).
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Print.h"
#include "platform/efi/fwinfo/FwInfoInternal.h"

namespace {

constexpr UINT32 kRomQuadlets = IEEE1394_CONFIG_ROM_BYTES / 4;
constexpr UINT32 kReadSpeed = 0;             // S100: every node and cable takes it

struct ROM_READER {
  OHCI_ASYNC_READER *Reader;
  UINT32 PhyId;
  EFI_STATUS Status;  // of the first read that failed
  UINT32 Code;        // its acknowledge or response code
};

BOOLEAN Quadlet(ROM_READER *Rom, UINT32 Index, UINT32 *Value) {
  if (EFI_ERROR(Rom->Status) || Index >= kRomQuadlets) {
    if (!EFI_ERROR(Rom->Status)) Rom->Status = EFI_VOLUME_CORRUPTED;
    return FALSE;
  }
  Rom->Status = OhciReadQuadlet(Rom->Reader, Rom->PhyId, IEEE1394_CONFIG_ROM_BASE + 4ull * Index, kReadSpeed, Value,
                                &Rom->Code);
  return !EFI_ERROR(Rom->Status);
}

// The text of a textual descriptor leaf (minimal ASCII) at Index, into Text.
VOID ReadTextLeaf(ROM_READER *Rom, UINT32 Index, CHAR16 *Text, UINTN Chars) {
  UINT32 Header = 0;
  Text[0] = 0;
  if (!Quadlet(Rom, Index, &Header)) return;
  const UINT32 Length = Header >> 16;
  UINTN N = 0;
  for (UINT32 Q = 3; Q <= Length; ++Q) {  // after the type, specifier, width, set and language
    UINT32 Value = 0;
    if (!Quadlet(Rom, Index + Q, &Value)) return;
    for (INT32 Shift = 24; Shift >= 0; Shift -= 8) {
      const CHAR16 C = (CHAR16)((Value >> Shift) & 0xFF);
      if (C == 0) {
        Text[N] = 0;
        return;
      }
      if (N + 1 < Chars) Text[N++] = (C >= 0x20 && C < 0x7F) ? C : u'?';
      Text[N] = 0;
    }
  }
}

// Appends "SPECIFIER:VERSION" of the unit directory at Index to Units.
VOID ReadUnit(ROM_READER *Rom, UINT32 Index, CHAR16 *Units, UINTN UnitsBytes) {
  UINT32 Header = 0, Specifier = 0, Version = 0;
  if (!Quadlet(Rom, Index, &Header)) return;
  for (UINT32 E = 1; E <= (Header >> 16); ++E) {
    UINT32 Entry = 0;
    if (!Quadlet(Rom, Index + E, &Entry)) return;
    if ((Entry >> 24) == IEEE1212_KEY_SPECIFIER_ID) Specifier = Entry & 0xFFFFFF;
    if ((Entry >> 24) == IEEE1212_KEY_VERSION) Version = Entry & 0xFFFFFF;
  }
  UINTN Used = 0;
  while (Units[Used] != 0) ++Used;
  BufferPrint(Units + Used, UnitsBytes - Used * sizeof(CHAR16), Used == 0 ? "0x%06x:0x%06x" : " 0x%06x:0x%06x",
              Specifier, Version);
}

}  // namespace

VOID ReadNodeIdentity(OHCI_ASYNC_READER *Reader, UINT32 PhyId, NODE_IDENTITY *Node) {
  ROM_READER Rom = {Reader, PhyId, EFI_SUCCESS, 0};
  Node->PhyId = PhyId;
  Node->Status = EFI_SUCCESS;
  Node->GuidHi = Node->GuidLo = Node->VendorId = Node->ModelId = 0;
  Node->VendorName[0] = Node->ModelName[0] = Node->Units[0] = 0;
  UINT32 Header = 0, Name = 0;
  if (Quadlet(&Rom, 0, &Header) && (Header >> 24) == 1) {
    // A minimal ROM: the vendor ID alone.
    Node->VendorId = Header & 0xFFFFFF;
  } else if (Quadlet(&Rom, 1, &Name) && Name == OHCI_BUS_ID_1394 && Quadlet(&Rom, 3, &Node->GuidHi) &&
             Quadlet(&Rom, 4, &Node->GuidLo)) {
    const UINT32 Root = 1 + (Header >> 24);
    UINT32 RootHeader = 0;
    if (Quadlet(&Rom, Root, &RootHeader)) {
      UINT32 LastKey = 0;
      for (UINT32 E = 1; E <= (RootHeader >> 16); ++E) {
        UINT32 Entry = 0;
        if (!Quadlet(&Rom, Root + E, &Entry)) break;
        const UINT32 Key = Entry >> 24, Value = Entry & 0xFFFFFF;
        if (Key == IEEE1212_KEY_VENDOR) Node->VendorId = Value;
        if (Key == IEEE1212_KEY_MODEL) Node->ModelId = Value;
        // A textual leaf names the entry before it.
        if (Key == IEEE1212_KEY_TEXTUAL_LEAF && LastKey == IEEE1212_KEY_VENDOR)
          ReadTextLeaf(&Rom, Root + E + Value, Node->VendorName, sizeof Node->VendorName / sizeof(CHAR16));
        if (Key == IEEE1212_KEY_TEXTUAL_LEAF && LastKey == IEEE1212_KEY_MODEL)
          ReadTextLeaf(&Rom, Root + E + Value, Node->ModelName, sizeof Node->ModelName / sizeof(CHAR16));
        if (Key == IEEE1212_KEY_UNIT_DIRECTORY) ReadUnit(&Rom, Root + E + Value, Node->Units, sizeof Node->Units);
        LastKey = Key;
      }
    }
  } else if (!EFI_ERROR(Rom.Status)) {
    Rom.Status = EFI_VOLUME_CORRUPTED;  // not a 1394 bus information block
  }
  Node->Status = Rom.Status;
  Node->Code = Rom.Code;
}
