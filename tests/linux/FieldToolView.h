// The field tool FwInfo.efi, run in the emulated firmware on a description, against what
// Linux made of the same description on our QEMU: for every controller the tool lists, its
// first bus reset (generation, node count, root, gap count, this node, each node's
// packet) against the first Self-ID set Linux logged, before its bus manager reconfigured
// the bus, and the configuration ROMs the tool read (GUID, vendor and model IDs and names,
// units) against the devices Linux made under /sys/bus/firewire/devices.
#pragma once

#include <string>
#include <vector>

#include "tests/linux/LinuxLog.h"

namespace linux_judge {

// Each difference between the two views, one line each (empty: they agree).
std::vector<std::string> FieldToolDifferences(const std::string &DescriptionFile, const LinuxRun &Run);

}  // namespace linux_judge
