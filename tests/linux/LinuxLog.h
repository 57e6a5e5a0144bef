// What a boot of Debian's kernel on our QEMU left on its console (tools/linux-judge/init):
// the attributes of every node the firewire core made under /sys/bus/firewire/devices, and
// the kernel log, read into what each controller's driver logged (bus resets with their
// Self-ID packets, the bus manager's PHY configurations, the devices made).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linux_judge {

// One line of the kernel log: its level (0 emergency .. 7 debug), time in seconds since
// boot and text.
struct KernelLine {
  int Level = 6;
  double Time = 0;
  std::string Text;
};

// A Self-ID phase as the driver logged it: every packet quadlet without the inverses.
struct SelfIdSet {
  double Time = 0;
  unsigned Generation = 0;
  unsigned LocalNodeId = 0;
  std::vector<uint32_t> Packets;
};

// What happened on one controller (a card of the firewire core), in log order.
struct CardEvent {
  enum class Kind { SelfIds, PhyConfig } What = Kind::SelfIds;
  SelfIdSet Set;          // SelfIds
  unsigned NewRoot = 0;   // PhyConfig: the node ID the bus manager made root
  unsigned GapCount = 0;  // PhyConfig
  double Time = 0;
};

struct Card {
  std::string PciAddress;  // "0000:01:00.0"
  bool Added = false;      // the driver's "added OHCI ... device as card" line
  unsigned IsoRecvContexts = 0, IsoXmitContexts = 0;
  std::vector<CardEvent> Events;
  std::map<std::string, uint64_t> Devices;  // "fw0" -> GUID, from "created device" lines
  std::vector<KernelLine> Lines;            // everything logged for this PCI function
};

struct LinuxRun {
  bool Complete = false;  // the dump's three markers were all there
  double DumpUptime = 0;
  // Per device name ("fw0", "fw1.0"): attribute -> value, as sysfs gave them.
  std::map<std::string, std::map<std::string, std::string>> Attributes;
  std::vector<KernelLine> Kernel;
  std::vector<Card> Cards;  // in the order the log first names them

  const Card *CardAt(const std::string &PciAddress) const;
  // The card whose local node has the GUID (the device with is_local 1).
  const Card *CardWithLocalGuid(uint64_t Guid) const;
  // An attribute of a device, when sysfs had it.
  std::optional<std::string> Attribute(const std::string &Device, const std::string &Name) const;
};

// Reads the console of a boot (the dump between its markers).
LinuxRun ParseConsole(const std::string &Console);

// The fields of a Self-ID packet #0 that the driver and the bus agree on.
inline unsigned PhyIdOf(uint32_t Packet) { return Packet >> 24 & 0x3F; }
inline bool IsExtended(uint32_t Packet) { return (Packet & 0x00800000u) != 0; }
inline unsigned GapCountOf(uint32_t Packet) { return Packet >> 16 & 0x3F; }
inline bool LinkActiveOf(uint32_t Packet) { return (Packet & 0x00400000u) != 0; }
inline bool ContenderOf(uint32_t Packet) { return (Packet & 0x00000800u) != 0; }

}  // namespace linux_judge
