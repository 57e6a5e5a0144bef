// The root-bridge table and configuration space access through the root bridges'
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL.
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "pci/PciSupportInternal.h"

// Owned by this module: InitializeEfiPciSupportLib allocates it, and ReleaseEfiPciSupportLib frees
// it together with the range arrays its entries point to. Null while the library is not
// initialized.
PCI_ROOT_BRIDGE_INFO *RootBridgeTable = nullptr;
// Number of completely parsed entries; lookups and the release go no further than this.
UINT32 RootBridgeCount = 0;
// The largest segment number in the table, which bounds both the enumeration and configuration
// access.
UINT32 HighestSegment = PCI_NO_SEGMENT;

namespace {

// Descriptors are packed bytes without alignment, so the values are put together byte by byte,
// lowest first.
UINT16 ReadLe16(const UINT8 *Bytes) { return (UINT16)(Bytes[0] | (Bytes[1] << 8)); }

UINT64 ReadLe64(const UINT8 *Bytes) {
  UINT64 Value = 0;
  // Begins with the highest byte, so that each shift makes room for the next lower one: 00 10
  // followed by six zeros gives 0x1000.
  for (int i = 7; i >= 0; --i) Value = (Value << 8) | Bytes[i];
  return Value;
}

// The resource types a QWORD address space descriptor names, as indices of the
// per-type counters below.
enum RANGE_KIND : UINT32 { RANGE_BUS, RANGE_IO, RANGE_MEM, RANGE_KIND_COUNT };

// One step of the descriptor walk: the size of the descriptor at Bytes, and, for a
// QWORD address space descriptor of a memory, I/O or bus range, which kind it is.
struct DESCRIPTOR_STEP {
  // Whole length including the descriptor's own header, thus the distance to the next one.
  UINTN Size;
  BOOLEAN IsRange;
  // Has a meaning only when IsRange is TRUE; otherwise it is just the initial value.
  RANGE_KIND Kind;
};

// Recognizes three layouts so that the walk can pass over descriptors it has no use for. A large
// item has a 3-byte header with a 16-bit length: 88 0D 00 gives 3 + 13 = 16 bytes. A small item
// keeps its length in the first byte: 47 gives 1 + 7 = 8 bytes. The caller must stop at the end
// tag itself, as this function does not treat it specially.
DESCRIPTOR_STEP StepDescriptor(const UINT8 *Bytes) {
  DESCRIPTOR_STEP Step = {0, FALSE, RANGE_BUS};
  if (Bytes[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR && ReadLe16(Bytes + 1) == ACPI_QWORD_DESCRIPTOR_LENGTH) {
    Step.Size = ACPI_QWORD_DESCRIPTOR_SIZE;
    switch (Bytes[3]) {
      case ACPI_ADDRESS_SPACE_TYPE_BUS: Step.IsRange = TRUE; Step.Kind = RANGE_BUS; break;
      case ACPI_ADDRESS_SPACE_TYPE_IO: Step.IsRange = TRUE; Step.Kind = RANGE_IO; break;
      case ACPI_ADDRESS_SPACE_TYPE_MEM: Step.IsRange = TRUE; Step.Kind = RANGE_MEM; break;
      default: break;
    }
  } else if ((Bytes[0] & ACPI_LARGE_ITEM_FLAG) != 0) {
    Step.Size = 3 + (UINTN)ReadLe16(Bytes + 1);
  } else {
    Step.Size = 1 + (UINTN)(Bytes[0] & ACPI_SMALL_ITEM_LENGTH_MASK);
  }
  return Step;
}

// Clears the pointer too, so a second call on the same array does nothing.
VOID FreeIfSet(UINT64 **Array) {
  if (*Array != nullptr) {
    gBS->FreePool(*Array);
    *Array = nullptr;
  }
}

EFI_STATUS AllocateZeroedRangeArray(UINT32 Count, UINT64 **Array) {
  UINTN Bytes = (UINTN)Count * sizeof(UINT64);
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Bytes, (VOID **)Array);
  // Null after a failure, so that the caller's cleanup with FreeIfSet passes over this array.
  if (EFI_ERROR(Status)) {
    *Array = nullptr;
    return Status;
  }
  MemFill(*Array, Bytes, 0);
  return EFI_SUCCESS;
}

// Both ends of a range belong to it: 0x00 to 0x3F includes bus 0x3F. An entry that reported no bus
// ranges decodes no bus, so it is not found for any.
BOOLEAN EntryDecodesBus(const PCI_ROOT_BRIDGE_INFO &Entry, UINT32 Segment, UINT32 Bus) {
  if (Entry.RootBridgeIo == nullptr || Entry.RootBridgeIo->SegmentNumber != Segment) return FALSE;
  if (Entry.BusBase == nullptr || Entry.BusLimit == nullptr || Entry.BusRangeCount == 0) return FALSE;
  for (UINT32 i = 0; i < Entry.BusRangeCount; ++i) {
    if (Entry.BusBase[i] <= (UINT64)Bus && (UINT64)Bus <= Entry.BusLimit[i]) return TRUE;
  }
  return FALSE;
}

}  // namespace

// Walks the bridge's resource list twice, first to size the arrays and then to fill them. Info
// must come in with its pointers null, otherwise arrays it already owns would be lost. It is
// written only at the end, so a failure leaves it unchanged and nothing allocated.
EFI_STATUS ParseRootBridgeResources(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, PCI_ROOT_BRIDGE_INFO *Info) {
  if (RootBridgeIo == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  if (Info->RootBridgeIo != nullptr || Info->BusBase != nullptr || Info->BusLimit != nullptr ||
      Info->IoBase != nullptr || Info->IoLimit != nullptr || Info->MemBase != nullptr || Info->MemLimit != nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  VOID *Resources = nullptr;
  EFI_STATUS Status = RootBridgeIo->Configuration(RootBridgeIo, &Resources);
  if (EFI_ERROR(Status)) return Status;

  // First walk: how many ranges of each kind.
  UINT32 Count[RANGE_KIND_COUNT] = {0, 0, 0};
  // A bridge without a resource list is accepted; all its counts are 0 and its arrays null.
  if (Resources != nullptr) {
    for (const UINT8 *Bytes = (const UINT8 *)Resources; Bytes[0] != ACPI_END_TAG_DESCRIPTOR;) {
      DESCRIPTOR_STEP Step = StepDescriptor(Bytes);
      if (Step.IsRange) ++Count[Step.Kind];
      Bytes += Step.Size;
    }
  }

  // The arrays, in the order bus, I/O, memory; each Base before its Limit.
  UINT64 *Base[RANGE_KIND_COUNT] = {nullptr, nullptr, nullptr};
  UINT64 *Limit[RANGE_KIND_COUNT] = {nullptr, nullptr, nullptr};
  for (UINT32 Kind = 0; Kind < RANGE_KIND_COUNT; ++Kind) {
    // A kind without ranges gets no arrays, so readers have to look at its count first.
    if (Count[Kind] == 0) continue;
    Status = AllocateZeroedRangeArray(Count[Kind], &Base[Kind]);
    if (!EFI_ERROR(Status)) Status = AllocateZeroedRangeArray(Count[Kind], &Limit[Kind]);
    if (EFI_ERROR(Status)) {
      // Goes through all kinds, because those handled earlier already have both arrays; the ones
      // not reached are null and are skipped.
      for (UINT32 k = 0; k < RANGE_KIND_COUNT; ++k) {
        FreeIfSet(&Base[k]);
        FreeIfSet(&Limit[k]);
      }
      return Status;
    }
  }

  // Second walk: the ranges, shifted by their translation offsets.
  UINT32 Next[RANGE_KIND_COUNT] = {0, 0, 0};
  if (Resources != nullptr) {
    for (const UINT8 *Bytes = (const UINT8 *)Resources; Bytes[0] != ACPI_END_TAG_DESCRIPTOR;) {
      DESCRIPTOR_STEP Step = StepDescriptor(Bytes);
      // Keeps the writes inside arrays that were sized by the first walk.
      if (Step.IsRange && Next[Step.Kind] < Count[Step.Kind]) {
        // In a QWORD descriptor the minimum is at byte 14, the maximum at 22 and the translation
        // at 30. A minimum of 0x80000000 with translation 0x100000000 is stored as 0x180000000.
        UINT64 Translation = ReadLe64(Bytes + 30);
        Base[Step.Kind][Next[Step.Kind]] = ReadLe64(Bytes + 14) + Translation;
        Limit[Step.Kind][Next[Step.Kind]] = ReadLe64(Bytes + 22) + Translation;
        ++Next[Step.Kind];
      }
      Bytes += Step.Size;
    }
  }

  // From here on the arrays belong to Info and are freed by ReleaseEfiPciSupportLib.
  Info->RootBridgeIo = RootBridgeIo;
  Info->BusBase = Base[RANGE_BUS];
  Info->BusLimit = Limit[RANGE_BUS];
  Info->BusRangeCount = Count[RANGE_BUS];
  Info->IoBase = Base[RANGE_IO];
  Info->IoLimit = Limit[RANGE_IO];
  Info->IoRangeCount = Count[RANGE_IO];
  Info->MemBase = Base[RANGE_MEM];
  Info->MemLimit = Limit[RANGE_MEM];
  Info->MemRangeCount = Count[RANGE_MEM];
  return EFI_SUCCESS;
}

// Can be called at any time, also twice or before initialization, as it frees only what is set and
// then puts the three globals back to their empty state. Pointers to table entries are invalid
// afterwards.
VOID ReleaseEfiPciSupportLib() {
  if (RootBridgeTable != nullptr) {
    for (UINT32 i = 0; i < RootBridgeCount; ++i) {
      PCI_ROOT_BRIDGE_INFO &Entry = RootBridgeTable[i];
      FreeIfSet(&Entry.BusBase);
      FreeIfSet(&Entry.BusLimit);
      FreeIfSet(&Entry.IoBase);
      FreeIfSet(&Entry.IoLimit);
      FreeIfSet(&Entry.MemBase);
      FreeIfSet(&Entry.MemLimit);
    }
    gBS->FreePool(RootBridgeTable);
    RootBridgeTable = nullptr;
  }
  RootBridgeCount = 0;
  HighestSegment = PCI_NO_SEGMENT;
}

// Builds the table anew from all handles that carry the root bridge protocol. It is all or
// nothing: if one bridge fails, the whole table is released and that bridge's error is returned.
// It must succeed before configuration access or enumeration can find anything.
EFI_STATUS InitializeEfiPciSupportLib() {
  ReleaseEfiPciSupportLib();

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    if (Handles != nullptr) gBS->FreePool(Handles);
    return Status;
  }

  // Success with no handles would leave an empty table, so it is reported as an error.
  if (HandleCount == 0) {
    Status = EFI_PROTOCOL_ERROR;
  } else {
    UINTN TableBytes = HandleCount * sizeof(PCI_ROOT_BRIDGE_INFO);
    Status = gBS->AllocatePool(EfiBootServicesData, TableBytes, (VOID **)&RootBridgeTable);
    if (EFI_ERROR(Status)) {
      RootBridgeTable = nullptr;
      ReleaseEfiPciSupportLib();
    } else {
      // Needed because ParseRootBridgeResources refuses an entry whose pointers are not null.
      MemFill(RootBridgeTable, TableBytes, 0);
      for (UINTN i = 0; i < HandleCount; ++i) {
        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo = nullptr;
        Status = gBS->HandleProtocol(Handles[i], &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, (VOID **)&RootBridgeIo);
        if (!EFI_ERROR(Status)) Status = ParseRootBridgeResources(RootBridgeIo, &RootBridgeTable[RootBridgeCount]);
        if (EFI_ERROR(Status)) {
          // Frees the table, so the loop has to end here without touching it again. Status still
          // holds the error for the return.
          ReleaseEfiPciSupportLib();
          break;
        }
        // The first bridge sets the value and later ones can only raise it: segments 0, 2, 1 end
        // with 2.
        if (HighestSegment == PCI_NO_SEGMENT || HighestSegment < RootBridgeIo->SegmentNumber) {
          HighestSegment = RootBridgeIo->SegmentNumber;
        }
        // Counted only after parsing, so a release after a failure sees complete entries only.
        ++RootBridgeCount;
      }
    }
  }

  // The handle list was allocated by LocateHandleBuffer for the caller to free; the protocol
  // pointers in the table do not depend on it.
  if (Handles != nullptr) gBS->FreePool(Handles);
  return Status;
}

// The first entry in table order wins if several decode the same bus. Null means that none does,
// which PciConfigAccess turns into EFI_NOT_FOUND.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *GetPciRootBridgeIo(UINT32 Segment, UINT32 Bus) {
  if (RootBridgeTable == nullptr) return nullptr;
  for (UINT32 i = 0; i < RootBridgeCount; ++i) {
    if (EntryDecodesBus(RootBridgeTable[i], Segment, Bus)) return RootBridgeTable[i].RootBridgeIo;
  }
  return nullptr;
}

// TRUE when the block lies wholly within one memory range of the bridge that decodes the bus. A
// block that spans two adjoining ranges is refused.
BOOLEAN PciRootBridgeDecodesMemory(UINT32 Segment, UINT32 Bus, UINT64 Base, UINT64 Size) {
  if (RootBridgeTable == nullptr || Size == 0) return FALSE;
  for (UINT32 i = 0; i < RootBridgeCount; ++i) {
    const PCI_ROOT_BRIDGE_INFO &Info = RootBridgeTable[i];
    if (!EntryDecodesBus(Info, Segment, Bus)) continue;
    if (Info.MemRangeCount == 0) return TRUE;  // a bridge that reports no memory ranges tells nothing
    // Address of the last byte, so a block may end at the very top of the address space. If the
    // sum wraps, Last falls below Base and no range accepts it: Base 0xFFFFFFFFFFFFF000 with Size
    // 0x2000 gives 0xFFF.
    const UINT64 Last = Base + Size - 1;
    for (UINT32 r = 0; r < Info.MemRangeCount; ++r)
      if (Last >= Base && Base >= Info.MemBase[r] && Last <= Info.MemLimit[r]) return TRUE;
    // Only the first bridge that decodes the bus is asked; later entries are not tried.
    return FALSE;
  }
  return FALSE;
}

BOOLEAN PciRootBridgeMemoryToHost(UINT32 Segment, UINT32 Bus, UINT64 Base, UINT64 Size, UINT64 *HostAddress) {
  if (RootBridgeTable == nullptr || Size == 0 || HostAddress == nullptr) return FALSE;
  for (UINT32 i = 0; i < RootBridgeCount; ++i) {
    const PCI_ROOT_BRIDGE_INFO &Info = RootBridgeTable[i];
    if (!EntryDecodesBus(Info, Segment, Bus)) continue;
    if (Info.MemRangeCount == 0) {  // a bridge that reports no memory ranges tells nothing
      *HostAddress = Base;
      return TRUE;
    }
    const UINT64 Last = Base + Size - 1;
    if (Last < Base) return FALSE;
    // The table holds the ranges as the processor sees them; a BAR holds a bus address.
    // The descriptors give each range on the bus side with its own translation offset.
    VOID *Resources = nullptr;
    if (EFI_ERROR(Info.RootBridgeIo->Configuration(Info.RootBridgeIo, &Resources)) || Resources == nullptr) {
      return FALSE;
    }
    for (const UINT8 *Bytes = (const UINT8 *)Resources; Bytes[0] != ACPI_END_TAG_DESCRIPTOR;) {
      DESCRIPTOR_STEP Step = StepDescriptor(Bytes);
      if (Step.IsRange && Step.Kind == RANGE_MEM && Base >= ReadLe64(Bytes + 14) && Last <= ReadLe64(Bytes + 22)) {
        *HostAddress = Base + ReadLe64(Bytes + 30);
        return TRUE;
      }
      Bytes += Step.Size;
    }
    return FALSE;
  }
  return FALSE;
}

// The one way to the hardware for all the accessors below. It checks the ranges, finds the bridge
// and builds the protocol's address. Alignment is not checked here but in the accessors, which
// know their width.
EFI_STATUS PciConfigAccess(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, BOOLEAN Read,
                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, VOID *Buffer) {
  if (Segment > HighestSegment) return EFI_NOT_FOUND;
  if (Buffer == nullptr || Bus > PCI_MAX_BUS || Device > PCI_MAX_DEVICE || Function > PCI_MAX_FUNC ||
      Offset > PCI_MAX_CONFIG_OFFSET || Width > EfiPciWidthUint64) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo = GetPciRootBridgeIo(Segment, Bus);
  if (RootBridgeIo == nullptr) return EFI_NOT_FOUND;

  // Register stays 0; the whole offset goes into ExtendedRegister (an offset of 0
  // leaves both 0, which addresses register 0).
  UINT64 Address = ((UINT64)Offset << 32) | ((UINT64)Bus << 24) | ((UINT64)Device << 16) | ((UINT64)Function << 8);
  // Offset 0x10 on bus 2, device 3, function 1 gives address 0x0000001002030100. The count of 1
  // moves one unit of Width.
  if (Read) return RootBridgeIo->Pci.Read(RootBridgeIo, Width, Address, 1, Buffer);
  return RootBridgeIo->Pci.Write(RootBridgeIo, Width, Address, 1, Buffer);
}

EFI_STATUS PciConfigRead8(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, UINT8 *Value) {
  return PciConfigAccess(Segment, Bus, Device, Function, Offset, TRUE, EfiPciWidthUint8, Value);
}

EFI_STATUS PciConfigRead16(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                           UINT16 *Value) {
  if ((Offset & 1) != 0) return EFI_INVALID_PARAMETER;
  return PciConfigAccess(Segment, Bus, Device, Function, Offset, TRUE, EfiPciWidthUint16, Value);
}

EFI_STATUS PciConfigWrite16(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                            UINT16 *Value) {
  if ((Offset & 1) != 0) return EFI_INVALID_PARAMETER;
  return PciConfigAccess(Segment, Bus, Device, Function, Offset, FALSE, EfiPciWidthUint16, Value);
}

EFI_STATUS PciConfigRead32(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                           UINT32 *Value) {
  if ((Offset & 3) != 0) return EFI_INVALID_PARAMETER;
  return PciConfigAccess(Segment, Bus, Device, Function, Offset, TRUE, EfiPciWidthUint32, Value);
}

EFI_STATUS PciConfigWrite32(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                            UINT32 *Value) {
  if ((Offset & 3) != 0) return EFI_INVALID_PARAMETER;
  return PciConfigAccess(Segment, Bus, Device, Function, Offset, FALSE, EfiPciWidthUint32, Value);
}

// Reads two dwords, low half first, so the value is not taken in one access. An offset that is a
// multiple of 4 is enough, since a 64-bit BAR may start at 0x14. *Value is written only after both
// reads succeed.
EFI_STATUS PciConfigRead64(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                           UINT64 *Value) {
  if ((Offset & 3) != 0) return EFI_INVALID_PARAMETER;
  // A NULL Value is refused as a single access refuses it, before any access.
  if (Value == nullptr) return PciConfigAccess(Segment, Bus, Device, Function, Offset, TRUE, EfiPciWidthUint32, Value);
  UINT32 Low = 0;
  UINT32 High = 0;
  EFI_STATUS Status = PciConfigRead32(Segment, Bus, Device, Function, Offset, &Low);
  if (EFI_ERROR(Status)) return Status;
  Status = PciConfigRead32(Segment, Bus, Device, Function, Offset + 4, &High);
  if (EFI_ERROR(Status)) return Status;
  *Value = ((UINT64)High << 32) | Low;
  return EFI_SUCCESS;
}

// Writes the low dword first. If the second write fails, the low half has already changed, so on
// an error the register may hold a mix of old and new.
EFI_STATUS PciConfigWrite64(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                            UINT64 *Value) {
  if ((Offset & 3) != 0) return EFI_INVALID_PARAMETER;
  if (Value == nullptr) return PciConfigAccess(Segment, Bus, Device, Function, Offset, FALSE, EfiPciWidthUint32, Value);
  UINT32 Low = (UINT32)*Value;
  UINT32 High = (UINT32)(*Value >> 32);
  EFI_STATUS Status = PciConfigWrite32(Segment, Bus, Device, Function, Offset, &Low);
  if (EFI_ERROR(Status)) return Status;
  return PciConfigWrite32(Segment, Bus, Device, Function, Offset + 4, &High);
}
