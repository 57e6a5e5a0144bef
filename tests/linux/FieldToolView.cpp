#include "tests/linux/FieldToolView.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/host/machine/DescribedMachine.h"
#include "tests/fwinfo/FieldTool.h"

namespace linux_judge {
namespace {

std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return (char)std::tolower(C); });
  return S;
}

// One node of a Self-ID set in the tool's Node columns: phy ID, speed, power class,
// contender, link, gap count, ports (a port the PHY does not have is left out).
std::map<unsigned, std::vector<std::string>> NodeColumns(const SelfIdSet &Set) {
  static const char *const kPort[] = {"", "-", "parent", "child"};
  std::map<unsigned, std::vector<std::string>> Nodes;
  for (uint32_t P : Set.Packets) {
    std::vector<std::string> &Node = Nodes[PhyIdOf(P)];
    const unsigned Ports = IsExtended(P) ? 8 : 3, Top = IsExtended(P) ? 16 : 6;
    if (!IsExtended(P)) {
      const unsigned Speed = P >> 14 & 3;
      Node = {std::to_string(PhyIdOf(P)),
              Speed < 3 ? "S" + std::to_string(100u << Speed) : "S?",
              std::to_string(P >> 8 & 7),
              ContenderOf(P) ? "yes" : "no",
              LinkActiveOf(P) ? "yes" : "no",
              std::to_string(GapCountOf(P)),
              ""};
    }
    if (Node.size() != 7) continue;  // an extended packet without its packet #0
    for (unsigned k = 0; k < Ports; ++k)
      if (const char *Word = kPort[P >> (Top - 2 * k) & 3]; *Word != 0)
        Node[6] += (Node[6].empty() ? "" : " ") + std::string(Word);
  }
  return Nodes;
}

std::string Joined(const std::vector<std::string> &Values) {
  std::string Out;
  for (const std::string &V : Values) Out += (Out.empty() ? "\"" : ",\"") + V + "\"";
  return Out;
}

}  // namespace

std::vector<std::string> FieldToolDifferences(const std::string &DescriptionFile, const LinuxRun &Run) {
  std::vector<std::string> Out;
  host::Harness H;
  std::string Error;
  auto Machine = host::DescribedMachine::Load(DescriptionFile, H.Fw(), &Error);
  if (Machine == nullptr) return {"the field tool's machine: " + Error};
  H.SetMachine(std::move(Machine));
  const fieldtool::ToolRun List = fieldtool::RunTool(H, {"list", "-sfo"});
  if (List.Table("Controller").empty()) Out.push_back("the field tool lists no controller:\n" + List.Text);
  for (const std::vector<std::string> &Controller : List.Table("Controller")) {
    if (Controller.size() < 7) {
      Out.push_back("the field tool's controller row " + Joined(Controller));
      continue;
    }
    const std::string &Index = Controller[0], &Guid = Controller[6];
    const std::string Who = "controller " + Index + " (GUID " + Guid + "): ";
    const Card *C = Run.CardWithLocalGuid(std::stoull(Guid, nullptr, 16));
    const fieldtool::ToolRun Reset = fieldtool::RunTool(H, {"reset", Index, "-nodes", "-sfo"});
    const auto Resets = Reset.Table("BusReset");
    if (C == nullptr || Reset.Status != EFI_SUCCESS || Resets.size() != 1 || Resets[0].size() != 7) {
      Out.push_back(Who + (C == nullptr ? "Linux has no card with this local node" : "no bus reset:\n" + Reset.Text));
      continue;
    }

    // The topology: the first Self-ID set Linux logged, before its bus manager acted.
    const auto First = std::find_if(C->Events.begin(), C->Events.end(),
                                    [](const CardEvent &E) { return E.What == CardEvent::Kind::SelfIds; });
    if (First == C->Events.end() || First->Set.Packets.empty()) {
      Out.push_back(Who + "Linux logged no Self-ID set");
      continue;
    }
    const SelfIdSet &Set = First->Set;
    const auto Nodes = NodeColumns(Set);
    // BusReset: index, reset, generation, nodes, root, gap count, this node.
    const std::pair<const char *, std::pair<std::string, std::string>> Bus[] = {
        {"generation", {Resets[0][2], std::to_string(Set.Generation)}},
        {"nodes", {Resets[0][3], std::to_string(Nodes.size())}},
        {"root", {Resets[0][4], std::to_string(PhyIdOf(Set.Packets.back()))}},
        {"gap count", {Resets[0][5], std::to_string(GapCountOf(Set.Packets.front()))}},
        {"this node", {Resets[0][6], std::to_string(Set.LocalNodeId & 0x3F)}},
    };
    for (const auto &[What, Views] : Bus)
      if (Views.first != Views.second)
        Out.push_back(Who + What + ": the field tool shows " + Views.first + ", Linux's first Self-ID set " +
                      Views.second);
    const unsigned LocalPhy = Set.LocalNodeId & 0x3F;
    for (std::vector<std::string> Node : Reset.Table("Node")) {
      auto Seen = Nodes.find(Node.empty() ? 64 : (unsigned)std::stoul(Node[0]));
      if (Seen == Nodes.end()) {
        Out.push_back(Who + "the field tool's node " + Joined(Node) + " is not in Linux's first Self-ID set");
        continue;
      }
      std::vector<std::string> Linux = Seen->second;
      // The contender bit of the controller's own packet is the driver's to set.
      if (Seen->first == LocalPhy && Node.size() == Linux.size()) Node[3] = Linux[3];
      if (Node != Linux)
        Out.push_back(Who + "node " + Joined(Node) + " in the field tool, " + Joined(Linux) + " in Linux's Self-IDs");
    }

    // The nodes' identities: every configuration ROM the tool read is a device of the
    // card with the same attributes, and every device but the local one a ROM it read.
    std::map<uint64_t, std::string> Remote;  // GUID -> Linux's device name
    for (const auto &[Name, DeviceGuid] : C->Devices)
      if (Run.Attribute(Name, "is_local") != "1") Remote[DeviceGuid] = Name;
    for (const std::vector<std::string> &Rom : Reset.Table("NodeRom")) {
      // NodeRom: phy ID, read, GUID, vendor ID, vendor name, model ID, model name, units
      // ("none" for a ROM without unit directories, where sysfs has an empty line).
      if (Rom.size() != 8 || Rom[1] != "complete") {
        Out.push_back(Who + "the field tool could not read a ROM: " + Joined(Rom));
        continue;
      }
      const auto Device = Remote.find(std::stoull(Rom[2], nullptr, 16));
      if (Device == Remote.end()) {
        Out.push_back(Who + "node " + Rom[0] + " GUID " + Rom[2] + ": no device of Linux's has it");
        continue;
      }
      const std::pair<const char *, std::string> Attributes[] = {
          {"vendor", Lower(Rom[3])}, {"vendor_name", Rom[4]}, {"model", Lower(Rom[5])},
          {"model_name", Rom[6]},    {"units", Rom[7] == "none" ? "" : Lower(Rom[7])},
      };
      for (const auto &[Attribute, Value] : Attributes) {
        const std::string Seen = Run.Attribute(Device->second, Attribute).value_or("");
        if (Seen != Value)
          Out.push_back(Who + "GUID " + Rom[2] + " " + Attribute + ": the field tool shows \"" + Value +
                        "\", Linux's " + Device->second + " \"" + Seen + "\"");
      }
      Remote.erase(Device);
    }
    for (const auto &[DeviceGuid, Name] : Remote)
      Out.push_back(Who + "Linux's " + Name + " (GUID " + Run.Attribute(Name, "guid").value_or("?") +
                    ") is a node the field tool did not read");
  }
  if (!H.Fw().Violations().Empty()) Out.push_back("the emulated firmware saw: " + H.Fw().Violations().Joined());
  return Out;
}

}  // namespace linux_judge
