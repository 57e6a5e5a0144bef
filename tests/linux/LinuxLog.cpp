#include "tests/linux/LinuxLog.h"

#include <regex>
#include <sstream>

namespace linux_judge {

namespace {

// "<5>[    1.735561] firewire_ohci 0000:01:00.0: text" (dmesg -r: the level first).
const std::regex kKernelLine(R"(^<([0-9]+)>\[ *([0-9]+\.[0-9]+)\] (.*)$)");
// A line of the firewire drivers about one PCI function.
const std::regex kCardLine(R"(^firewire_(ohci|core) ([0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]): (.*)$)");
const std::regex kAdded(
    R"(^added OHCI v[0-9a-f]+\.[0-9a-f]+ device as card [0-9]+, ([0-9]+) IR \+ ([0-9]+) IT contexts)");
const std::regex kSelfIds(R"(^([0-9]+) selfIDs, generation ([0-9]+), local node ID ([0-9a-f]{4}))");
const std::regex kSelfId(R"(^selfID [0n]: ([0-9a-f]{8}),)");
const std::regex kPhyConfig(R"(^phy config: new root=([0-9a-f]+), gap_count=([0-9]+))");
const std::regex kCreated(R"(^created device (fw[0-9]+): GUID ([0-9a-f]{16}),)");

}  // namespace

const Card *LinuxRun::CardAt(const std::string &PciAddress) const {
  for (const Card &C : Cards)
    if (C.PciAddress == PciAddress) return &C;
  return nullptr;
}

const Card *LinuxRun::CardWithLocalGuid(uint64_t Guid) const {
  for (const Card &C : Cards)
    for (const auto &[Name, DeviceGuid] : C.Devices)
      if (DeviceGuid == Guid && Attribute(Name, "is_local") == "1") return &C;
  return nullptr;
}

std::optional<std::string> LinuxRun::Attribute(const std::string &Device, const std::string &Name) const {
  auto D = Attributes.find(Device);
  if (D == Attributes.end()) return std::nullopt;
  auto A = D->second.find(Name);
  if (A == D->second.end()) return std::nullopt;
  return A->second;
}

LinuxRun ParseConsole(const std::string &Console) {
  LinuxRun Run;
  enum class Part { Before, Dump, Kernel, After } At = Part::Before;
  bool SawEnd = false;
  std::istringstream In(Console);
  std::string Line;
  // The set whose packet lines are being read, on its card.
  Card *Reading = nullptr;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line == "=== linux-judge dump ===") {
      At = Part::Dump;
      continue;
    }
    if (Line == "=== dmesg ===" && At == Part::Dump) {
      At = Part::Kernel;
      continue;
    }
    if (Line == "=== end ===" && At == Part::Kernel) {
      At = Part::After;
      SawEnd = true;
      continue;
    }
    if (At == Part::Dump) {
      std::istringstream Words(Line);
      std::string Kind, Device, Name;
      Words >> Kind;
      if (Kind == "uptime") {
        Words >> Run.DumpUptime;
      } else if (Kind == "attr" && (Words >> Device >> Name)) {
        std::string Value;
        std::getline(Words, Value);
        if (!Value.empty() && Value.front() == ' ') Value.erase(0, 1);
        Run.Attributes[Device][Name] = Value;
      }
      continue;
    }
    if (At != Part::Kernel) continue;
    std::smatch M;
    if (!std::regex_match(Line, M, kKernelLine)) continue;
    KernelLine K{std::stoi(M[1]), std::stod(M[2]), M[3]};
    Run.Kernel.push_back(K);
    std::smatch C;
    if (!std::regex_match(K.Text, C, kCardLine)) continue;
    const std::string Address = C[2], Text = C[3];
    Card *Target = nullptr;
    for (Card &Existing : Run.Cards)
      if (Existing.PciAddress == Address) Target = &Existing;
    if (Target == nullptr) {
      Run.Cards.push_back(Card{});
      Target = &Run.Cards.back();
      Target->PciAddress = Address;
      Reading = nullptr;  // the vector may have moved
    }
    Target->Lines.push_back({K.Level, K.Time, Text});
    std::smatch F;
    if (std::regex_search(Text, F, kSelfId) && Reading == Target && !Target->Events.empty()) {
      Target->Events.back().Set.Packets.push_back((uint32_t)std::stoul(F[1], nullptr, 16));
      continue;
    }
    Reading = nullptr;
    if (std::regex_search(Text, F, kAdded)) {
      Target->Added = true;
      Target->IsoRecvContexts = (unsigned)std::stoul(F[1]);
      Target->IsoXmitContexts = (unsigned)std::stoul(F[2]);
    } else if (std::regex_search(Text, F, kSelfIds)) {
      CardEvent E;
      E.What = CardEvent::Kind::SelfIds;
      E.Time = K.Time;
      E.Set.Time = K.Time;
      E.Set.Generation = (unsigned)std::stoul(F[2]);
      E.Set.LocalNodeId = (unsigned)std::stoul(F[3], nullptr, 16);
      Target->Events.push_back(E);
      Reading = Target;
    } else if (std::regex_search(Text, F, kPhyConfig)) {
      CardEvent E;
      E.What = CardEvent::Kind::PhyConfig;
      E.Time = K.Time;
      E.NewRoot = (unsigned)std::stoul(F[1], nullptr, 16);
      E.GapCount = (unsigned)std::stoul(F[2]);
      Target->Events.push_back(E);
    } else if (std::regex_search(Text, F, kCreated)) {
      Target->Devices[F[1]] = std::stoull(F[2], nullptr, 16);
    }
  }
  Run.Complete = SawEnd;
  return Run;
}

}  // namespace linux_judge
