#include "platform/host/ohci/FireWire.h"

#include <stdexcept>

#include "uefi/Ohci.h"

namespace host {

PciFunctionSpec OhciFunctionSpec(uint16_t VendorId, uint16_t DeviceId) {
  PciFunctionSpec Desc;
  Desc.VendorId = VendorId;
  Desc.DeviceId = DeviceId;
  Desc.ClassCode = kOhciClassCode;
  Desc.ConfigSize = 256;
  PciBarSpec Bar;
  Bar.Kind = PciBarKind::Memory32;
  Bar.Size = OHCI_REGISTER_BLOCK_SIZE;
  Desc.Bars = {Bar};
  return Desc;
}

FireWire::FireWire(Clock &Clock, DmaPort &Dma) : Clock_(Clock), Dma_(Dma), Cables_(&Clock) {}

OhciController &FireWire::AddController(const OhciController::Config &Config, DmaPort *Dma) {
  auto Controller = std::make_shared<OhciController>(Clock_, Dma != nullptr ? *Dma : Dma_, Config);
  Nodes_.push_back(Cables_.AddNode(Controller->Phy(), Controller.get()));
  Controllers_.push_back(Controller);
  return *Controller;
}

OhciController &FireWire::AddController(PciBus &Bus, uint32_t Device, uint32_t Function,
                                        const OhciController::Config &Config, const PciFunctionSpec &Desc) {
  if (Desc.Bars.empty() || (Desc.Bars[0].Kind != PciBarKind::Memory32 && Desc.Bars[0].Kind != PciBarKind::Memory64))
    throw std::invalid_argument("an OHCI function serves its registers at a memory BAR 0");
  PciFunction &Fn = Bus.AddFunction(Device, Function, Desc);
  OhciController &Controller = AddController(Config);
  Fn.AttachMmio(0, Controllers_.back());
  // Its interrupt goes to the function's pin (INTA# unless the description says otherwise).
  Controller.SetInterruptLine([&Fn](bool Level) { Fn.SetInterruptLevel(Level); });
  // Its DMA reaches memory while it and every bridge above it may master the bus.
  Controller.SetBusMasterGate([&Fn] {
    if (!Fn.BusMasterEnabled()) return false;
    for (const PciBridge *B = Fn.ParentBus().Upstream(); B != nullptr; B = B->ParentBus().Upstream())
      if (!B->BusMasterEnabled()) return false;
    return true;
  });
  return Controller;
}

Bus1394::NodeId FireWire::NodeOf(const OhciController &Controller) const {
  for (size_t i = 0; i < Controllers_.size(); ++i)
    if (Controllers_[i].get() == &Controller) return Nodes_[i];
  throw std::invalid_argument("not a controller of this machine");
}

Bus1394::NodeId FireWire::AttachDevice(OhciController &To, unsigned Ports, int Port) {
  return Cables_.AttachDevice(NodeOf(To), Ports, Port);
}

Bus1394::NodeId FireWire::AttachDevice(Bus1394::NodeId To, unsigned Ports, int Port) {
  return Cables_.AttachDevice(To, Ports, Port);
}

Bus1394::NodeId FireWire::AttachDevice(OhciController &To, const Bus1394::DeviceSpec &Dev, int Port) {
  return Cables_.AttachDevice(NodeOf(To), Dev, Port);
}

Bus1394::NodeId FireWire::AttachDevice(Bus1394::NodeId To, const Bus1394::DeviceSpec &Dev, int Port) {
  return Cables_.AttachDevice(To, Dev, Port);
}

unsigned FireWire::ConnectedPorts(const OhciController &Controller) const {
  Bus1394::NodeId Node = NodeOf(Controller);
  unsigned Count = 0;
  for (unsigned Port = 0; Port < Cables_.Phy(Node).PortCount(); ++Port) Count += Cables_.Peer(Node, Port, nullptr, nullptr);
  return Count;
}

}  // namespace host
