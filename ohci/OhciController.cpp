// The life of one OHCI controller while a sub-test uses it: opening it at its PCI
// location, bringing it up fully or only far enough to reach every register, and closing
// it with a soft reset before its buffers are given back.
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "ohci/OhciInternal.h"
#include "pci/PciSupportLib.h"

namespace {

constexpr UINT32 AT_BUFFER_SIZE = 4096;
constexpr UINT32 AR_DATA_SIZE = 8192;
constexpr UINT16 AR_BUFFER_SIZE = 1024;
constexpr UINTN AT_BUFFER_ALIGNMENT = 16;
constexpr UINTN AR_DESCRIPTOR_ALIGNMENT = 16;
constexpr UINTN AR_DATA_ALIGNMENT = 4;

// Values the start writes.
constexpr UINT32 ALL_ONES = 0xFFFFFFFFu;
constexpr UINT32 AT_RETRIES = (0u << OHCI_ATRetries_secondLimitShift) | (200u << OHCI_ATRetries_cycleLimitShift) |
                              (8u << OHCI_ATRetries_maxPhysRespRetriesShift) |
                              (2u << OHCI_ATRetries_maxATRespRetriesShift) |
                              (15u << OHCI_ATRetries_maxATReqRetriesShift);
static_assert(AT_RETRIES == 0x00C8082F);
constexpr UINT32 PHYSICAL_UPPER_BOUND = 0x00010000;
constexpr UINT32 INITIAL_BANDWIDTH_AVAILABLE = 4915;
constexpr UINT32 INITIAL_CHANNELS_AVAILABLE_HI = 0xFFFFFFFEu;  // channel 31 (broadcast) taken
constexpr UINT32 INITIAL_CHANNELS_AVAILABLE_LO = 0xFFFFFFFFu;
constexpr UINT32 CYCLE_TIMER_START = 1u << OHCI_IsochronousCycleTimer_cycleSecondsShift;
static_assert(CYCLE_TIMER_START == 0x02000000);

// A failing step of the start: its line (with the status), then the buffers go.
EFI_STATUS FailStart(OHCI_HOST_CONTROLLER *Hc, const CHAR8 *Message, EFI_STATUS Status) {
  LogPrint(Message, Status);
  ReleaseOhciResources(Hc);
  return Status;
}

// A failing step once the link may be up: the controller writes Self-ID packets into its
// buffer on every bus reset from then on, so it is stopped before the buffers are freed.
// A controller that cannot be stopped keeps them: leaking a buffer is safe, DMA into a
// freed one is not.
EFI_STATUS FailStartWithLinkOn(OHCI_HOST_CONTROLLER *Hc, const CHAR8 *Message, EFI_STATUS Status) {
  LogPrint(Message, Status);
  if (!EFI_ERROR(OhciSoftReset(Hc->OhciBase))) ReleaseOhciResources(Hc);
  return Status;
}

VOID FreeRaw(VOID **RawBuffer) {
  if (*RawBuffer != NULL) FreeAlignedBuffer(*RawBuffer);
  *RawBuffer = NULL;
}

VOID ReleaseAtBuffer(OHCI_AT_BUFFER *AtBuffer) {
  FreeRaw(&AtBuffer->RawBuffer);
  AtBuffer->Buffer = NULL;
  AtBuffer->Size = 0;
}

VOID ReleaseArContext(OHCI_AR_CONTEXT *ArContext) {
  FreeRaw(&ArContext->DescriptorRawBuffer);
  FreeRaw(&ArContext->DataRawBuffer);
  ArContext->Descriptors = NULL;
  ArContext->DescriptorCount = 0;
  ArContext->BufferSize = 0;
  ArContext->Data = NULL;
  ArContext->DataSize = 0;
}

// 1394a enhancements in the PHY (arbitration acceleration, multi-speed concatenation),
// and their use by the link, when the controller lets software program the PHY.
EFI_STATUS Init1394aFeatures(OHCI_HOST_CONTROLLER *Hc) {
  if ((Hc->Quirks & OHCI_QUIRK_NO_1394A_ENHANCEMENTS) != 0) return EFI_SUCCESS;
  if ((OhciRegRead(Hc->OhciBase, OHCI_HCControlSet) & OHCI_HCControl_programPhyEnable) == 0) return EFI_SUCCESS;
  EFI_STATUS Status = PhyRegSetBits(Hc->OhciBase, PHY_REG_1394A_FEATURES, PHY_Enab_accel | PHY_Enab_multi);
  if (EFI_ERROR(Status)) {
    LogPrint("Init1394aFeatures(): Enable 1394a enhancements in PHY layer Failed. (%r)\r\n", Status);
    return Status;
  }
  OhciRegWrite(Hc->OhciBase, OHCI_HCControlSet, OHCI_HCControl_aPhyEnhanceEnable);
  return EFI_SUCCESS;
}

// The bring-up of OpenOhciSelfIdReceive (Async FALSE): the Self-ID buffer and the link,
// nothing else; of OpenOhciAsyncReads (Async TRUE): also the AT request buffer and the AR
// response context, running once the link is on.
EFI_STATUS StartLinkOnly(OHCI_HOST_CONTROLLER *Hc, BOOLEAN Async) {
  VOID *Base = Hc->OhciBase;
  EFI_STATUS Status = AllocateAlignedBuffer(OHCI_SELF_ID_BUFFER_SIZE, &Hc->SelfIdRawBuffer,
                                            OHCI_SELF_ID_BUFFER_SIZE, &Hc->SelfIdBuffer);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "StartLinkOnly(): Allocate Self ID Receive Buffer Failed. (%r)\r\n", Status);
  if (Async) {
    Status = AllocateAtBuffer(&Hc->AtRequest, AT_BUFFER_SIZE);
    if (EFI_ERROR(Status))
      return FailStart(Hc, "StartLinkOnly(): Allocate AT Request Buffer Failed. (%r)\r\n", Status);
    Status = AllocateArContext(&Hc->ArResponse, AR_DATA_SIZE, AR_BUFFER_SIZE);
    if (EFI_ERROR(Status))
      return FailStart(Hc, "StartLinkOnly(): Allocate AR Response Buffer Failed. (%r)\r\n", Status);
  }
  Status = OhciSoftReset(Base);
  if (EFI_ERROR(Status)) return FailStart(Hc, "StartLinkOnly(): Soft-Reset Failed. (%r)\r\n", Status);
  Status = TurnOnLPS(Base);
  if (EFI_ERROR(Status)) return FailStart(Hc, "StartLinkOnly(): TurnOnLPS() Failed. (%r)\r\n", Status);
  OhciRegWrite(Base, OHCI_HCControlClear, OHCI_HCControl_noByteSwapData);
  ClearOhciInterrupts(Hc);
  OhciRegWrite(Base, OHCI_SelfIDBuffer, OhciDmaAddress(Hc->SelfIdBuffer));
  OhciRegWrite(Base, OHCI_LinkControlSet, OHCI_LinkControl_rcvSelfID);
  Status = TurnOnLinkEnable(Base);
  if (EFI_ERROR(Status))
    return FailStartWithLinkOn(Hc, "StartLinkOnly(): TurnOnLinkEnable() Failed. (%r)\r\n", Status);
  if (Async) {
    OhciRegWrite(Base, OHCI_ATRetries, AT_RETRIES);
    BuildArDescriptorProgram(&Hc->ArResponse);
    StartArContext(Base, OHCI_AsRspRcvContextBase, Hc->ArResponse.Descriptors);
  }
  return EFI_SUCCESS;
}

EFI_STATUS StartSelfIdReceive(OHCI_HOST_CONTROLLER *Hc) { return StartLinkOnly(Hc, FALSE); }
EFI_STATUS StartAsyncReads(OHCI_HOST_CONTROLLER *Hc) { return StartLinkOnly(Hc, TRUE); }

BOOLEAN IsPciLocation(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return Bus <= 255 && Device <= 31 && Function <= 7;
}

}  // namespace

EFI_STATUS GetOhciRegisterBase(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, VOID **OhciBase) {
  UINT32 Low;
  EFI_STATUS Status = PciConfigRead32(Segment, Bus, Device, Function, PCI_BASE_ADDRESS_0_OFFSET, &Low);
  if (EFI_ERROR(Status)) return Status;
  if (PciBarIsIo(Low)) return EFI_UNSUPPORTED;
  UINT64 Value = Low;
  if (PciBarIs64Bit(Low)) {
    UINT32 High;
    Status = PciConfigRead32(Segment, Bus, Device, Function, PCI_BASE_ADDRESS_1_OFFSET, &High);
    if (EFI_ERROR(Status)) return Status;
    Value |= (UINT64)High << 32;
  }
  // The BAR holds a bus address: the processor reaches the block at that address plus the
  // translation offset of the root bridge's window that holds it (outside every window,
  // at the BAR's value as it is).
  const UINT64 BusAddress = PciBarBaseAddress(Value);
  UINT64 Address = BusAddress;
  PciRootBridgeMemoryToHost(Segment, Bus, BusAddress, 1, &Address);
  // A register block above what a pointer of this target can hold cannot be reached.
  if ((UINT64)(UINTN)Address != Address) return EFI_UNSUPPORTED;
  *OhciBase = (VOID *)(UINTN)Address;
  return EFI_SUCCESS;
}

UINT32 OhciReadBusId(VOID *OhciBase) { return OhciRegRead(OhciBase, OHCI_BusID); }

VOID OhciReadIdentity(VOID *OhciBase, OHCI_IDENTITY *Identity) {
  Identity->Version = OhciRegRead(OhciBase, OHCI_Version);
  Identity->BusId = OhciRegRead(OhciBase, OHCI_BusID);
  Identity->BusOptions = OhciRegRead(OhciBase, OHCI_BusOptions);
  Identity->GuidHi = OhciRegRead(OhciBase, OHCI_GUIDHi);
  Identity->GuidLo = OhciRegRead(OhciBase, OHCI_GUIDLo);
  Identity->VendorId = OhciRegRead(OhciBase, OHCI_VendorID);
  Identity->HcControl = OhciRegRead(OhciBase, OHCI_HCControlSet);
}

namespace {

// A 1394 controller (base class 0x0C, sub-class 0x00) with the OHCI programming interface.
const PCI_CONFIG_MATCH kSerialBus1394 = {PCI_SUBCLASS_OFFSET, 2,
                                         ((UINT64)PCI_CLASS_SERIAL << 8) | PCI_CLASS_SERIAL_FIREWIRE};
const PCI_CONFIG_MATCH kOhciInterface = {PCI_PROG_IF_OFFSET, 1, PCI_IF_1394_OPEN_HCI};
const PCI_CONFIG_MATCH *const kOhciMatchList[] = {&kSerialBus1394, &kOhciInterface, nullptr};

}  // namespace

EFI_STATUS OhciNextAdapter(UINT32 *Segment, UINT32 *Bus, UINT32 *Device, UINT32 *Function) {
  for (;;) {
    EFI_STATUS Status = EnumeratePCISubsystem(Segment, Bus, Device, Function, kOhciMatchList, FALSE, FALSE);
    if (EFI_ERROR(Status) || *Function == 0) return Status;
  }
}

EFI_STATUS OhciSoftReset(VOID *OhciBase) {
  if (OhciBase == NULL) return EFI_INVALID_PARAMETER;
  OhciRegWrite(OhciBase, OHCI_HCControlSet, OHCI_HCControl_softReset);
  // The controller clears softReset once its reset is complete.
  return OhciWaitForBits(OhciBase, OHCI_HCControlSet, OHCI_HCControl_softReset, OHCI_WAIT_BITS_CLEAR,
                         OHCI_SOFT_RESET_POLL_COUNT, OHCI_SOFT_RESET_POLL_STEP_US, OHCI_STALL_FIRST, NULL);
}

VOID ClearOhciInterrupts(OHCI_HOST_CONTROLLER *Hc) {
  VOID *Base = Hc->OhciBase;
  OhciRegWrite(Base, OHCI_IntMaskClear, ALL_ONES);
  OhciRegWrite(Base, OHCI_IntEventClear, ALL_ONES);
  OhciRegWrite(Base, OHCI_IsoRecvIntMaskSet, ALL_ONES);
  Hc->IsoRecvContextMask = OhciRegRead(Base, OHCI_IsoRecvIntMaskSet);
  OhciRegWrite(Base, OHCI_IsoRecvIntMaskClear, ALL_ONES);
  OhciRegWrite(Base, OHCI_IsoRecvIntEventClear, ALL_ONES);
  OhciRegWrite(Base, OHCI_IsoXmitIntMaskSet, ALL_ONES);
  Hc->IsoXmitContextMask = OhciRegRead(Base, OHCI_IsoXmitIntMaskSet);
  OhciRegWrite(Base, OHCI_IsoXmitIntMaskClear, ALL_ONES);
  OhciRegWrite(Base, OHCI_IsoXmitIntEventClear, ALL_ONES);
}

EFI_STATUS AllocateAtBuffer(OHCI_AT_BUFFER *AtBuffer, UINT32 Size) {
  Size = (Size + 15) & ~15u;
  EFI_STATUS Status = AllocateAlignedBuffer(Size, &AtBuffer->RawBuffer, AT_BUFFER_ALIGNMENT, &AtBuffer->Buffer);
  if (EFI_ERROR(Status)) return Status;
  AtBuffer->Size = Size;
  return EFI_SUCCESS;
}

EFI_STATUS AllocateArContext(OHCI_AR_CONTEXT *ArContext, UINT32 DataSize, UINT16 BufferSize) {
  BufferSize = (UINT16)((BufferSize + 3) & ~3u);
  // A buffer size that wraps to 0 in 16 bits cannot cut the data buffer.
  if (BufferSize == 0 || DataSize == 0) return EFI_INVALID_PARAMETER;
  UINT32 Count = DataSize / BufferSize + (DataSize % BufferSize != 0 ? 1 : 0);
  VOID *Descriptors;
  EFI_STATUS Status = AllocateAlignedBuffer((UINTN)Count * sizeof(OHCI_DESCRIPTOR), &ArContext->DescriptorRawBuffer,
                                            AR_DESCRIPTOR_ALIGNMENT, &Descriptors);
  if (EFI_ERROR(Status)) return Status;
  ArContext->Descriptors = (OHCI_DESCRIPTOR *)Descriptors;
  ArContext->DescriptorCount = Count;
  Status = AllocateAlignedBuffer(DataSize, &ArContext->DataRawBuffer, AR_DATA_ALIGNMENT, &ArContext->Data);
  if (EFI_ERROR(Status)) return Status;
  ArContext->BufferSize = BufferSize;
  ArContext->DataSize = DataSize;
  return EFI_SUCCESS;
}

VOID BuildArDescriptorProgram(OHCI_AR_CONTEXT *ArContext) {
  constexpr UINT32 INPUT_MORE_CONTROL = (OHCI_CMD_INPUT_MORE << OHCI_DESCRIPTOR_cmdShift) | OHCI_DESCRIPTOR_s |
                                        (OHCI_KEY_STANDARD << OHCI_DESCRIPTOR_keyShift) |
                                        (OHCI_INT_ALWAYS << OHCI_DESCRIPTOR_iShift) |
                                        (OHCI_BRANCH_ALWAYS << OHCI_DESCRIPTOR_bShift);
  static_assert(INPUT_MORE_CONTROL == 0x283C0000);
  UINT32 Last = ArContext->DescriptorCount - 1;
  for (UINT32 Index = 0; Index <= Last; ++Index) {
    OHCI_DESCRIPTOR *Descriptor = &ArContext->Descriptors[Index];
    UINT32 ReqCount = Index < Last ? ArContext->BufferSize : ArContext->DataSize - Last * ArContext->BufferSize;
    Descriptor->Control = INPUT_MORE_CONTROL | (ReqCount & OHCI_DESCRIPTOR_reqCountMask);
    Descriptor->DataAddress = OhciDmaAddress(ArContext->Data) + Index * ArContext->BufferSize;
    Descriptor->BranchAddress = Index < Last ? OhciDmaAddress(&ArContext->Descriptors[Index + 1]) | 1 : 0;
    Descriptor->Status = ReqCount & OHCI_DESCRIPTOR_resCountMask;
  }
}

VOID StartArContext(VOID *OhciBase, UINT32 ContextBase, OHCI_DESCRIPTOR *Descriptors) {
  if ((OhciRegRead(OhciBase, ContextBase + OHCI_ContextControlSet) & OHCI_ContextControl_run) != 0) return;
  OhciRegWrite(OhciBase, ContextBase + OHCI_CommandPtr, (OhciDmaAddress(Descriptors) & ~0xEu) | 1);
  OhciRegWrite(OhciBase, ContextBase + OHCI_ContextControlSet, OHCI_ContextControl_run);
}

VOID ReleaseOhciResources(OHCI_HOST_CONTROLLER *Hc) {
  FreeRaw(&Hc->SelfIdRawBuffer);
  Hc->SelfIdBuffer = NULL;
  ReleaseAtBuffer(&Hc->AtRequest);
  ReleaseAtBuffer(&Hc->AtResponse);
  ReleaseArContext(&Hc->ArRequest);
  ReleaseArContext(&Hc->ArResponse);
  Hc->PriReqMask = 0;
  Hc->IsoXmitContextMask = 0;
  Hc->IsoRecvContextMask = 0;
}

EFI_STATUS EnableAccessToAllOhciRegisters(OHCI_HOST_CONTROLLER *Hc) {
  EFI_STATUS Status = OhciSoftReset(Hc->OhciBase);
  if (EFI_ERROR(Status)) return FailStart(Hc, "EnableAccessToAllOhciRegisters(): Soft-Reset Failed. (%r)\r\n", Status);
  Status = TurnOnLPS(Hc->OhciBase);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "EnableAccessToAllOhciRegisters(): TurnOnLPS() Failed. (%r)\r\n", Status);
  return EFI_SUCCESS;
}

EFI_STATUS Start1394HostController(OHCI_HOST_CONTROLLER *Hc) {
  VOID *Base = Hc->OhciBase;
  EFI_STATUS Status = AllocateAlignedBuffer(OHCI_SELF_ID_BUFFER_SIZE, &Hc->SelfIdRawBuffer,
                                            OHCI_SELF_ID_BUFFER_SIZE, &Hc->SelfIdBuffer);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "Start1394HostController(): Allocate Self ID Receive Buffer Failed. (%r)\r\n", Status);
  Status = AllocateAtBuffer(&Hc->AtRequest, AT_BUFFER_SIZE);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "Start1394HostController(): Allocate AT Request Buffer Failed. (%r)\r\n", Status);
  Status = AllocateAtBuffer(&Hc->AtResponse, AT_BUFFER_SIZE);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "Start1394HostController(): Allocate AT Response Buffer Failed. (%r)\r\n", Status);
  Status = AllocateArContext(&Hc->ArRequest, AR_DATA_SIZE, AR_BUFFER_SIZE);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "Start1394HostController(): Allocate AR Request Buffer Failed. (%r)\r\n", Status);
  Status = AllocateArContext(&Hc->ArResponse, AR_DATA_SIZE, AR_BUFFER_SIZE);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "Start1394HostController(): Allocate AR Response Buffer Failed. (%r)\r\n", Status);

  Status = OhciSoftReset(Base);
  if (EFI_ERROR(Status)) return FailStart(Hc, "Start1394HostController(): Soft-Reset Failed. (%r)\r\n", Status);
  UINT32 Version = OhciRegRead(Base, OHCI_Version);
  if ((Version & OHCI_Version_Mask) != OHCI_VERSION_1_1 && (Version & OHCI_Version_Mask) != OHCI_VERSION_1_0) {
    LogPrint("OHCI Version Unsupported. (OHCI_VERSION == 0x%08x)\r\n", Version);
    ReleaseOhciResources(Hc);
    return EFI_UNSUPPORTED;
  }
  Status = TurnOnLPS(Base);
  if (EFI_ERROR(Status)) return FailStart(Hc, "Start1394HostController(): TurnOnLPS() Failed. (%r)\r\n", Status);
  OhciRegWrite(Base, OHCI_HCControlClear, OHCI_HCControl_noByteSwapData);
  ClearOhciInterrupts(Hc);

  OhciRegWrite(Base, OHCI_FairnessControl, OHCI_FairnessControl_pri_reqMask);
  Hc->PriReqMask = OhciRegRead(Base, OHCI_FairnessControl) & OHCI_FairnessControl_pri_reqMask;
  OhciRegWrite(Base, OHCI_FairnessControl, 0);
  OhciRegWrite(Base, OHCI_ATRetries, AT_RETRIES);
  OhciRegWrite(Base, OHCI_PhysicalUpperBound, PHYSICAL_UPPER_BOUND);
  OhciRegWrite(Base, OHCI_SelfIDBuffer, OhciDmaAddress(Hc->SelfIdBuffer));
  OhciRegWrite(Base, OHCI_LinkControlClear, OHCI_LinkControl_rcvPhyPkt);
  OhciRegWrite(Base, OHCI_LinkControlSet, OHCI_LinkControl_rcvSelfID);

  Status = PhyRegSetBits(Base, PHY_REG_LCTRL_CONTENDER, PHY_LCtrl | PHY_Contender);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "Start1394HostController(): Set Contender, LCtrl Bits Failed. (%r)\r\n", Status);
  Status = PhyRegSetBits(Base, PHY_REG_RHB_IBR, PHY_RHB);
  if (EFI_ERROR(Status)) return FailStart(Hc, "Start1394HostController(): Set RHB Failed. (%r)\r\n", Status);
  Status = Init1394aFeatures(Hc);
  if (EFI_ERROR(Status))
    return FailStart(Hc, "Start1394HostController(): Init1394aFeatures() Failed. (%r)\r\n", Status);

  Status = TurnOnLinkEnable(Base);
  if (EFI_ERROR(Status))
    return FailStartWithLinkOn(Hc, "Start1394HostController(): TurnOnLinkEnable() Failed. (%r)\r\n", Status);
  Status = PhyBusReset(Base);
  if (EFI_ERROR(Status))
    return FailStartWithLinkOn(Hc, "Start1394HostController(): PhyBusReset() Failed. (%r)\r\n", Status);

  OhciRegWrite(Base, OHCI_PhyReqFilterLoSet, ALL_ONES);
  OhciRegWrite(Base, OHCI_PhyReqFilterHiSet, ALL_ONES);
  OhciRegWrite(Base, OHCI_AsReqFilterLoSet, ALL_ONES);
  OhciRegWrite(Base, OHCI_AsReqFilterHiSet, ALL_ONES);
  OhciRegWrite(Base, OHCI_InitialChannelsAvailableLo, INITIAL_CHANNELS_AVAILABLE_LO);
  OhciRegWrite(Base, OHCI_InitialBandwidthAvailable, INITIAL_BANDWIDTH_AVAILABLE);
  OhciRegWrite(Base, OHCI_InitialChannelsAvailableHi, INITIAL_CHANNELS_AVAILABLE_HI);
  OhciRegWrite(Base, OHCI_IsochronousCycleTimer, CYCLE_TIMER_START);
  OhciRegWrite(Base, OHCI_LinkControlClear, OHCI_LinkControl_cycleTimerEnable);
  OhciRegWrite(Base, OHCI_LinkControlSet, OHCI_LinkControl_cycleMaster);

  BuildArDescriptorProgram(&Hc->ArRequest);
  StartArContext(Base, OHCI_AsReqRcvContextBase, Hc->ArRequest.Descriptors);
  BuildArDescriptorProgram(&Hc->ArResponse);
  StartArContext(Base, OHCI_AsRspRcvContextBase, Hc->ArResponse.Descriptors);
  return EFI_SUCCESS;
}

EFI_STATUS OpenHostController(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, OHCI_HOST_CONTROLLER **Hc,
                              EFI_STATUS (*BringUp)(OHCI_HOST_CONTROLLER *), const OHCI_QUIRK_ENTRY *Quirks) {
  if (!IsPciLocation(Bus, Device, Function) || Hc == NULL) return EFI_INVALID_PARAMETER;
  OHCI_HOST_CONTROLLER *Record = (OHCI_HOST_CONTROLLER *)AllocZeroedBuffer(sizeof(OHCI_HOST_CONTROLLER));
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = GetOhciRegisterBase(Segment, Bus, Device, Function, &Record->OhciBase);
  UINT32 Ids = 0;  // vendor ID in the low half, device ID in the high one
  if (!EFI_ERROR(Status)) Status = PciConfigRead32(Segment, Bus, Device, Function, PCI_VENDOR_ID_OFFSET, &Ids);
  if (!EFI_ERROR(Status)) {
    Record->Quirks = OhciQuirksOf(Quirks, (UINT16)Ids, (UINT16)(Ids >> 16));
    Status = BringUp(Record);
  }
  if (EFI_ERROR(Status)) {
    // A bring-up that could not stop the controller left its DMA buffers in the record;
    // they stay allocated, the record itself goes.
    gBS->FreePool(Record);
    return Status;
  }
  *Hc = Record;
  return EFI_SUCCESS;
}

EFI_STATUS OpenAndStart1394HostController(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                                          OHCI_HOST_CONTROLLER **Hc) {
  return OpenHostController(Segment, Bus, Device, Function, Hc, Start1394HostController, gOhciQuirks);
}

EFI_STATUS OpenOhciRegisterAccess(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                                  OHCI_HOST_CONTROLLER **Hc) {
  return OpenHostController(Segment, Bus, Device, Function, Hc, EnableAccessToAllOhciRegisters, gOhciQuirks);
}

EFI_STATUS OpenOhciSelfIdReceive(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                                 OHCI_HOST_CONTROLLER **Hc) {
  return OpenHostController(Segment, Bus, Device, Function, Hc, StartSelfIdReceive, gOhciQuirks);
}

EFI_STATUS OpenOhciAsyncReads(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                              OHCI_HOST_CONTROLLER **Hc) {
  return OpenHostController(Segment, Bus, Device, Function, Hc, StartAsyncReads, gOhciQuirks);
}

EFI_STATUS Close1394HostController(OHCI_HOST_CONTROLLER *Hc) {
  if (Hc == NULL || Hc->OhciBase == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = OhciSoftReset(Hc->OhciBase);
  if (EFI_ERROR(Status)) return Status;
  ReleaseOhciResources(Hc);
  gBS->FreePool(Hc);
  return EFI_SUCCESS;
}
