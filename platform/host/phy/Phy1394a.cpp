#include "platform/host/phy/Phy1394a.h"

#include <stdexcept>

namespace host {

namespace {
constexpr uint8_t kRhb = 0x80, kIbr = 0x40, kGapMask = 0x3F;
constexpr uint8_t kLctrl = 0x80, kContender = 0x40, kPwrClassMask = 0x07;
constexpr uint8_t kIsbr = 0x40, kWriteOneToClear5 = 0x3C, kReadWrite5 = 0x83;
constexpr uint8_t kPageShift = 5, kPortSelectMask = 0x0F, kReg7Mask = 0xEF;
}  // namespace

Phy1394a::Phy1394a(const Config &config) : Config_(config) {
  if (config.Ports > kMaxPorts) throw std::invalid_argument("a 1394a PHY has at most 16 ports");
  Reg1_ = config.GapCount & kGapMask;
  Reg4_ = (config.LinkActive ? kLctrl : 0) | (config.Contender ? kContender : 0) | (config.PowerClass & kPwrClassMask);
}

uint8_t Phy1394a::ReadRegister(unsigned addr) const {
  switch (addr) {
    case 0:  // Physical_ID, R, PS (cable power present)
      return (uint8_t)((PhysicalId_ << 2) | (Root_ ? 0x02 : 0) | 0x01);
    case 1:  // IBR reads 0: the reset it asked for has been started
      return Reg1_;
    case 2:
      // A broken PHY may report more ports than the five-bit field's valid range.
      return (uint8_t)(0xE0 | (Config_.ReportedPorts >= 0 ? (unsigned)Config_.ReportedPorts & 0x1F : Config_.Ports));
    case 3:
      return (uint8_t)((Config_.MaxSpeed << 5) | (Config_.Delay & 0x0F));
    case 4:
      return Reg4_;
    case 5:
      return Reg5_;
    case 6:
      return 0;
    case 7:
      return Reg7_;
    default:
      return addr < 16 ? ReadPaged(addr) : 0;
  }
}

uint8_t Phy1394a::ReadPaged(unsigned addr) const {
  unsigned page = Reg7_ >> kPageShift;
  unsigned port = Reg7_ & kPortSelectMask;
  if (page == 0) {
    if (port >= Config_.Ports) return 0;
    const Port &p = Ports_[port];
    // Register 8: AStat (7:6), BStat (5:4), Child (3), Connected (2), Bias (1), Disabled (0).
    // Register 9: Negotiated_speed (7:5), Int_enable (4), Fault (3).
    const bool active = p.Bias && p.Role != PortRole::Disconnected;
    if (addr == 8) {
      uint8_t lines = p.Connected ? 0xF0 : 0x00;  // AStat, BStat: both Z while idle
      return (uint8_t)(lines | (p.Role == PortRole::Child ? 0x08 : 0) | (p.Connected ? 0x04 : 0) |
                       (p.Bias ? 0x02 : 0) | (p.Disabled ? 0x01 : 0));
    }
    if (addr == 9) return (uint8_t)(((active ? Config_.MaxSpeed : 0) << 5) | (p.IntEnable ? 0x10 : 0));
    return 0;
  }
  if (page == 1) {
    switch (addr) {
      case 8: return Config_.ComplianceLevel;
      case 10: return (uint8_t)(Config_.VendorId >> 16);
      case 11: return (uint8_t)(Config_.VendorId >> 8);
      case 12: return (uint8_t)Config_.VendorId;
      case 13: return (uint8_t)(Config_.ProductId >> 16);
      case 14: return (uint8_t)(Config_.ProductId >> 8);
      case 15: return (uint8_t)Config_.ProductId;
      default: return 0;
    }
  }
  return 0;
}

void Phy1394a::WriteRegister(unsigned addr, uint8_t value) {
  if (KeepWrites_) Writes_.push_back({addr, value});
  switch (addr) {
    case 1:
      Reg1_ = value & (kRhb | kGapMask);
      ResetsSinceGapSet_ = 0;
      if ((value & kIbr) != 0 && BusReset_) BusReset_();
      break;
    case 4:
      Reg4_ = value & (kLctrl | kContender | kPwrClassMask);
      break;
    case 5:
      Reg5_ = (uint8_t)((value & kReadWrite5) | (Reg5_ & kWriteOneToClear5 & ~value));
      if ((value & kIsbr) != 0 && BusReset_) BusReset_();
      break;
    case 7:
      Reg7_ = value & kReg7Mask;
      break;
    default:
      if (addr >= 8 && addr < 16) WritePaged(addr, value);
      break;  // 0, 2, 3 and 6 are read-only or reserved
  }
}

void Phy1394a::WritePaged(unsigned addr, uint8_t value) {
  unsigned port = Reg7_ & kPortSelectMask;
  if ((Reg7_ >> kPageShift) != 0 || port >= Config_.Ports) return;
  if (addr == 8) Ports_[port].Disabled = (value & 0x01) != 0;
  if (addr == 9) Ports_[port].IntEnable = (value & 0x10) != 0;
}

void Phy1394a::SetConnected(unsigned port, bool connected, bool bias) {
  if (port >= Config_.Ports) throw std::out_of_range("no such PHY port");
  Ports_[port].Connected = connected;
  Ports_[port].Bias = connected && bias;
  if (!Ports_[port].Bias) Ports_[port].Role = PortRole::Disconnected;
}

bool Phy1394a::PhyPacketReceived(uint32_t quadlet) {
  constexpr uint32_t kTypeShift = 30, kConfig = 0, kLinkOn = 1;
  constexpr uint32_t kR = 1u << 23, kT = 1u << 22;
  const unsigned phyId = (quadlet >> 24) & 0x3F;
  if (quadlet >> kTypeShift == kLinkOn) return phyId == PhysicalId_;
  if (quadlet >> kTypeShift != kConfig || (quadlet & (kR | kT)) == 0) return false;  // not a configuration packet
  if (quadlet & kR) Reg1_ = (uint8_t)((Reg1_ & ~kRhb) | (phyId == PhysicalId_ ? kRhb : 0));
  if (quadlet & kT) {
    Reg1_ = (uint8_t)((Reg1_ & ~kGapMask) | ((quadlet >> 16) & kGapMask));
    ResetsSinceGapSet_ = 0;
  }
  return false;
}

void Phy1394a::BusResetBegins() {
  constexpr uint8_t kGapDefault = 0x3F;
  if (++ResetsSinceGapSet_ >= 2) Reg1_ = (uint8_t)((Reg1_ & ~kGapMask) | kGapDefault);
}

void Phy1394a::SetTreeResult(unsigned physicalId, bool root, const std::array<PortRole, kMaxPorts> &roles) {
  PhysicalId_ = physicalId;
  Root_ = root;
  for (unsigned i = 0; i < kMaxPorts; ++i) Ports_[i].Role = roles[i];
}

}  // namespace host
