// Enumeration of PCI functions by match rules, and the BAR check.
#include "pci/PciSupportInternal.h"

namespace {

// The smallest segment number not below From that some table entry serves. Segments
// without a bridge hold no reachable bus, so the walk passes straight over them.
BOOLEAN NextKnownSegment(UINT32 From, UINT32 *Segment) {
  BOOLEAN Found = FALSE;
  UINT32 Best = 0;
  // The table is in handle order, not sorted by segment, so every entry is looked at. With
  // segments 4, 0 and 2 in the table and From 1, Best goes from 4 to 2.
  for (UINT32 i = 0; i < RootBridgeCount; ++i) {
    const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo = RootBridgeTable[i].RootBridgeIo;
    if (RootBridgeIo == nullptr) continue;
    UINT32 Candidate = RootBridgeIo->SegmentNumber;
    if (Candidate < From || Candidate > HighestSegment) continue;
    if (!Found || Candidate < Best) {
      Best = Candidate;
      Found = TRUE;
    }
  }
  if (Found) *Segment = Best;
  return Found;
}

// Width is in bytes. Narrow values are widened with zeros to 64 bits, so that the caller can
// compare them all with the rule's Value in one way. A width other than 1, 2, 4 or 8 is refused
// without touching the device.
EFI_STATUS ReadRuleValue(const PCI_CONFIG_MATCH &Rule, UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                         UINT64 *Value) {
  EFI_STATUS Status;
  switch (Rule.Width) {
    case 1: {
      UINT8 V = 0;
      Status = PciConfigRead8(Segment, Bus, Device, Function, Rule.Offset, &V);
      *Value = V;
      return Status;
    }
    case 2: {
      UINT16 V = 0;
      Status = PciConfigRead16(Segment, Bus, Device, Function, Rule.Offset, &V);
      *Value = V;
      return Status;
    }
    case 4: {
      UINT32 V = 0;
      Status = PciConfigRead32(Segment, Bus, Device, Function, Rule.Offset, &V);
      *Value = V;
      return Status;
    }
    case 8: return PciConfigRead64(Segment, Bus, Device, Function, Rule.Offset, Value);
    default: return EFI_INVALID_PARAMETER;
  }
}

// A read that no device answers gives all ones; an ID of 0 is treated the same way.
BOOLEAN IsAbsentId(UINT16 Id) { return Id == 0x0000 || Id == 0xFFFF; }

}  // namespace

// Decides in three stages: the function must be present, an empty rule list then accepts it, and
// otherwise the rules are combined. An absent function gives FALSE even with Invert, so an
// inverted search does not return empty slots. When a read fails, the error is returned and
// *Result is not written.
EFI_STATUS PciFunctionMatches(const PCI_CONFIG_MATCH *const *MatchList, UINT32 Segment, UINT32 Bus, UINT32 Device,
                              UINT32 Function, BOOLEAN MatchAny, BOOLEAN Invert, BOOLEAN *Result) {
  if (Result == nullptr) return EFI_INVALID_PARAMETER;

  UINT16 Id = 0;
  EFI_STATUS Status = PciConfigRead16(Segment, Bus, Device, Function, PCI_VENDOR_ID_OFFSET, &Id);
  if (EFI_ERROR(Status)) return Status;
  if (IsAbsentId(Id)) {
    *Result = FALSE;
    return EFI_SUCCESS;
  }
  Status = PciConfigRead16(Segment, Bus, Device, Function, PCI_DEVICE_ID_OFFSET, &Id);
  if (EFI_ERROR(Status)) return Status;
  if (IsAbsentId(Id)) {
    *Result = FALSE;
    return EFI_SUCCESS;
  }

  // Without rules each present function matches, and Invert has no effect.
  if (MatchList == nullptr || MatchList[0] == nullptr) {
    *Result = TRUE;
    return EFI_SUCCESS;
  }

  // Starts at the answer that holds if no rule decides. The loop stops at the first rule that
  // does, so later rules are not read. If rule 1 differs and rule 2 is equal, MatchAny ends TRUE
  // at rule 2, while the other mode ends FALSE at rule 1.
  BOOLEAN Matches = MatchAny ? FALSE : TRUE;
  for (UINTN i = 0; MatchList[i] != nullptr; ++i) {
    UINT64 Value = 0;
    Status = ReadRuleValue(*MatchList[i], Segment, Bus, Device, Function, &Value);
    if (EFI_ERROR(Status)) return Status;
    BOOLEAN Equal = Value == MatchList[i]->Value;
    if (Equal && MatchAny) {
      Matches = TRUE;
      break;
    }
    if (!Equal && !MatchAny) {
      Matches = FALSE;
      break;
    }
  }
  *Result = Invert ? !Matches : Matches;
  return EFI_SUCCESS;
}

// The four numbers are both cursor and result. Set all of them to PCI_ENUMERATION_START for the
// first call, then pass them back unchanged with the same rules until EFI_NOT_FOUND. They are
// written only when a function is found, so an error or the end of the search leaves them as they
// were.
EFI_STATUS EnumeratePCISubsystem(UINT32 *Segment, UINT32 *Bus, UINT32 *Device, UINT32 *Function,
                                 const PCI_CONFIG_MATCH *const *MatchList, BOOLEAN MatchAny, BOOLEAN Invert) {
  if (Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32 S = 0;
  UINT32 B = 0;
  UINT32 D = 0;
  UINT32 F = 0;
  BOOLEAN Result = FALSE;
  EFI_STATUS Status;
  if (*Segment == PCI_ENUMERATION_START && *Bus == PCI_ENUMERATION_START && *Device == PCI_ENUMERATION_START &&
      *Function == PCI_ENUMERATION_START) {
    if (RootBridgeCount == 0) return EFI_NOT_FOUND;
  } else {
    // The cursor must name the function last returned; the search resumes after it.
    Status = PciFunctionMatches(MatchList, *Segment, *Bus, *Device, *Function, MatchAny, Invert, &Result);
    if (EFI_ERROR(Status)) return Status;
    if (!Result) return EFI_INVALID_PARAMETER;
    S = *Segment;
    B = *Bus;
    D = *Device;
    // Steps to the next position with carries: after the last function of the last device on bus 3
    // comes bus 4, device 0, function 0.
    F = *Function + 1;
    if (F > PCI_MAX_FUNC) {
      F = 0;
      ++D;
    }
    if (D > PCI_MAX_DEVICE) {
      D = 0;
      ++B;
    }
    if (B > PCI_MAX_BUS) {
      B = 0;
      if (S == HighestSegment) return EFI_NOT_FOUND;
      ++S;
    }
  }

  UINT32 Known = 0;
  while (NextKnownSegment(S, &Known)) {
    // B, D and F count only within the segment they were set for. If the walk jumps to a later
    // segment, it has to begin there at 0; if not, the resumed position is kept.
    if (Known != S) {
      S = Known;
      B = 0;
      D = 0;
      F = 0;
    }
    // The inner counters are reset in the step expressions and not at the start of the loops, so
    // that the first pass can resume in the middle of a bus or device.
    for (; B <= PCI_MAX_BUS; ++B, D = 0, F = 0) {
      // Saves probing each device of a bus that no root bridge decodes.
      if (GetPciRootBridgeIo(S, B) == nullptr) continue;
      for (; D <= PCI_MAX_DEVICE; ++D, F = 0) {
        for (; F <= PCI_MAX_FUNC; ++F) {
          Status = PciFunctionMatches(MatchList, S, B, D, F, MatchAny, Invert, &Result);
          // A failed read ends the whole search; the function is not skipped.
          if (EFI_ERROR(Status)) return Status;
          if (Result) {
            *Segment = S;
            *Bus = B;
            *Device = D;
            *Function = F;
            return EFI_SUCCESS;
          }
        }
      }
    }
    if (S == HighestSegment) break;
    ++S;
    B = 0;
    D = 0;
    F = 0;
  }
  return EFI_NOT_FOUND;
}

// Finds the size by writing all ones to the BAR and reading back which address bits stick. The
// device's memory does not respond during the probe, so nothing else may use it meanwhile. *Size
// is written only when probe and restore both succeed, but the type flags and *BaseAddress are set
// earlier and may be filled in on an error return.
EFI_STATUS CheckGetPCIDeviceBAR(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 BarOffset,
                                BOOLEAN *IsMemory, BOOLEAN *Is64Bit, BOOLEAN *Prefetchable, UINT64 *BaseAddress,
                                UINT64 *Size) {
  if (IsMemory == nullptr || Is64Bit == nullptr || Prefetchable == nullptr || BaseAddress == nullptr ||
      Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // BarOffset must start a BAR in the current layout; a 64-bit BAR takes two dwords.
  EFI_STATUS Status;
  UINT32 Position = PCI_BASE_ADDRESS_0_OFFSET;
  // If the BAR at 0x10 is 64-bit, Position goes from 0x10 to 0x18. A BarOffset of 0x14, its upper
  // half, is then never met and is refused once the walk has passed the last BAR.
  while (Position != BarOffset) {
    if (Position > PCI_BASE_ADDRESS_5_OFFSET) return EFI_INVALID_PARAMETER;
    UINT32 Dword = 0;
    Status = PciConfigRead32(Segment, Bus, Device, Function, Position, &Dword);
    if (EFI_ERROR(Status)) return Status;
    Position += PciBarIs64Bit(Dword) ? 8 : 4;
  }
  // Catches a BarOffset just behind the last BAR, which the walk can reach exactly and so leave
  // the loop.
  if (Position > PCI_BASE_ADDRESS_5_OFFSET) return EFI_INVALID_PARAMETER;

  UINT32 Bar = 0;
  Status = PciConfigRead32(Segment, Bus, Device, Function, BarOffset, &Bar);
  if (EFI_ERROR(Status)) return Status;
  const BOOLEAN Wide = PciBarIs64Bit(Bar);
  UINT64 Original = Bar;
  if (Wide) {
    Status = PciConfigRead64(Segment, Bus, Device, Function, BarOffset, &Original);
    if (EFI_ERROR(Status)) return Status;
  }

  const BOOLEAN Io = PciBarIsIo(Bar);
  *IsMemory = Io ? FALSE : TRUE;
  *Is64Bit = Wide;
  // For an I/O BAR *Prefetchable keeps the caller's value.
  if (!Io) *Prefetchable = (Bar & PCI_BAR_MEM_PREFETCHABLE) != 0 ? TRUE : FALSE;
  *BaseAddress = PciBarBaseAddress(Original);

  // Memory decoding off for the probe. The status half of the dword is written with
  // its write-one-to-clear bits as 0, so that the device's error bits survive.
  UINT32 CommandStatus = 0;
  Status = PciConfigRead32(Segment, Bus, Device, Function, PCI_COMMAND_OFFSET, &CommandStatus);
  if (EFI_ERROR(Status)) return Status;
  // Status is the upper half of this dword, hence the shift by 16. Saved keeps the memory decode
  // bit as it was found, so writing it later brings back the earlier state.
  UINT32 Saved = CommandStatus & ~((UINT32)EFI_PCI_STATUS_WRITE_ONE_TO_CLEAR << 16);
  UINT32 DecodeOff = Saved & ~(UINT32)EFI_PCI_COMMAND_MEMORY_SPACE;
  Status = PciConfigWrite32(Segment, Bus, Device, Function, PCI_COMMAND_OFFSET, &DecodeOff);
  if (EFI_ERROR(Status)) return Status;

  // The all-ones probe; the register gets its value back, also after a failed step.
  // When that restore fails, the BAR may still hold the probe value (an address just
  // below 4 GB or at the top of memory space), so decoding stays off.
  EFI_STATUS ProbeStatus;
  EFI_STATUS RestoreStatus;
  if (Wide) {
    UINT64 Probe = 0xFFFFFFFFFFFFFFFFull;
    UINT64 ReadBack = 0;
    ProbeStatus = PciConfigWrite64(Segment, Bus, Device, Function, BarOffset, &Probe);
    if (!EFI_ERROR(ProbeStatus)) ProbeStatus = PciConfigRead64(Segment, Bus, Device, Function, BarOffset, &ReadBack);
    RestoreStatus = PciConfigWrite64(Segment, Bus, Device, Function, BarOffset, &Original);
    if (!EFI_ERROR(ProbeStatus)) ProbeStatus = RestoreStatus;
    // Negating the address mask gives the size: a read-back of 0xFFFFFFFFFFF0000C becomes
    // 0xFFFFFFFFFFF00000 without its encoding bits, and the size is 0x100000.
    if (!EFI_ERROR(ProbeStatus)) *Size = (UINT64)0 - (ReadBack & ~(UINT64)PCI_BAR_MEM_ENCODING_MASK);
  } else {
    UINT32 Probe = PCI_BAR_SIZE_PROBE;
    UINT32 ReadBack = 0;
    ProbeStatus = PciConfigWrite32(Segment, Bus, Device, Function, BarOffset, &Probe);
    if (!EFI_ERROR(ProbeStatus)) ProbeStatus = PciConfigRead32(Segment, Bus, Device, Function, BarOffset, &ReadBack);
    RestoreStatus = PciConfigWrite32(Segment, Bus, Device, Function, BarOffset, &Bar);
    if (!EFI_ERROR(ProbeStatus)) ProbeStatus = RestoreStatus;
    if (!EFI_ERROR(ProbeStatus)) {
      // A 256-byte I/O BAR with 16 address bits may read back 0x0000FF01. The mask 0xFF00 is
      // extended to 0xFFFFFF00, which gives size 0x100. A BAR that reads back 0 gives size 0.
      UINT32 Mask = ReadBack & ~(Io ? PCI_BAR_IO_ENCODING_MASK : PCI_BAR_MEM_ENCODING_MASK);
      // An I/O BAR that decodes only 16 address bits reads 0 in its upper half.
      if (Io && Mask != 0 && (Mask >> 16) == 0) Mask |= 0xFFFF0000u;
      *Size = (UINT32)(0u - Mask);
    }
  }

  // ProbeStatus is an error here in any case: either an earlier step failed or it took over
  // RestoreStatus.
  if (EFI_ERROR(RestoreStatus)) return ProbeStatus;
  Status = PciConfigWrite32(Segment, Bus, Device, Function, PCI_COMMAND_OFFSET, &Saved);
  // The probe's error comes before one from turning decoding back on.
  return EFI_ERROR(ProbeStatus) ? ProbeStatus : Status;
}
