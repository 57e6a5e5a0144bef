// Building the 1394 side of an emulated machine: OHCI controllers (each with its PHY) on
// PCI functions, one cable world in which every connected group of nodes is a 1394 bus,
// and devices plugged into ports, in chains and trees. This is the API a machine
// description is turned into.
//
//   host::FireWire Fw(Firmware.Clock(), Firmware.Dma());
//   auto &Hc = Fw.AddController(Bridge.SecondaryBus(), 0, 0, {.Phy = {.Ports = 3}});
//   auto Camera = Fw.AttachDevice(Hc);             // lowest free port of Hc's PHY
//   auto Disk = Fw.AttachDevice(Camera, 2);        // a chain: a 2-port device behind it
//   Fw.RemoveAllDevices();                         // what an operator does at "remove"
//
// Lifetime: the Clock and the Dma must outlive the FireWire object and the PCI
// fabric (which holds the controllers as BAR handlers).
#pragma once

#include <memory>
#include <vector>

#include "platform/host/bus1394/Bus1394.h"
#include "platform/host/ohci/OhciController.h"
#include "platform/host/pci/PciFabric.h"

namespace host {

// PCI identity of an emulated OHCI function: class 0x0C0010 (serial bus, IEEE 1394,
// OHCI) with one 32-bit memory BAR of 2 KB for the register block.
inline constexpr uint32_t kOhciClassCode = 0x0C0010;
PciFunctionSpec OhciFunctionSpec(uint16_t VendorId = 0x104C, uint16_t DeviceId = 0x8023);

class FireWire {
 public:
  FireWire(Clock &Clock, DmaPort &Dma);
  FireWire(const FireWire &) = delete;
  FireWire &operator=(const FireWire &) = delete;

  // A controller on a PCI function at Device, Function of Bus (Desc: the function's PCI
  // identity and BARs; BAR 0 must be a memory BAR). Its register block serves BAR 0.
  OhciController &AddController(PciBus &Bus, uint32_t Device, uint32_t Function,
                                const OhciController::Config &Config = {},
                                const PciFunctionSpec &Desc = OhciFunctionSpec());
  // A controller that is plugged into nothing: the caller routes its register block (and
  // may give it a DMA port of its own instead of this object's).
  OhciController &AddController(const OhciController::Config &Config = {}, DmaPort *Dma = nullptr);

  const std::vector<std::shared_ptr<OhciController>> &Controllers() const { return Controllers_; }
  Bus1394 &Cables() { return Cables_; }
  // The node of a controller's PHY in the cable world.
  Bus1394::NodeId NodeOf(const OhciController &Controller) const;

  // A device with Ports ports, its port 0 plugged into Port (the lowest free port unless
  // given) of a controller's PHY or of another device. Resets the bus it joins.
  Bus1394::NodeId AttachDevice(OhciController &To, unsigned Ports = 1, int Port = -1);
  Bus1394::NodeId AttachDevice(Bus1394::NodeId To, unsigned Ports = 1, int Port = -1);
  // A device described in full: its PHY, its configuration ROM, whether it is powered.
  // Devices answer requests on the clock given to the constructor.
  Bus1394::NodeId AttachDevice(OhciController &To, const Bus1394::DeviceSpec &Dev, int Port = -1);
  Bus1394::NodeId AttachDevice(Bus1394::NodeId To, const Bus1394::DeviceSpec &Dev, int Port = -1);
  // Pulls every device's cables (each bus concerned resets).
  void RemoveAllDevices() { Cables_.DetachAllDevices(); }
  // Ports of a controller's PHY with a cable in them.
  unsigned ConnectedPorts(const OhciController &Controller) const;

 private:
  Clock &Clock_;
  DmaPort &Dma_;
  Bus1394 Cables_;
  std::vector<std::shared_ptr<OhciController>> Controllers_;
  std::vector<Bus1394::NodeId> Nodes_;
};

}  // namespace host
