// Device paths as text, node by node, in the UEFI node notation.
//
// A whole path is first copied into a working block in which every node's length is
// rounded up to a multiple of 4 and bit 7 of every type is set; the text forms read
// from that copy. The text grows piece by piece and never reaches 960 bytes: a piece
// that would make it do so is dropped whole.
//
// Malformed input never leads to a read outside the caller's path: the walk of the
// caller's path stops at a node shorter than its 4-byte header (so a missing end node
// inside zeroed memory ends the path there), a node shorter than the fixed fields of
// its kind prints "?", and texts inside a node are read no further than the node.
#include "efiutil/DevicePathText.h"

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"

namespace {

constexpr UINTN PIECE_BUFFER_SIZE = 4096;  // bytes: a piece holds at most 2047 characters
constexpr UINTN PIECE_MAX_CHARS = PIECE_BUFFER_SIZE / sizeof(CHAR16) - 1;
constexpr UINTN TEXT_CEILING = 960;        // bytes, terminator included, never reached
constexpr UINTN NODE_HEADER_SIZE = 4;
constexpr UINTN NODE_MAX_LENGTH = 0xFFFC;  // the largest length that stays a 16-bit value when rounded
constexpr UINTN COPY_TAIL_SIZE = 64;       // zero bytes after the working copy's end node

VOID *PoolAllocate(UINTN Size) {
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Block))) return nullptr;
  return Block;
}

// ---- Node fields (little-endian, any alignment) --------------------------------

struct NODE {
  const UINT8 *Bytes;
  UINTN Length;  // as the node's length field says (rounded in the working copy)
};

UINT8 U8(const NODE &n, UINTN Offset) { return n.Bytes[Offset]; }
UINT16 U16(const NODE &n, UINTN Offset) { return (UINT16)(n.Bytes[Offset] | (n.Bytes[Offset + 1] << 8)); }
UINT32 U32(const NODE &n, UINTN Offset) { return (UINT32)U16(n, Offset) | ((UINT32)U16(n, Offset + 2) << 16); }
UINT64 U64(const NODE &n, UINTN Offset) { return (UINT64)U32(n, Offset) | ((UINT64)U32(n, Offset + 4) << 32); }
EFI_GUID Guid(const NODE &n, UINTN Offset) {
  EFI_GUID g;
  g.Data1 = U32(n, Offset);
  g.Data2 = U16(n, Offset + 4);
  g.Data3 = U16(n, Offset + 6);
  for (UINTN i = 0; i < 8; ++i) g.Data4[i] = n.Bytes[Offset + 8 + i];
  return g;
}

UINTN NodeLengthField(const UINT8 *Bytes) { return (UINTN)Bytes[2] | ((UINTN)Bytes[3] << 8); }
bool IsEndEntire(const UINT8 *Bytes) { return (Bytes[0] & 0x7F) == 0x7F && Bytes[1] == 0xFF; }
bool IsEndInstance(const UINT8 *Bytes) { return (Bytes[0] & 0x7F) == 0x7F && Bytes[1] == 0x01; }

// ---- The growing text and its pieces -----------------------------------------------

// Which notation the ACPI nodes take: this library's own, or the UEFI standard text form
// that firmware writes (PcieRoot for PNP0A08; AcpiEx and AcpiExp by the standard's rules;
// with root shortcuts, PciRoot and PcieRoot for expanded nodes of root bridges too).
// Every other node reads the same in all of them.
enum TEXT_NOTATION { NOTATION_OWN, NOTATION_STANDARD, NOTATION_STANDARD_ROOTS };

struct GROWING_TEXT {
  CHAR16 *Text;  // pool text or NULL while empty
  UINTN Length;
  TEXT_NOTATION Notation;
};

// One piece, formatted into a pool buffer of 4096 bytes; with no memory, every
// operation on it does nothing and it is never appended.
struct PIECE {
  CHAR16 *Buffer;
  UINTN Length;
};

PIECE PieceStart() {
  PIECE p{(CHAR16 *)PoolAllocate(PIECE_BUFFER_SIZE), 0};
  if (p.Buffer != nullptr) p.Buffer[0] = 0;
  return p;
}

bool PieceFull(const PIECE &p) { return p.Buffer == nullptr || p.Length >= PIECE_MAX_CHARS; }

void PieceFormat(PIECE &p, const CHAR8 *Format, ...) {
  if (PieceFull(p)) return;
  va_list Args;
  va_start(Args, Format);
  p.Length += BufferPrintV(p.Buffer + p.Length, (PIECE_MAX_CHARS + 1 - p.Length) * sizeof(CHAR16), Format, Args) - 1;
  va_end(Args);
}

// An 8-bit text from Offset, ending at its terminator or at the end of the node.
// Returns the offset after the text's terminator (or the node's end).
UINTN PieceAsciiField(PIECE &p, const NODE &n, UINTN Offset) {
  for (; Offset < n.Length && n.Bytes[Offset] != 0; ++Offset) {
    if (!PieceFull(p)) p.Buffer[p.Length++] = (CHAR16)n.Bytes[Offset];
  }
  if (p.Buffer != nullptr) p.Buffer[p.Length] = 0;
  return Offset < n.Length ? Offset + 1 : n.Length;
}

// A CHAR16 text of at most Count characters from Offset, ending at its terminator.
void PieceWideField(PIECE &p, const NODE &n, UINTN Offset, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    CHAR16 c = (CHAR16)U16(n, Offset + i * 2);
    if (c == 0) break;
    if (!PieceFull(p)) p.Buffer[p.Length++] = c;
  }
  if (p.Buffer != nullptr) p.Buffer[p.Length] = 0;
}

// Appends the piece when the combined text stays below the ceiling; frees the piece.
void PieceAppend(GROWING_TEXT &t, PIECE &p) {
  if (p.Buffer == nullptr) return;
  if ((t.Length + p.Length + 1) * sizeof(CHAR16) < TEXT_CEILING) {
    UINTN NewLength = t.Length + p.Length;
    CHAR16 *Grown = (CHAR16 *)PoolAllocate((NewLength + 1) * sizeof(CHAR16));
    if (Grown != nullptr) {
      if (t.Text != nullptr) MemCopy(Grown, t.Text, t.Length * sizeof(CHAR16));
      MemCopy(Grown + t.Length, p.Buffer, (p.Length + 1) * sizeof(CHAR16));
      if (t.Text != nullptr) gBS->FreePool(t.Text);
      t.Text = Grown;
      t.Length = NewLength;
    }
  }
  gBS->FreePool(p.Buffer);
  p.Buffer = nullptr;
}

// Formats one piece and appends it.
void Append(GROWING_TEXT &t, const CHAR8 *Format, ...) {
  PIECE p = PieceStart();
  if (p.Buffer != nullptr) {
    va_list Args;
    va_start(Args, Format);
    p.Length = BufferPrintV(p.Buffer, PIECE_BUFFER_SIZE, Format, Args) - 1;
    va_end(Args);
  }
  PieceAppend(t, p);
}

// ---- Text forms -------------------------------------------------------------------

typedef void (*NODE_TEXT)(GROWING_TEXT &t, const NODE &n);

void PciText(GROWING_TEXT &t, const NODE &n) { Append(t, "Pci(0x%x,0x%x)", (UINT32)U8(n, 5), (UINT32)U8(n, 4)); }
void PcCardText(GROWING_TEXT &t, const NODE &n) { Append(t, "PcCard(0x%x)", (UINT32)U8(n, 4)); }
void MemoryMappedText(GROWING_TEXT &t, const NODE &n) {
  Append(t, "MemoryMapped(0x%x,0x%lx,0x%lx)", U32(n, 4), U64(n, 8), U64(n, 16));
}
void ControllerText(GROWING_TEXT &t, const NODE &n) { Append(t, "Ctrl(0x%x)", U32(n, 4)); }

void VendorText(GROWING_TEXT &t, const NODE &n, const CHAR8 *Word) {
  PIECE p = PieceStart();
  EFI_GUID g = Guid(n, 4);
  PieceFormat(p, "Ven%a(%g", Word, &g);
  if (n.Length > 20) {
    PieceFormat(p, ",");
    for (UINTN i = 20; i < n.Length && !PieceFull(p); ++i) PieceFormat(p, "%02x", (UINT32)U8(n, i));
  }
  PieceFormat(p, ")");
  PieceAppend(t, p);
}
void HwVendorText(GROWING_TEXT &t, const NODE &n) { VendorText(t, n, "Hw"); }
void MsgVendorText(GROWING_TEXT &t, const NODE &n) { VendorText(t, n, "Msg"); }
void MediaVendorText(GROWING_TEXT &t, const NODE &n) { VendorText(t, n, "Media"); }

void AcpiText(GROWING_TEXT &t, const NODE &n) {
  UINT32 Hid = U32(n, 4);
  UINT32 Uid = U32(n, 8);
  if ((Hid & 0xFFFF) != EISA_PNP_ID_PREFIX) {
    Append(t, "Acpi(0x%08x,0x%x)", Hid, Uid);
    return;
  }
  switch (Hid >> 16) {
    case 0x0301: Append(t, "Keyboard(0x%x)", Uid); break;
    case 0x0401: Append(t, "ParallelPort(0x%x)", Uid); break;
    case 0x0501: Append(t, "Serial(0x%x)", Uid); break;
    case 0x0604: Append(t, "Floppy(0x%x)", Uid); break;
    case 0x0A03: Append(t, "PciRoot(0x%x)", Uid); break;
    case 0x0A08:
      if (t.Notation != NOTATION_OWN) {
        Append(t, "PcieRoot(0x%x)", Uid);
        break;
      }
      [[fallthrough]];
    default: Append(t, "Acpi(PNP%04x,0x%x)", Hid >> 16, Uid); break;
  }
}

// The EISA text of a compressed identifier, e.g. PNP0A03, into a buffer of 8 characters.
void EisaIdText(UINT32 Id, CHAR16 (&Out)[8]) {
  BufferPrint(Out, sizeof Out, "%c%c%c%04x", (UINT32)(((Id >> 10) & 0x1F) + 0x40), (UINT32)(((Id >> 5) & 0x1F) + 0x40),
              (UINT32)((Id & 0x1F) + 0x40), Id >> 16);
}

// AcpiExp(HID,CID,UIDSTR) and AcpiEx(HID,CID,UID,HIDSTR,CIDSTR,UIDSTR) of an expanded ACPI
// node, the strings read from the node at their offsets.
void AcpiExpPiece(PIECE &p, const NODE &n, const CHAR16 *Hid, const CHAR16 *Cid, UINTN UidStr) {
  PieceFormat(p, "AcpiExp(%s,%s,", Hid, Cid);
  PieceAsciiField(p, n, UidStr);
  PieceFormat(p, ")");
}

void AcpiExPiece(PIECE &p, const NODE &n, const CHAR16 *Hid, const CHAR16 *Cid, UINT32 Uid, UINTN HidStr,
                 UINTN UidStr, UINTN CidStr) {
  PieceFormat(p, "AcpiEx(%s,%s,0x%x,", Hid, Cid, Uid);
  PieceAsciiField(p, n, HidStr);
  PieceFormat(p, ",");
  PieceAsciiField(p, n, CidStr);
  PieceFormat(p, ",");
  PieceAsciiField(p, n, UidStr);
  PieceFormat(p, ")");
}

// The standard text form of an expanded ACPI node: a CID of 0 is written "0"; AcpiExp
// when HIDSTR and CIDSTR are empty and UIDSTR is not, otherwise AcpiEx with every field;
// with root shortcuts, a node whose HID or CID names a PCI Express root bridge (PNP0A08)
// is PcieRoot, and one naming a PCI root bridge (PNP0A03, HID not PNP0A08) PciRoot, with
// UIDSTR when it has one and UID otherwise.
void StandardExpandedAcpiText(GROWING_TEXT &t, const NODE &n, UINTN HidStr, UINTN UidStr, UINTN CidStr) {
  constexpr UINT32 PCI_ROOT = EISA_PNP_ID_PREFIX | (0x0A03u << 16);
  constexpr UINT32 PCIE_ROOT = EISA_PNP_ID_PREFIX | (0x0A08u << 16);
  UINT32 HidId = U32(n, 4);
  UINT32 CidId = U32(n, 12);
  UINT32 Uid = U32(n, 8);
  CHAR16 Hid[8], Cid[8];
  EisaIdText(HidId, Hid);
  EisaIdText(CidId, Cid);
  if (CidId == 0) BufferPrint(Cid, sizeof Cid, "0");
  auto Empty = [&n](UINTN At) { return At >= n.Length || n.Bytes[At] == 0; };

  PIECE p = PieceStart();
  const CHAR8 *Root = nullptr;
  if (HidId == PCIE_ROOT || CidId == PCIE_ROOT) {
    Root = "PcieRoot";
  } else if (HidId == PCI_ROOT || CidId == PCI_ROOT) {
    Root = "PciRoot";
  }
  if (t.Notation == NOTATION_STANDARD_ROOTS && Root != nullptr) {
    PieceFormat(p, "%a(", Root);
    if (Empty(UidStr)) {
      PieceFormat(p, "0x%x", Uid);
    } else {
      PieceAsciiField(p, n, UidStr);
    }
    PieceFormat(p, ")");
  } else if (Empty(HidStr) && Empty(CidStr) && !Empty(UidStr)) {
    AcpiExpPiece(p, n, Hid, Cid, UidStr);
  } else {
    AcpiExPiece(p, n, Hid, Cid, Uid, HidStr, UidStr, CidStr);
  }
  PieceAppend(t, p);
}

void ExpandedAcpiText(GROWING_TEXT &t, const NODE &n) {
  CHAR16 Hid[8], Cid[8];
  EisaIdText(U32(n, 4), Hid);
  EisaIdText(U32(n, 12), Cid);
  UINT32 Uid = U32(n, 8);
  // HIDSTR, UIDSTR and CIDSTR follow each other from offset 16.
  UINTN HidStr = 16;
  UINTN UidStr = HidStr;
  while (UidStr < n.Length && n.Bytes[UidStr] != 0) ++UidStr;
  if (UidStr < n.Length) ++UidStr;
  UINTN CidStr = UidStr;
  while (CidStr < n.Length && n.Bytes[CidStr] != 0) ++CidStr;
  if (CidStr < n.Length) ++CidStr;
  if (t.Notation != NOTATION_OWN) {
    StandardExpandedAcpiText(t, n, HidStr, UidStr, CidStr);
    return;
  }
  bool HidStrEmpty = HidStr >= n.Length || n.Bytes[HidStr] == 0;
  bool CidStrEmpty = CidStr >= n.Length || n.Bytes[CidStr] == 0;

  PIECE p = PieceStart();
  if (HidStrEmpty && CidStrEmpty && Uid == 0) {
    AcpiExpPiece(p, n, Hid, Cid, UidStr);
  } else {
    AcpiExPiece(p, n, Hid, Cid, Uid, HidStr, UidStr, CidStr);
  }
  PieceAppend(t, p);
}

void AcpiAdrText(GROWING_TEXT &t, const NODE &n) {
  PIECE p = PieceStart();
  PieceFormat(p, "AcpiAdr(0x%x", U32(n, 4));
  for (UINTN Offset = 8; Offset + 4 <= n.Length && !PieceFull(p); Offset += 4) PieceFormat(p, ",0x%x", U32(n, Offset));
  PieceFormat(p, ")");
  PieceAppend(t, p);
}

void AtapiText(GROWING_TEXT &t, const NODE &n) {
  Append(t, "Ata(%a,%a,0x%x)", U8(n, 4) == 0 ? "Primary" : "Secondary", U8(n, 5) == 0 ? "Master" : "Slave",
         (UINT32)U16(n, 6));
}
void ScsiText(GROWING_TEXT &t, const NODE &n) { Append(t, "Scsi(0x%x,0x%x)", (UINT32)U16(n, 4), (UINT32)U16(n, 6)); }
void FibreText(GROWING_TEXT &t, const NODE &n) { Append(t, "Fibre(0x%lx,0x%lx)", U64(n, 8), U64(n, 16)); }
void F1394Text(GROWING_TEXT &t, const NODE &n) { Append(t, "I1394(%016lx)", U64(n, 8)); }
void UsbText(GROWING_TEXT &t, const NODE &n) { Append(t, "USB(0x%x,0x%x)", (UINT32)U8(n, 4), (UINT32)U8(n, 5)); }
void I2oText(GROWING_TEXT &t, const NODE &n) { Append(t, "I2O(0x%x)", U32(n, 4)); }
void InfinibandText(GROWING_TEXT &t, const NODE &n) {
  EFI_GUID Gid = Guid(n, 8);
  Append(t, "Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", U32(n, 4), &Gid, U64(n, 24), U64(n, 32), U64(n, 40));
}

void MacText(GROWING_TEXT &t, const NODE &n) {
  UINT8 IfType = U8(n, 36);
  UINTN Count = (IfType == 0 || IfType == 1) ? 6 : 32;
  PIECE p = PieceStart();
  PieceFormat(p, "MAC(");
  for (UINTN i = 0; i < Count; ++i) PieceFormat(p, "%02x", (UINT32)U8(n, 4 + i));
  PieceFormat(p, ",0x%x)", (UINT32)IfType);
  PieceAppend(t, p);
}

// The IP protocol number as the node notation writes it: TCP (6), UDP (17), or the number.
struct PROTOCOL_TEXT {
  CHAR16 Text[6];
};
PROTOCOL_TEXT ProtocolText(UINT16 Protocol) {
  PROTOCOL_TEXT p;
  BufferPrint(p.Text, sizeof p.Text, Protocol == 6 ? "TCP" : Protocol == 17 ? "UDP" : "%d", (UINT32)Protocol);
  return p;
}

void Ipv4Text(GROWING_TEXT &t, const NODE &n) {
  Append(t, "IPv4(%d.%d.%d.%d,%s,%a,%d.%d.%d.%d)", (UINT32)U8(n, 8), (UINT32)U8(n, 9), (UINT32)U8(n, 10),
         (UINT32)U8(n, 11), ProtocolText(U16(n, 16)).Text, U8(n, 18) == 1 ? "Static" : "DHCP",
         (UINT32)U8(n, 4), (UINT32)U8(n, 5), (UINT32)U8(n, 6), (UINT32)U8(n, 7));
}

void Ipv6Address(PIECE &p, const NODE &n, UINTN Offset) {
  for (UINTN i = 0; i < 16; i += 2) {
    PieceFormat(p, i == 0 ? "%02x%02x" : ":%02x%02x", (UINT32)U8(n, Offset + i), (UINT32)U8(n, Offset + i + 1));
  }
}
void Ipv6Text(GROWING_TEXT &t, const NODE &n) {
  PIECE p = PieceStart();
  PieceFormat(p, "IPv6(");
  Ipv6Address(p, n, 20);
  PieceFormat(p, ",%s,%a,", ProtocolText(U16(n, 40)).Text, U8(n, 42) == 1 ? "Static" : "DHCP");
  Ipv6Address(p, n, 4);
  PieceFormat(p, ")");
  PieceAppend(t, p);
}

void UartText(GROWING_TEXT &t, const NODE &n) {
  UINT64 BaudRate = U64(n, 8);
  UINT8 DataBits = U8(n, 16);
  UINT8 Parity = U8(n, 17);
  UINT8 StopBits = U8(n, 18);
  if (BaudRate == 0) {
    Append(t, "Uart(DEFAULT,");
  } else {
    Append(t, "Uart(%ld,", BaudRate);
  }
  if (DataBits == 0) {
    Append(t, "DEFAULT,");
  } else {
    Append(t, "%d,", (UINT32)DataBits);
  }
  static constexpr CHAR8 PARITY_LETTERS[] = "DNEOMS";
  Append(t, "%c,", (UINT32)(Parity < 6 ? PARITY_LETTERS[Parity] : u'x'));
  static constexpr const CHAR8 *STOP_BITS[] = {"D)", "1)", "1.5)", "2)"};
  Append(t, "%a", StopBits < 4 ? STOP_BITS[StopBits] : "x)");
}

struct USB_CLASS_NAME {
  UINT8 DeviceClass;
  const CHAR8 *Name;
};
constexpr USB_CLASS_NAME USB_CLASS_NAMES[] = {
    {1, "UsbAudio"},        {2, "UsbCDCControl"}, {3, "UsbHID"},         {6, "UsbImage"},
    {7, "UsbPrinter"},      {8, "UsbMassStorage"}, {9, "UsbHub"},        {10, "UsbCDCData"},
    {11, "UsbSmartCard"},   {14, "UsbVideo"},     {220, "UsbDiagnostic"}, {224, "UsbWireless"},
    {0, nullptr},
};

void UsbClassText(GROWING_TEXT &t, const NODE &n) {
  UINT32 VendorId = U16(n, 4);
  UINT32 ProductId = U16(n, 6);
  UINT8 DeviceClass = U8(n, 8);
  UINT32 SubClass = U8(n, 9);
  UINT32 Protocol = U8(n, 10);
  for (const USB_CLASS_NAME *Row = USB_CLASS_NAMES; Row->Name != nullptr; ++Row) {
    if (Row->DeviceClass == DeviceClass) {
      Append(t, "%a(0x%x,0x%x,0x%x,0x%x)", Row->Name, VendorId, ProductId, SubClass, Protocol);
      return;
    }
  }
  if (DeviceClass == 254 && SubClass >= 1 && SubClass <= 3) {
    static constexpr const CHAR8 *APPLICATION_CLASSES[] = {"UsbDeviceFirmwareUpdate", "UsbIrdaBridge",
                                                     "UsbTestAndMeasurement"};
    Append(t, "%a(0x%x,0x%x,0x%x)", APPLICATION_CLASSES[SubClass - 1], VendorId, ProductId, Protocol);
    return;
  }
  Append(t, "UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", VendorId, ProductId, (UINT32)DeviceClass, SubClass, Protocol);
}

void UsbWwidText(GROWING_TEXT &t, const NODE &n) {
  PIECE p = PieceStart();
  PieceFormat(p, "UsbWwid(0x%x,0x%x,0x%x,\"", (UINT32)U16(n, 6), (UINT32)U16(n, 8), (UINT32)U16(n, 4));
  PieceWideField(p, n, 10, (n.Length - 10) / 2);
  PieceFormat(p, "\")");
  PieceAppend(t, p);
}

void UnitText(GROWING_TEXT &t, const NODE &n) { Append(t, "Unit(0x%x)", (UINT32)U8(n, 4)); }
void SataText(GROWING_TEXT &t, const NODE &n) {
  Append(t, "Sata(0x%x,0x%x,0x%x)", (UINT32)U16(n, 4), (UINT32)U16(n, 6), (UINT32)U16(n, 8));
}

void IscsiText(GROWING_TEXT &t, const NODE &n) {
  UINT32 NetworkProtocol = U16(n, 4);
  UINT32 LoginOption = U16(n, 6);
  PIECE p = PieceStart();
  PieceFormat(p, "iSCSI(");
  PieceAsciiField(p, n, 18);
  PieceFormat(p, ",0x%x,0x%lx,", (UINT32)U16(n, 16), U64(n, 8));
  PieceAppend(t, p);
  Append(t, "%a,", (LoginOption & 0x0002) != 0 ? "CRC32C" : "None");
  Append(t, "%a,", (LoginOption & 0x0008) != 0 ? "CRC32C" : "None");
  Append(t, "%a,", (LoginOption & 0x0800) != 0 ? "None" : (LoginOption & 0x1000) != 0 ? "CHAP_UNI" : "CHAP_BI");
  Append(t, "%a)", NetworkProtocol == 0 ? "TCP" : "reserved");
}

void HardDriveText(GROWING_TEXT &t, const NODE &n) {
  UINT32 PartitionNumber = U32(n, 4);
  UINT8 SignatureType = U8(n, 41);
  if (SignatureType == 1) {
    Append(t, "HD(%d,%a,0x%08x,", PartitionNumber, "MBR", U32(n, 24));
  } else if (SignatureType == 2) {
    EFI_GUID Signature = Guid(n, 24);
    Append(t, "HD(%d,%a,%g,", PartitionNumber, "GPT", &Signature);
  } else {
    Append(t, "HD(%d,%d,0,", PartitionNumber, (UINT32)SignatureType);
  }
  Append(t, "0x%lx,0x%lx)", U64(n, 8), U64(n, 16));
}

void CdromText(GROWING_TEXT &t, const NODE &n) {
  Append(t, "CDROM(0x%x,0x%lx,0x%lx)", U32(n, 4), U64(n, 8), U64(n, 16));
}

void FilePathText(GROWING_TEXT &t, const NODE &n) {
  PIECE p = PieceStart();
  PieceWideField(p, n, 4, (n.Length - 4) / 2);
  PieceAppend(t, p);
}

void MediaProtocolText(GROWING_TEXT &t, const NODE &n) {
  EFI_GUID Protocol = Guid(n, 4);
  Append(t, "Media(%g)", &Protocol);
}

void BbsText(GROWING_TEXT &t, const NODE &n) {
  UINT32 DeviceType = U16(n, 4);
  static constexpr const CHAR8 *BBS_TYPES[] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
  PIECE p = PieceStart();
  if (DeviceType >= 1 && DeviceType <= 6) {
    PieceFormat(p, "BBS(%a,", BBS_TYPES[DeviceType - 1]);
  } else {
    PieceFormat(p, "BBS(0x%x,", DeviceType);
  }
  PieceAsciiField(p, n, 8);
  PieceFormat(p, ",0x%x)", (UINT32)U16(n, 6));
  PieceAppend(t, p);
}

void EndInstanceText(GROWING_TEXT &t, const NODE &) { Append(t, ","); }

struct NODE_FORM {
  UINT8 Type;
  UINT8 SubType;
  UINT8 MinLength;  // the node's header and fixed fields
  NODE_TEXT Text;
};

constexpr NODE_FORM NODE_FORMS[] = {
    {1, 1, 6, PciText},
    {1, 2, 5, PcCardText},
    {1, 3, 24, MemoryMappedText},
    {1, 4, 20, HwVendorText},
    {1, 5, 8, ControllerText},
    {2, 1, 12, AcpiText},
    {2, 2, 16, ExpandedAcpiText},
    {2, 3, 8, AcpiAdrText},
    {3, 1, 8, AtapiText},
    {3, 2, 8, ScsiText},
    {3, 3, 24, FibreText},
    {3, 4, 16, F1394Text},
    {3, 5, 6, UsbText},
    {3, 6, 8, I2oText},
    {3, 9, 48, InfinibandText},
    {3, 10, 20, MsgVendorText},
    {3, 11, 37, MacText},
    {3, 12, 19, Ipv4Text},
    {3, 13, 43, Ipv6Text},
    {3, 14, 19, UartText},
    {3, 15, 11, UsbClassText},
    {3, 16, 10, UsbWwidText},
    {3, 17, 5, UnitText},
    {3, 18, 10, SataText},
    {3, 19, 18, IscsiText},
    {4, 1, 42, HardDriveText},
    {4, 2, 24, CdromText},
    {4, 3, 20, MediaVendorText},
    {4, 4, 4, FilePathText},
    {4, 5, 20, MediaProtocolText},
    {5, 1, 8, BbsText},
    {0x7F, 1, 4, EndInstanceText},
    {0, 0, 0, nullptr},
};

// The table row of a node (bit 7 of the type ignored), or NULL.
const NODE_FORM *FindForm(const UINT8 *Bytes) {
  for (const NODE_FORM *Row = NODE_FORMS; Row->Text != nullptr; ++Row) {
    if (Row->Type == (Bytes[0] & 0x7F) && Row->SubType == Bytes[1]) return Row;
  }
  return nullptr;
}

// The text form of one node: its table row, or "?" when it has none or is too short for it.
void NodeText(GROWING_TEXT &t, const NODE &n) {
  const NODE_FORM *Row = FindForm(n.Bytes);
  if (Row != nullptr && n.Length >= Row->MinLength) {
    Row->Text(t, n);
  } else {
    Append(t, "?");
  }
}

// The finished text: the grown text, or an empty pool text when nothing was appended.
CHAR16 *Finish(GROWING_TEXT &t) {
  if (t.Text != nullptr) return t.Text;
  CHAR16 *Empty = (CHAR16 *)PoolAllocate(sizeof(CHAR16));
  if (Empty != nullptr) Empty[0] = 0;
  return Empty;
}

// The length of the caller's node, or 0 when the walk must stop there (end of the
// path, or a length too short for the header or too long to round).
UINTN UsableNodeLength(const UINT8 *Bytes) {
  if (IsEndEntire(Bytes)) return 0;
  UINTN Length = NodeLengthField(Bytes);
  return (Length < NODE_HEADER_SIZE || Length > NODE_MAX_LENGTH) ? 0 : Length;
}

// The working copy: the nodes at lengths rounded up to 4 (zero-filled), bit 7 of each
// type set, then an end node and a zero tail. NULL without memory.
UINT8 *MakeWorkingCopy(const UINT8 *Path) {
  UINTN Total = 0;
  for (const UINT8 *p = Path;;) {
    UINTN Length = UsableNodeLength(p);
    if (Length == 0) break;
    Total += (Length + 3) & ~(UINTN)3;
    p += Length;
  }
  UINTN Size = Total + NODE_HEADER_SIZE + COPY_TAIL_SIZE;
  UINT8 *Copy = (UINT8 *)PoolAllocate(Size);
  if (Copy == nullptr) return nullptr;
  MemFill(Copy, Size, 0);
  UINT8 *Out = Copy;
  for (const UINT8 *p = Path;;) {
    UINTN Length = UsableNodeLength(p);
    if (Length == 0) break;
    UINTN Rounded = (Length + 3) & ~(UINTN)3;
    MemCopy(Out, p, Length);
    // A node too short for the fixed fields of its kind keeps no kind in the copy, so
    // that it prints "?" as it does on its own, not fields made of the rounding's zeros.
    const NODE_FORM *Row = FindForm(p);
    if (Row != nullptr && Length < Row->MinLength) Out[0] = 0;
    Out[0] |= 0x80;
    Out[2] = (UINT8)(Rounded & 0xFF);
    Out[3] = (UINT8)(Rounded >> 8);
    Out += Rounded;
    p += Length;
  }
  Out[0] = 0xFF;  // END_DEVICE_PATH_TYPE with bit 7 set
  Out[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Out[2] = (UINT8)NODE_HEADER_SIZE;
  Out[3] = 0;
  return Copy;
}

CHAR16 *PathText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, TEXT_NOTATION Notation) {
  if (DevicePath == nullptr) return nullptr;
  UINT8 *Copy = MakeWorkingCopy((const UINT8 *)DevicePath);
  if (Copy == nullptr) return nullptr;

  GROWING_TEXT t;
  t.Text = nullptr;
  t.Length = 0;
  t.Notation = Notation;
  for (const UINT8 *p = Copy; !IsEndEntire(p); p += NodeLengthField(p)) {
    NODE n{p, NodeLengthField(p)};
    bool Separate = t.Length != 0 && !IsEndInstance(p) && t.Text[t.Length - 1] != u',';
    if (Separate) Append(t, "/");
    NodeText(t, n);
  }
  gBS->FreePool(Copy);
  return Finish(t);
}

}  // namespace

CHAR16 *DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) { return PathText(DevicePath, NOTATION_OWN); }

BOOLEAN DevicePathTextMatches(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Text) {
  if (DevicePath == nullptr || Text == nullptr) return FALSE;
  constexpr TEXT_NOTATION NOTATIONS[] = {NOTATION_OWN, NOTATION_STANDARD, NOTATION_STANDARD_ROOTS};
  for (TEXT_NOTATION Notation : NOTATIONS) {
    CHAR16 *Written = PathText(DevicePath, Notation);
    if (Written == nullptr) return FALSE;
    bool Equal = TextCompareNoCase(Written, Text) == 0;
    gBS->FreePool(Written);
    if (Equal) return TRUE;
  }
  return FALSE;
}

CHAR16 *DevicePathFirstNodeText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return nullptr;
  const UINT8 *Bytes = (const UINT8 *)DevicePath;
  GROWING_TEXT t;
  t.Text = nullptr;
  t.Length = 0;
  t.Notation = NOTATION_OWN;
  UINTN Length = UsableNodeLength(Bytes);
  if (Length == 0) {
    Append(t, "?");  // the end node, or a node too short to hold its own header
  } else {
    NODE n{Bytes, Length};
    NodeText(t, n);
  }
  return Finish(t);
}
