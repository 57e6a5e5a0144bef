// The field tool's view of the controllers: the walk that numbers them as ListDevices
// does, their identity registers, and the PHY register pages.
#include "efiutil/DevicePathText.h"
#include "efiutil/EfiDriverLib.h"
#include "ohci/Ohci.h"
#include "pci/PciSupportLib.h"
#include "platform/efi/fwinfo/FwInfo.h"
#include "platform/efi/fwinfo/FwInfoInternal.h"

namespace {

const CHAR8 *YesNo(BOOLEAN Value) { return Value ? "yes" : "no"; }

EFI_STATUS NextController(FWINFO_CONTROLLER *Cursor) {
  return OhciNextAdapter(&Cursor->Segment, &Cursor->Bus, &Cursor->Device, &Cursor->Function);
}

VOID BeginWalk(FWINFO_CONTROLLER *Cursor) {
  Cursor->Index = 0;
  Cursor->Segment = Cursor->Bus = Cursor->Device = Cursor->Function = PCI_ENUMERATION_START;
}

// The size in bytes that a BusOptions max_rec code gives (2^(max_rec + 1)), 0 for a
// reserved code.
UINT32 MaxReceiveBytes(UINT32 BusOptions) {
  const UINT32 Code = (BusOptions >> OHCI_BusOptions_max_recShift) & 0xF;
  return Code >= 1 && Code <= 13 ? 1u << (Code + 1) : 0;
}

}  // namespace

const CHAR8 *SpeedName(UINT32 Code) {
  static const CHAR8 *const kNames[] = {"S100", "S200", "S400", "S800"};
  return Code < 4 ? kNames[Code] : "S?";
}

EFI_STATUS FindController(UINT32 Index, FWINFO_CONTROLLER *Controller) {
  FWINFO_CONTROLLER Cursor;
  BeginWalk(&Cursor);
  for (UINT32 Number = 0;; ++Number) {
    EFI_STATUS Status = NextController(&Cursor);
    if (Status == EFI_NOT_FOUND) {
      OutMessage("fwinfo: no OHCI controller with index %d\r\n", Index);
      return EFI_NOT_FOUND;
    }
    if (EFI_ERROR(Status)) {
      OutMessage("fwinfo: the PCI walk failed (%r)\r\n", Status);
      return Status;
    }
    if (Number == Index) {
      *Controller = Cursor;
      Controller->Index = Index;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS ListControllers() {
  FWINFO_CONTROLLER Cursor;
  BeginWalk(&Cursor);
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT32 Index = 0;; ++Index) {
    EFI_STATUS Status = NextController(&Cursor);
    if (Status == EFI_NOT_FOUND) {
      if (Index == 0) OutText("No OHCI 1394 controller found.\r\n");
      return Result;
    }
    if (EFI_ERROR(Status)) {
      OutMessage("fwinfo: the PCI walk failed (%r)\r\n", Status);
      return Status;
    }
    Cursor.Index = Index;
    UINT16 VendorId = 0, DeviceId = 0;
    Status = PciConfigRead16(Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function, PCI_VENDOR_ID_OFFSET,
                             &VendorId);
    if (!EFI_ERROR(Status))
      Status = PciConfigRead16(Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function, PCI_DEVICE_ID_OFFSET,
                               &DeviceId);
    REGISTER_WINDOW Window;
    if (!EFI_ERROR(Status)) Status = OpenRegisterWindow(&Cursor, FALSE, &Window);
    if (EFI_ERROR(Status)) {
      OutMessage("fwinfo: controller %d (S%02x:B%02x:D%02x:F%02x) cannot be read (%r)\r\n", Index,
                 Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function, Status);
      Result = Status;
      continue;
    }
    OHCI_IDENTITY Id;
    OhciReadIdentity(Window.OhciBase, &Id);
    CloseRegisterWindow(&Window);

    CHAR16 *Path = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *DevicePath =
        PciFunctionDevicePath(Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function);
    if (DevicePath != nullptr) Path = DevicePathText(DevicePath);
    const UINT32 Version = (Id.Version & OHCI_Version_versionMask) >> OHCI_Version_versionShift;
    const UINT32 Revision = Id.Version & OHCI_Version_revisionMask;
    RecordBegin(u"Controller", "Controller %d", Index);
    RecordField("Index", "%d", Index);
    RecordField("Device path", "%s", Path != nullptr ? Path : u"(none)");
    RecordField("Location", "S%02x:B%02x:D%02x:F%02x", Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function);
    RecordField("Vendor ID", "0x%04x", (UINT32)VendorId);
    RecordField("Device ID", "0x%04x", (UINT32)DeviceId);
    RecordField("OHCI version", "%x.%02x", Version, Revision);
    RecordField("GUID", "%08x%08x", Id.GuidHi, Id.GuidLo);
    RecordField("Link speed", "%a", SpeedName(Id.BusOptions & OHCI_BusOptions_Lnk_spdMask));
    RecordField("Max receive", "%d", MaxReceiveBytes(Id.BusOptions));
    RecordEnd();
    if (Path != nullptr) gBS->FreePool(Path);
  }
}

EFI_STATUS ShowPhyRegisters(const FWINFO_CONTROLLER *Controller) {
  HELD_CONTROLLER Held;
  EFI_STATUS Status = HoldController(Controller, HOLD_REGISTERS, &Held);
  if (EFI_ERROR(Status)) return Status;
  VOID *Base = Held.Hc->OhciBase;

  UINT8 Reg[8] = {};
  Status = PhyRegReadPhysicalId(Base, &Reg[PHY_REG_PHYSICAL_ID]);
  for (UINT32 R = PHY_REG_RHB_IBR; R <= PHY_REG_1394A_FEATURES && !EFI_ERROR(Status); ++R)
    Status = PhyRegRead(Base, R, &Reg[R]);
  UINT8 Select = 0;
  if (!EFI_ERROR(Status)) Status = PhyRegRead(Base, PHY_REG_PAGE_PORT_SELECT, &Select);
  if (EFI_ERROR(Status)) {
    OutMessage("fwinfo: controller %d: reading the PHY registers failed (%r)\r\n", Controller->Index, Status);
    ReleaseController(&Held);
    return Status;
  }
  const UINT32 Ports = Reg[PHY_REG_TOTAL_PORTS] & PHY_Total_portsMask;
  RecordBegin(u"PhyBase", "Controller %d PHY (S%02x:B%02x:D%02x:F%02x)", Controller->Index, Controller->Segment,
              Controller->Bus, Controller->Device, Controller->Function);
  RecordField("Index", "%d", Controller->Index);
  RecordField("Physical ID", "%d", (UINT32)((Reg[PHY_REG_PHYSICAL_ID] & PHY_Physical_IDMask) >> PHY_Physical_IDShift));
  RecordField("Root", "%a", YesNo((Reg[PHY_REG_PHYSICAL_ID] & PHY_R) != 0));
  RecordField("Cable power", "%a", YesNo((Reg[PHY_REG_PHYSICAL_ID] & PHY_PS) != 0));
  RecordField("Gap count", "%d", (UINT32)(Reg[PHY_REG_RHB_IBR] & PHY_Gap_countMask));
  RecordField("Speed", "%a", SpeedName(Reg[PHY_REG_SPEED_DELAY] >> PHY_Max_speedShift));
  RecordField("Contender", "%a", YesNo((Reg[PHY_REG_LCTRL_CONTENDER] & PHY_Contender) != 0));
  RecordField("Link active", "%a", YesNo((Reg[PHY_REG_LCTRL_CONTENDER] & PHY_LCtrl) != 0));
  RecordField("Ports", "%d", Ports);
  RecordEnd();

  // Each port's status page, then the vendor page; the page and port selection is put
  // back as it was.
  static const OUT_COLUMN kPortColumns[] = {{"Port", 6},  {"Connected", 11}, {"Bias", 6}, {"Peer", 8},
                                            {"Speed", 7}, {"Disabled", 10},  {"Fault", 5}};
  if (Ports > PHY_MAX_PORTS) {
    OutMessage("fwinfo: controller %d: the PHY reports %d ports, more than %d\r\n", Controller->Index, Ports,
               PHY_MAX_PORTS);
    Status = EFI_DEVICE_ERROR;
  }
  BOOLEAN HeaderShown = FALSE;
  for (UINT32 Port = 0; Port < Ports && !EFI_ERROR(Status); ++Port) {
    UINT8 PortStatus = 0, PortStatus2 = 0;
    Status = PhyRegWrite(Base, PHY_REG_PAGE_PORT_SELECT, (UINT8)((PHY_PAGE_PORT_STATUS << PHY_Page_selectShift) | Port));
    if (!EFI_ERROR(Status)) Status = PhyRegRead(Base, PHY_REG_PORT_STATUS, &PortStatus);
    if (!EFI_ERROR(Status)) Status = PhyRegRead(Base, PHY_REG_PORT_STATUS2, &PortStatus2);
    if (EFI_ERROR(Status)) break;
    if (!HeaderShown) {
      OutText("\r\n");
      TableBegin(u"PhyPort", kPortColumns, sizeof kPortColumns / sizeof kPortColumns[0]);
      HeaderShown = TRUE;
    }
    const BOOLEAN Connected = (PortStatus & PHY_Connected) != 0;
    // The peer's role and the speed mean something only on an active port: connected,
    // with bias from the peer (a powered PHY), not disabled.
    const BOOLEAN Active = Connected && (PortStatus & PHY_Bias) != 0 && (PortStatus & PHY_Disabled) == 0;
    TableCell("%d", Port);
    TableCell("%a", YesNo(Connected));
    TableCell("%a", YesNo((PortStatus & PHY_Bias) != 0));
    TableCell("%a", !Active ? "-" : (PortStatus & PHY_Child) != 0 ? "child" : "parent");
    TableCell("%a", Active ? SpeedName(PortStatus2 >> PHY_Negotiated_speedShift) : "-");
    TableCell("%a", YesNo((PortStatus & PHY_Disabled) != 0));
    TableCell("%a", YesNo((PortStatus2 & PHY_Fault) != 0));
    TableRowEnd();
  }
  UINT8 Vendor[PHY_REG_COUNT] = {};
  if (!EFI_ERROR(Status))
    Status = PhyRegWrite(Base, PHY_REG_PAGE_PORT_SELECT, (UINT8)(PHY_PAGE_VENDOR_ID << PHY_Page_selectShift));
  for (UINT32 R = PHY_REG_COMPLIANCE_LEVEL; R < PHY_REG_COUNT && !EFI_ERROR(Status); ++R)
    Status = PhyRegRead(Base, R, &Vendor[R]);
  const EFI_STATUS Restored = PhyRegWrite(Base, PHY_REG_PAGE_PORT_SELECT, Select);
  if (EFI_ERROR(Status)) {
    OutMessage("fwinfo: controller %d: reading the PHY register pages failed (%r)\r\n", Controller->Index, Status);
  } else {
    auto Three = [&Vendor](UINT32 First) {
      return ((UINT32)Vendor[First] << 16) | ((UINT32)Vendor[First + 1] << 8) | Vendor[First + 2];
    };
    OutText("\r\n");
    RecordBegin(u"PhyVendor", "Controller %d PHY vendor page", Controller->Index);
    RecordField("Index", "%d", Controller->Index);
    RecordField("Compliance", "%d", (UINT32)Vendor[PHY_REG_COMPLIANCE_LEVEL]);
    RecordField("Vendor ID", "0x%06x", Three(PHY_REG_VENDOR_ID));
    RecordField("Product ID", "0x%06x", Three(PHY_REG_PRODUCT_ID));
    RecordEnd();
  }
  if (!EFI_ERROR(Status) && EFI_ERROR(Restored)) {
    OutMessage("fwinfo: controller %d: the PHY page selection could not be put back (%r)\r\n", Controller->Index,
               Restored);
    Status = Restored;
  }
  const EFI_STATUS Released = ReleaseController(&Held);
  return EFI_ERROR(Status) ? Status : Released;
}
