// An emulated IEEE 1394a-2000 cable PHY: 0 to 16 ports, the base registers 0-7 and the
// paged registers 8-15 (page 0: port status of the selected port, page 1: vendor
// identification). Writing IBR asks the bus for a (long) bus reset; the bus reports
// back the outcome of tree identification (physical ID, root, child ports). A port is
// connected when a cable leads to another PHY, and sees bias only when that PHY is
// powered: a cable to an unpowered device is connected without bias, and takes no part
// in the bus. PHY configuration packets set RHB and Gap_count; Gap_count returns to 63
// at the second bus reset after it was last set (by a packet or a register write).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace host {

class Phy1394a {
 public:
  static constexpr unsigned kMaxPorts = 16;

  struct Config {
    unsigned Ports = 3;            // Total_ports, 0..16
    int ReportedPorts = -1;        // what register 2's Total_ports field reads (0..31); -1: Ports
    uint8_t MaxSpeed = 2;          // Max_speed and the Self-ID sp field: 0 S100, 1 S200, 2 S400
    uint8_t Delay = 0;             // Delay (register 3)
    uint8_t PowerClass = 0;        // Pwr_class (register 4), the Self-ID pwr field
    bool Contender = false;        // Contender at power reset
    bool LinkActive = true;        // LCtrl at power reset
    uint8_t GapCount = 0x3F;       // Gap_count at power reset
    uint8_t ComplianceLevel = 1;   // page 1, register 8: 1 for IEEE 1394a-2000
    uint32_t VendorId = 0x00A0B0;  // page 1, registers 10-12
    uint32_t ProductId = 0x000394; // page 1, registers 13-15
  };

  // A port's role after tree identification.
  enum class PortRole : uint8_t { Disconnected, Parent, Child };

  explicit Phy1394a(const Config &config);

  const Config &Settings() const { return Config_; }
  unsigned PortCount() const { return Config_.Ports; }

  // Register access over the link-PHY interface (addr 0..15).
  uint8_t ReadRegister(unsigned addr) const;
  void WriteRegister(unsigned addr, uint8_t value);
  // Every register write the PHY received, as (addr, value), in order.
  struct RegisterWrite {
    unsigned Addr;
    uint8_t Value;
  };
  const std::vector<RegisterWrite> &Writes() const { return Writes_; }
  // Whether Writes() grows (on unless turned off).
  void KeepWrites(bool Keep) { KeepWrites_ = Keep; }

  // Cable state, driven by the bus: a cable in the port, and bias from the PHY at its
  // other end (never without a cable).
  void SetConnected(unsigned port, bool connected, bool bias = true);
  bool Connected(unsigned port) const { return port < kMaxPorts && Ports_[port].Connected; }
  bool Bias(unsigned port) const { return port < kMaxPorts && Ports_[port].Bias; }

  // A PHY packet seen on the bus (its first quadlet): a PHY configuration packet sets RHB
  // when its R bit is set (on the PHY whose phy_ID root_ID names; cleared on the others)
  // and Gap_count when its T bit is set. Returns true for a link-on packet addressed to
  // this PHY.
  bool PhyPacketReceived(uint32_t quadlet);
  // A bus reset has begun: Gap_count returns to 63 if it was not set since the last one.
  void BusResetBegins();

  // The outcome of tree identification, driven by the bus.
  void SetTreeResult(unsigned physicalId, bool root, const std::array<PortRole, kMaxPorts> &roles);
  PortRole RoleOf(unsigned port) const { return port < kMaxPorts ? Ports_[port].Role : PortRole::Disconnected; }

  // What the PHY's Self-ID packets carry.
  bool RootHoldoff() const { return (Reg1_ & 0x80) != 0; }
  bool Contender() const { return (Reg4_ & 0x40) != 0; }
  bool LinkActiveControl() const { return (Reg4_ & 0x80) != 0; }
  uint8_t GapCount() const { return Reg1_ & 0x3F; }
  uint8_t PowerClass() const { return Reg4_ & 0x07; }
  uint8_t Features() const { return Reg5_; }  // register 5
  unsigned PhysicalId() const { return PhysicalId_; }
  bool IsRoot() const { return Root_; }

  // Called when software sets IBR (initiate bus reset) or ISBR (short bus reset).
  void SetBusResetHandler(std::function<void()> handler) { BusReset_ = std::move(handler); }

 private:
  struct Port {
    bool Connected = false;
    bool Bias = false;
    bool Disabled = false;
    bool IntEnable = false;
    PortRole Role = PortRole::Disconnected;
  };
  uint8_t ReadPaged(unsigned addr) const;
  void WritePaged(unsigned addr, uint8_t value);

  Config Config_;
  std::array<Port, kMaxPorts> Ports_{};
  uint8_t Reg1_;
  uint8_t Reg4_;
  uint8_t Reg5_ = 0;
  uint8_t Reg7_ = 0;
  unsigned PhysicalId_ = 0;
  bool Root_ = false;
  unsigned ResetsSinceGapSet_ = 0;
  std::function<void()> BusReset_;
  std::vector<RegisterWrite> Writes_;
  bool KeepWrites_ = true;
};

}  // namespace host
