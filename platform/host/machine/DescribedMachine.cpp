#include "platform/host/machine/DescribedMachine.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

namespace host {

namespace {

using Json = nlohmann::json;

struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value as a refusal shows it: its JSON text, cut short when long.
std::string Shown(const Json &Value) {
  std::string Text = Value.dump();
  return Text.size() <= 40 ? Text : Text.substr(0, 37) + "...";
}

// "0 to 31", or in hexadecimal for register-sized ranges ("0 to 0xFFFF").
std::string RangeText(uint64_t Min, uint64_t Max) {
  char Text[64];
  if (Max > 9999) {
    std::snprintf(Text, sizeof Text, "%llu to 0x%llX", (unsigned long long)Min, (unsigned long long)Max);
  } else {
    std::snprintf(Text, sizeof Text, "%llu to %llu", (unsigned long long)Min, (unsigned long long)Max);
  }
  return Text;
}

std::string Joined(std::initializer_list<const char *> Words) {
  std::string Text;
  for (const char *Word : Words) Text += (Text.empty() ? "" : ", ") + std::string(Word);
  return Text;
}

// A number written in any C base ("0x1F", "31"), the whole text.
std::optional<uint64_t> NumberInText(const std::string &Text) {
  if (Text.empty() || Text[0] == '-' || Text[0] == '+' || Text[0] == ' ') return std::nullopt;
  errno = 0;
  char *End = nullptr;
  const unsigned long long Value = std::strtoull(Text.c_str(), &End, 0);
  if (errno != 0 || End != Text.c_str() + Text.size()) return std::nullopt;
  return Value;
}

// Path plus the member Key: ".key" for a plain name, ["..."] (JSON text) for any other, so
// that a path stays one line whatever the keys hold.
std::string WithKey(const std::string &Path, const std::string &Key) {
  bool Plain = !Key.empty();
  for (char C : Key) Plain = Plain && (std::isalnum((unsigned char)C) || C == '_' || C == '-');
  if (!Plain) return Path + "[" + Json(Key).dump() + "]";
  return Path.empty() ? Key : Path + "." + Key;
}

// One value of a description and the way to it from the top, such as
// "rootBridges[0].functions[3].ohci.phy.ports". The builder reads the description through
// nodes alone, so that every refusal names where it is, what it found and what is allowed,
// in one line. A new key is one call here: Number, Bool, Text, Choice or Status for a
// value, At, Items or Members to go down into an object or a list.
class Node {
 public:
  Node(const Json &Value, std::string Path) : Value_(&Value), Path_(std::move(Path)) {}

  const Json &Value() const { return *Value_; }
  bool Has(const char *Key) const { return Value_->is_object() && Value_->contains(Key); }
  // The member Key, which is present.
  Node At(const std::string &Key) const { return Node(Value_->at(Key), WithKey(Path_, Key)); }
  // This list's items.
  std::vector<Node> Items() const {
    if (!Value_->is_array()) Refuse(Shown(*Value_) + " is not a list");
    std::vector<Node> Result;
    for (size_t i = 0; i < Value_->size(); ++i) {
      Result.emplace_back((*Value_)[i], Path_ + "[" + std::to_string(i) + "]");
    }
    return Result;
  }
  // This object's members in order.
  std::vector<std::pair<std::string, Node>> Members() const {
    if (!Value_->is_object()) Refuse(Shown(*Value_) + " is not an object");
    std::vector<std::pair<std::string, Node>> Result;
    for (auto It = Value_->begin(); It != Value_->end(); ++It) Result.emplace_back(It.key(), At(It.key()));
    return Result;
  }
  // The items of the list Key; none when it is absent.
  std::vector<Node> Items(const char *Key) const { return Has(Key) ? At(Key).Items() : std::vector<Node>(); }

  [[noreturn]] void Refuse(const std::string &Why) const {
    throw BuildError((Path_.empty() ? std::string("the description") : Path_) + ": " + Why);
  }

  // Refuses anything but an object, and a member not in Known.
  void Keys(std::initializer_list<const char *> Known) const {
    if (!Value_->is_object()) Refuse(Shown(*Value_) + " is not an object");
    for (auto It = Value_->begin(); It != Value_->end(); ++It) {
      bool Found = false;
      for (const char *Key : Known) Found = Found || It.key() == Key;
      if (!Found) At(It.key()).Refuse("unknown key; the keys here are " + Joined(Known));
    }
  }

  // This value as a number from Min to Max: a JSON number or a text in C notation ("0x1F").
  uint64_t Within(uint64_t Min, uint64_t Max) const {
    const std::string Range = RangeText(Min, Max);
    std::optional<uint64_t> Value;
    if (Value_->is_number_unsigned()) Value = Value_->get<uint64_t>();
    if (Value_->is_number_integer() && Value_->get<int64_t>() < 0) Refuse(Shown(*Value_) + " is out of range " + Range);
    if (Value_->is_string()) Value = NumberInText(Value_->get<std::string>());
    if (!Value) Refuse(Shown(*Value_) + " is not a number from " + Range);
    if (*Value < Min || *Value > Max) Refuse(Shown(*Value_) + " is out of range " + Range);
    return *Value;
  }
  template <typename T>
  T Number(const char *Key, T Default, uint64_t Min = 0, uint64_t Max = std::numeric_limits<T>::max()) const {
    return Has(Key) ? (T)At(Key).Within(Min, Max) : Default;
  }

  bool Bool() const {
    if (!Value_->is_boolean()) Refuse(Shown(*Value_) + " is not true or false");
    return Value_->get<bool>();
  }
  bool Bool(const char *Key, bool Default) const { return Has(Key) ? At(Key).Bool() : Default; }

  std::string Text() const {
    if (!Value_->is_string()) Refuse(Shown(*Value_) + " is not a text");
    return Value_->get<std::string>();
  }
  std::string Text(const char *Key, const std::string &Default) const { return Has(Key) ? At(Key).Text() : Default; }

  // One of a few words, each naming a value.
  template <typename T>
  T Choice(const char *Key, T Default, std::initializer_list<std::pair<const char *, T>> Words) const {
    if (!Has(Key)) return Default;
    const Node Value = At(Key);
    if (Value.Value_->is_string()) {
      for (const auto &[Word, Meaning] : Words) {
        if (Value.Value_->get<std::string>() == Word) return Meaning;
      }
    }
    std::string Allowed;
    for (const auto &Word : Words) Allowed += (Allowed.empty() ? "" : ", ") + std::string(Word.first);
    Value.Refuse(Shown(*Value.Value_) + " is not one of " + Allowed);
  }

  EFI_STATUS Status() const {
    if (Value_->is_string()) {
      if (auto Status = StatusFromName(Value_->get<std::string>())) return *Status;
    }
    Refuse(Shown(*Value_) + " is not a status such as \"EFI_DEVICE_ERROR\", \"Device Error\" or \"0x80000007\"");
  }

  // Runs Step, refusing what it throws here: a refusal of the emulated hardware, such as
  // a PCI position taken, becomes one of this node.
  template <typename F>
  auto Here(F &&Step) const -> decltype(Step()) {
    try {
      return Step();
    } catch (const BuildError &) {
      throw;
    } catch (const std::exception &E) {
      Refuse(E.what());
    }
  }

  const std::string &Path() const { return Path_; }

 private:
  const Json *Value_;
  std::string Path_;
};

AcpiDescriptor Descriptor(const Node &D) {
  D.Keys({"bus", "io", "memory", "translation", "prefetchable", "raw", "qword"});
  const uint64_t Translation = D.Number<uint64_t>("translation", 0);
  auto Bounds = [&](const char *Key, size_t Count, const char *Form) {
    const Node List = D.At(Key);
    std::vector<Node> Items = List.Value().is_array() ? List.Items() : std::vector<Node>();
    if (Items.size() != Count) List.Refuse(Shown(List.Value()) + " is not " + Form);
    std::vector<uint64_t> Values;
    for (const Node &Item : Items) Values.push_back(Item.Within(0, std::numeric_limits<uint64_t>::max()));
    return Values;
  };
  if (D.Has("bus")) {
    auto B = Bounds("bus", 2, "[minimum, maximum]");
    return AcpiDescriptor::Bus(B[0], B[1], Translation);
  }
  if (D.Has("io")) {
    auto B = Bounds("io", 2, "[minimum, maximum]");
    return AcpiDescriptor::Io(B[0], B[1], Translation);
  }
  if (D.Has("memory")) {
    auto B = Bounds("memory", 2, "[minimum, maximum]");
    return AcpiDescriptor::Memory(B[0], B[1], Translation, D.Bool("prefetchable", false));
  }
  if (D.Has("qword")) {
    // A QWORD descriptor of another resource type: {"qword": [type, minimum, maximum]}.
    auto Q = Bounds("qword", 3, "[type, minimum, maximum]");
    if (Q[0] > 0xFF) D.At("qword").Refuse("type " + std::to_string(Q[0]) + " is out of range 0 to 255");
    return AcpiDescriptor::Qword((uint8_t)Q[0], Q[1], Q[2], Translation);
  }
  if (D.Has("raw")) {
    const Node Raw = D.At("raw");
    std::vector<uint8_t> Bytes;
    std::istringstream In(Raw.Text());
    std::string Byte;
    while (In >> Byte) {
      const std::optional<uint64_t> Value = NumberInText("0x" + Byte);
      if (!Value || *Value > 0xFF) Raw.Refuse("\"" + Byte + "\" is not a byte in hexadecimal, 00 to FF");
      Bytes.push_back((uint8_t)*Value);
    }
    return AcpiDescriptor::Raw(Bytes);
  }
  D.Refuse("needs one of the keys bus, io, memory, qword, raw");
}

// The BARs of a function with Slots BAR registers (6, or 2 for a bridge).
std::vector<PciBarSpec> Bars(const Node &List, unsigned Slots) {
  std::vector<PciBarSpec> Result;
  unsigned Used = 0;
  for (const Node &B : List.Items()) {
    B.Keys({"type", "size", "address", "prefetchable", "io16"});
    PciBarSpec Bar;
    Bar.Kind = B.Choice("type", PciBarKind::Memory32,
                        {{"none", PciBarKind::None}, {"io", PciBarKind::Io}, {"mem32", PciBarKind::Memory32},
                         {"mem64", PciBarKind::Memory64}});
    Used += Bar.Kind == PciBarKind::Memory64 ? 2 : 1;
    if (Used > Slots) {
      B.Refuse("one BAR too many: the function has " + std::to_string(Slots) + " BAR registers (a mem64 BAR takes two)");
    }
    // Sizes a BAR can decode: a power of two, from the least its type allows.
    const uint64_t Least = Bar.Kind == PciBarKind::Io ? 4 : 16;
    const uint64_t Most = Bar.Kind == PciBarKind::Io         ? 0x10000000ull
                          : Bar.Kind == PciBarKind::Memory32 ? 0x80000000ull
                                                             : 1ull << 63;
    Bar.Size = B.Number<uint64_t>("size", 0);
    if (Bar.Kind != PciBarKind::None && (Bar.Size < Least || Bar.Size > Most || (Bar.Size & (Bar.Size - 1)) != 0)) {
      char Allowed[80];
      std::snprintf(Allowed, sizeof Allowed, "a power of two from 0x%llX to 0x%llX", (unsigned long long)Least,
                    (unsigned long long)Most);
      B.Refuse("size " + Shown(B.Has("size") ? B.At("size").Value() : Json(0)) + " is not " + Allowed);
    }
    if (B.Has("address")) Bar.Address = B.Number<uint64_t>("address", 0);
    Bar.Prefetchable = B.Bool("prefetchable", false);
    Bar.Io16 = B.Bool("io16", false);
    Result.push_back(Bar);
  }
  return Result;
}

void FunctionIdentity(const Node &F, PciFunctionSpec &Desc) {
  Desc.VendorId = F.Number<uint16_t>("vendorId", Desc.VendorId);
  Desc.DeviceId = F.Number<uint16_t>("deviceId", Desc.DeviceId);
  Desc.ClassCode = F.Number<uint32_t>("classCode", Desc.ClassCode, 0, 0xFFFFFF);
  Desc.RevisionId = F.Number<uint8_t>("revisionId", Desc.RevisionId);
  if (F.Has("command")) Desc.Command = F.Number<uint16_t>("command", 0);
  if (F.Has("bars")) Desc.Bars = Bars(F.At("bars"), PCI_MAX_BAR);
  Desc.ConfigSize = F.Number<uint32_t>("configSize", Desc.ConfigSize);
  if (F.Has("configSize") && Desc.ConfigSize != 256 && Desc.ConfigSize != 4096) {
    F.At("configSize").Refuse(std::to_string(Desc.ConfigSize) + " is not 256 or 4096");
  }
  if (F.Has("multiFunction")) Desc.MultiFunction = F.Bool("multiFunction", false);
  Desc.PublishPciIo = F.Bool("publishPciIo", Desc.PublishPciIo);
  Desc.PublishDevicePath = F.Bool("publishDevicePath", Desc.PublishDevicePath);
}

std::vector<OperatorAction> Actions(const Node &List) {
  std::vector<OperatorAction> Result;
  for (const Node &A : List.Value().is_array() ? List.Items() : std::vector<Node>{List}) {
    OperatorAction Action;
    const char *Forms = "\"attach\", \"remove-all\", \"none\", {\"attach\": {...}} or {\"remove\": {...}}";
    if (A.Value().is_string()) {
      const std::string Word = A.Text();
      if (Word == "none") continue;
      if (Word != "attach" && Word != "remove-all") A.Refuse(Shown(A.Value()) + " is not one of " + Forms);
      Action.What = Word == "attach" ? OperatorAction::Kind::Attach : OperatorAction::Kind::RemoveAll;
    } else if (A.Has("attach")) {
      A.Keys({"attach"});
      const Node O = A.At("attach");
      O.Keys({"adapter", "port", "ports", "powered"});
      Action.What = OperatorAction::Kind::Attach;
      Action.Adapter = O.Number<unsigned>("adapter", 0);
      Action.Port = O.Has("port") ? (int)O.Number<unsigned>("port", 0, 0, Phy1394a::kMaxPorts - 1) : -1;
      Action.Ports = O.Number<unsigned>("ports", 1, 1, Phy1394a::kMaxPorts);
      Action.Powered = O.Bool("powered", true);
    } else if (A.Has("remove")) {
      A.Keys({"remove"});
      const Node O = A.At("remove");
      O.Keys({"adapter", "port"});
      Action.What = OperatorAction::Kind::Remove;
      Action.Adapter = O.Number<unsigned>("adapter", 0);
      Action.Port = (int)O.Number<unsigned>("port", 0, 0, Phy1394a::kMaxPorts - 1);
    } else {
      A.Refuse(Shown(A.Value()) + " is not one of " + Forms);
    }
    Result.push_back(Action);
  }
  return Result;
}

EFI_STATUS AnswerOf(const Node &Answer) {
  if (Answer.Value().is_string()) {
    const std::string Word = Answer.Text();
    if (Word == "enter") return EFI_SUCCESS;
    if (Word == "cancel") return EFI_ABORTED;
    if (Word == "error") return EFI_DEVICE_ERROR;
    if (auto Status = StatusFromName(Word)) return *Status;
  }
  Answer.Refuse(Shown(Answer.Value()) + " is not enter, cancel, error or a status such as \"EFI_DEVICE_ERROR\"");
}

const std::map<std::string, Service> &Services() {
  static const std::map<std::string, Service> kServices = {
      {"AllocatePool", Service::AllocatePool},
      {"FreePool", Service::FreePool},
      {"AllocatePages", Service::AllocatePages},
      {"FreePages", Service::FreePages},
      {"InstallProtocolInterface", Service::InstallProtocolInterface},
      {"UninstallProtocolInterface", Service::UninstallProtocolInterface},
      {"HandleProtocol", Service::HandleProtocol},
      {"LocateHandleBuffer", Service::LocateHandleBuffer},
      {"LocateProtocol", Service::LocateProtocol},
      {"InstallMultipleProtocolInterfaces", Service::InstallMultipleProtocolInterfaces},
      {"UninstallMultipleProtocolInterfaces", Service::UninstallMultipleProtocolInterfaces},
      {"GetTime", Service::GetTime},
      {"GetVariable", Service::GetVariable},
      {"GetNextVariableName", Service::GetNextVariableName},
  };
  return kServices;
}

std::string ServiceNames() {
  std::string Known;
  for (const auto &[Word, S] : Services()) Known += (Known.empty() ? "" : ", ") + Word;
  return Known;
}

// The service the key "service" of a fault names.
Service ServiceOf(const Node &Fault) {
  if (!Fault.Has("service")) Fault.Refuse("needs the key service, one of " + ServiceNames());
  const Node Name = Fault.At("service");
  auto It = Services().find(Name.Text());
  if (It != Services().end()) return It->second;
  Name.Refuse(Shown(Name.Value()) + " is not one of " + ServiceNames());
}

// Parses a description, refusing an object that names one key twice (JSON would keep the
// last one silently, so a misplaced second "devices" list would hide the first). The
// parser's events are followed to know the path of the key given twice.
Json ParseDescription(const std::string &Text) {
  struct Open {
    bool List = false;
    std::set<std::string> Keys;  // of an object
    std::string Key;             // the object's member being read
    size_t Items = 0;            // of a list: the items read so far
  };
  std::vector<Open> Stack;
  std::string Duplicate;
  auto PathHere = [&]() {
    std::string Path;
    for (size_t i = 0; i + 1 < Stack.size(); ++i) {
      Path = Stack[i].List ? Path + "[" + std::to_string(Stack[i].Items) + "]" : WithKey(Path, Stack[i].Key);
    }
    return Path;
  };
  auto ItemDone = [&]() {
    if (!Stack.empty() && Stack.back().List) ++Stack.back().Items;
  };
  Json::parser_callback_t Follow = [&](int, Json::parse_event_t Event, Json &Parsed) {
    using E = Json::parse_event_t;
    if (Event == E::object_start || Event == E::array_start) {
      Stack.emplace_back().List = Event == E::array_start;
    } else if (Event == E::object_end || Event == E::array_end) {
      if (!Stack.empty()) Stack.pop_back();
      ItemDone();
    } else if (Event == E::value) {
      ItemDone();
    } else if (Event == E::key && !Stack.empty()) {
      Stack.back().Key = Parsed.get<std::string>();
      if (!Stack.back().Keys.insert(Stack.back().Key).second && Duplicate.empty()) {
        Stack.emplace_back();  // so that the path ends with the key itself
        Duplicate = PathHere();
        Stack.pop_back();
      }
    }
    return true;
  };
  Json Root;
  try {
    Root = Json::parse(Text, Follow);
  } catch (const Json::parse_error &E) {
    // The parser's own words from its position on: "line 1, column 2: syntax error ...".
    const std::string What = E.what();
    const size_t At = What.find("at line ");
    throw BuildError("not JSON " + (At != std::string::npos ? What.substr(At) : What));
  }
  if (!Duplicate.empty()) throw BuildError(Duplicate + ": key given twice in one object");
  return Root;
}

}  // namespace

std::optional<EFI_STATUS> StatusFromName(const std::string &Name) {
  static const std::pair<const char *, EFI_STATUS> kNames[] = {
      {"SUCCESS", EFI_SUCCESS},
      {"LOAD_ERROR", EFI_LOAD_ERROR},
      {"INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"UNSUPPORTED", EFI_UNSUPPORTED},
      {"BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
      {"BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
      {"NOT_READY", EFI_NOT_READY},
      {"DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"WRITE_PROTECTED", EFI_WRITE_PROTECTED},
      {"OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"VOLUME_CORRUPTED", EFI_VOLUME_CORRUPTED},
      {"VOLUME_FULL", EFI_VOLUME_FULL},
      {"NO_MEDIA", EFI_NO_MEDIA},
      {"NOT_FOUND", EFI_NOT_FOUND},
      {"ACCESS_DENIED", EFI_ACCESS_DENIED},
      {"NO_RESPONSE", EFI_NO_RESPONSE},
      {"TIMEOUT", EFI_TIMEOUT},
      {"NOT_STARTED", EFI_NOT_STARTED},
      {"ALREADY_STARTED", EFI_ALREADY_STARTED},
      {"ABORTED", EFI_ABORTED},
      {"PROTOCOL_ERROR", EFI_PROTOCOL_ERROR},
  };
  std::string Key;
  for (char C : Name) {
    Key += C == ' ' ? '_' : (char)std::toupper((unsigned char)C);
  }
  if (Key.rfind("EFI_", 0) == 0) {
    Key = Key.substr(4);
  }
  for (const auto &[Text, Status] : kNames) {
    if (Key == Text) return Status;
  }
  if (Name.rfind("0x", 0) == 0 || Name.rfind("0X", 0) == 0) {
    if (const std::optional<uint64_t> Value = NumberInText(Name)) {
      // A 32-bit code names the status of this target: its top bit is the error bit.
      return (*Value & 0x80000000u) ? EfiErr(*Value & 0x7FFFFFFFu) : (EFI_STATUS)*Value;
    }
  }
  return std::nullopt;
}

class MachineBuilder {
 public:
  explicit MachineBuilder(DescribedMachine &M) : M_(&M), Side_(M.Side_) {}
  // The 1394 side alone: controllers unplugged, each with the DMA port DmaFor gives it.
  MachineBuilder(FireWireSide &Side, FireWireSide::DmaFor DmaFor) : Side_(Side), DmaFor_(std::move(DmaFor)) {}

  void Build(const Json &Description) {
    const Node Root(Description, "");
    Root.Keys({"name", "description", "poolAbove4GB", "rootBridges", "faults", "operator"});
    if (M_ != nullptr) M_->Name_ = Root.Text("name", "");
    Root.Text("description", "");
    // Much memory: pool, and pages without a ceiling, from above 4 GB (as X64 firmware).
    const bool PoolAbove4G = Root.Bool("poolAbove4GB", false);
    if (M_ != nullptr && PoolAbove4G) M_->Fw_.Pool().PlacePoolAbove4G(true);
    for (const Node &RB : Root.Items("rootBridges")) {
      RootBridge(RB);
    }
    const Json Default = DefaultOperator();
    Operator(Root.Has("operator") ? Root.At("operator") : Node(Default, "operator"));
    if (Root.Has("faults")) {
      Faults(Root.At("faults"));
    }
  }

  // The path in the description of the function at a PCI location.
  std::string PathOf(const PciLocation &Location) const {
    auto It = Paths_.find(Location);
    return It != Paths_.end() ? It->second : ToString(Location);
  }

 private:
  // The operator of the built-in machines does what each prompt asks.
  static Json DefaultOperator() {
    return Json::parse(R"({"onMessage": {"19": "attach", "34": "attach", "1011": "attach", "1021": "attach",
                                         "40": "remove-all", "1010": "none", "1020": "none"}})");
  }

  // An EISA identifier: its text (PNP0A08: three letters, four hexadecimal digits), or a
  // number (0 for none).
  static uint32_t EisaId(const Node &Value) {
    if (Value.Value().is_string()) {
      const std::string Text = Value.Text();
      auto Letter = [](char C) { return C >= 'A' && C <= 'Z'; };
      if (Text.size() == 7 && Letter(Text[0]) && Letter(Text[1]) && Letter(Text[2]) &&
          Text.find_first_not_of("0123456789ABCDEFabcdef", 3) == std::string::npos) {
        const uint32_t Letters = (uint32_t)(Text[0] - 0x40) << 10 | (uint32_t)(Text[1] - 0x40) << 5 | (Text[2] - 0x40);
        return (uint32_t)std::stoul(Text.substr(3), nullptr, 16) << 16 | Letters;
      }
      if (!NumberInText(Text)) {
        Value.Refuse(Shown(Value.Value()) + " is not an EISA identifier such as \"PNP0A08\" or a number");
      }
    }
    return (uint32_t)Value.Within(0, 0xFFFFFFFFu);
  }

  static ExpandedAcpiSpec ExpandedAcpi(const Node &X) {
    X.Keys({"hid", "cid", "hidStr", "uidStr", "cidStr"});
    ExpandedAcpiSpec Acpi;
    Acpi.Hid = X.Has("hid") ? EisaId(X.At("hid")) : EisaPnpId(0x0A03);
    Acpi.Cid = X.Has("cid") ? EisaId(X.At("cid")) : 0;
    Acpi.HidStr = X.Text("hidStr", "");
    Acpi.UidStr = X.Text("uidStr", "");
    Acpi.CidStr = X.Text("cidStr", "");
    return Acpi;
  }

  void RootBridge(const Node &RB) {
    RB.Keys({"segment", "uid", "rootBus", "pciExpress", "expandedAcpi", "descriptors", "configurationStatus",
             "publish", "functions"});
    PciRootBridgeSpec Desc;
    Desc.Segment = RB.Number<uint32_t>("segment", 0);
    Desc.Uid = RB.Number<uint32_t>("uid", Desc.Segment);
    Desc.RootBus = RB.Number<uint32_t>("rootBus", 0, 0, PCI_MAX_BUS);
    Desc.PciExpress = RB.Bool("pciExpress", false);
    if (RB.Has("expandedAcpi")) Desc.ExpandedAcpi = ExpandedAcpi(RB.At("expandedAcpi"));
    for (const Node &D : RB.Items("descriptors")) {
      Desc.Descriptors.push_back(Descriptor(D));
    }
    // An empty list is a list that holds the End Tag alone; no key means the defaults.
    Desc.EndTagOnly = RB.Has("descriptors") && Desc.Descriptors.empty();
    if (RB.Has("configurationStatus")) Desc.ConfigurationStatus = RB.At("configurationStatus").Status();
    Desc.Publish = RB.Bool("publish", true);
    PciBus *Bus = M_ != nullptr ? RB.Here([&] { return &M_->Pci_->AddRootBridge(Desc).RootBus(); }) : nullptr;
    for (const Node &F : RB.Items("functions")) {
      Function(Bus, F);
    }
  }

  // Bus is NULL when only the 1394 side is built.
  void Function(PciBus *Bus, const Node &F) {
    F.Keys({"device", "function", "vendorId", "deviceId", "classCode", "revisionId", "command", "bars", "configSize",
            "multiFunction", "publishPciIo", "publishDevicePath", "bridge", "ohci", "comment"});
    const uint32_t Device = F.Number<uint32_t>("device", 0, 0, PCI_MAX_DEVICE);
    const uint32_t FunctionNumber = F.Number<uint32_t>("function", 0, 0, PCI_MAX_FUNC);
    if (Bus != nullptr && Bus->At(Device, FunctionNumber) != nullptr) {
      F.Refuse("device " + std::to_string(Device) + " function " + std::to_string(FunctionNumber) + " is taken by " +
               PathOf(Bus->At(Device, FunctionNumber)->Location()));
    }
    if (Bus != nullptr) {
      PciLocation Here{0, Bus->Number(), Device, FunctionNumber};
      Here.Segment = Bus->Root().Segment();
      Paths_[Here] = F.Path();
    }
    if (F.Has("bridge")) {
      const Node B = F.At("bridge");
      B.Keys({"secondaryBus", "subordinateBus", "primaryBus", "functions"});
      PciBridgeSpec Desc;
      Desc.SecondaryBus = B.Number<uint8_t>("secondaryBus", 1);
      Desc.SubordinateBus = B.Number<uint8_t>("subordinateBus", Desc.SecondaryBus);
      if (B.Has("primaryBus")) Desc.PrimaryBus = B.Number<uint8_t>("primaryBus", 0);
      Desc.VendorId = F.Number<uint16_t>("vendorId", Desc.VendorId);
      Desc.DeviceId = F.Number<uint16_t>("deviceId", Desc.DeviceId);
      Desc.ClassCode = F.Number<uint32_t>("classCode", Desc.ClassCode, 0, 0xFFFFFF);
      if (F.Has("bars")) Desc.Bars = Bars(F.At("bars"), 2);
      Desc.PublishPciIo = F.Bool("publishPciIo", true);
      Desc.PublishDevicePath = F.Bool("publishDevicePath", true);
      if (F.Has("command")) Desc.Command = F.Number<uint16_t>("command", 0);
      PciBus *Secondary = nullptr;
      if (Bus != nullptr) Secondary = B.Here([&] { return &Bus->AddBridge(Device, FunctionNumber, Desc).SecondaryBus(); });
      for (const Node &Child : B.Items("functions")) {
        Function(Secondary, Child);
      }
      return;
    }
    if (F.Has("ohci")) {
      PciFunctionSpec Desc = OhciFunctionSpec();
      FunctionIdentity(F, Desc);
      const Node O = F.At("ohci");
      const OhciController::Config Config = Controller(O);
      OhciController &Hc = F.Here([&]() -> OhciController & {
        return Bus != nullptr ? Side_.FireWire_.AddController(*Bus, Device, FunctionNumber, Config, Desc)
                              : Side_.FireWire_.AddController(Config, &DmaFor_((unsigned)Side_.Controllers_.size()));
      });
      Side_.Controllers_.push_back(&Hc);
      Side_.Functions_.push_back(Desc);
      for (const Node &D : O.Items("devices")) {
        AttachDevices(D, Config.Phy.Ports, 0, [&](const Bus1394::DeviceSpec &Dev, int Port) {
          return Side_.FireWire_.AttachDevice(Hc, Dev, Port);
        });
      }
      return;
    }
    PciFunctionSpec Desc;
    FunctionIdentity(F, Desc);
    if (Bus != nullptr) F.Here([&] { Bus->AddFunction(Device, FunctionNumber, Desc); });
  }

  // A device and the devices behind it, cabled to a node with Ports ports whose ports
  // from FirstPort up are free for devices.
  using AttachFn = std::function<Bus1394::NodeId(const Bus1394::DeviceSpec &Dev, int Port)>;
  void AttachDevices(const Node &D, unsigned ParentPorts, unsigned FirstPort, const AttachFn &Attach) {
    D.Keys({"port", "ports", "devices", "powered", "linkActive", "guid", "vendorId", "vendorName", "modelId",
            "modelName", "nodeCapabilities", "units", "irmCapable", "maxRec"});
    if (ParentPorts <= FirstPort) D.Refuse("no port to plug into: the node above has " + std::to_string(ParentPorts));
    const int Port = D.Has("port") ? (int)D.Number<unsigned>("port", 0, FirstPort, ParentPorts - 1) : -1;
    const Bus1394::DeviceSpec Dev = Device(D);
    Bus1394::NodeId Node = D.Here([&] { return Attach(Dev, Port); });
    for (const auto &Child : D.Items("devices")) {
      AttachDevices(Child, Dev.Phy.Ports, 1, [&](const Bus1394::DeviceSpec &ChildSpec, int ChildPort) {
        return Side_.FireWire_.AttachDevice(Node, ChildSpec, ChildPort);
      });
    }
  }

  // A device's PHY, power and configuration ROM.
  static Bus1394::DeviceSpec Device(const Node &D) {
    Bus1394::DeviceSpec Dev;
    Dev.Phy.Ports = D.Number<unsigned>("ports", 1, 1, Phy1394a::kMaxPorts);
    Dev.Powered = D.Bool("powered", true);
    Dev.Phy.LinkActive = D.Bool("linkActive", Dev.Phy.LinkActive);
    NodeIdentity &Id = Dev.Identity;
    Id.Guid = D.Number<uint64_t>("guid", 0);
    Id.VendorId = D.Number<uint32_t>("vendorId", Id.VendorId, 0, 0xFFFFFF);
    Id.VendorName = PrintableText(D, "vendorName", Id.VendorName);
    Id.ModelId = D.Number<uint32_t>("modelId", Id.ModelId, 0, 0xFFFFFF);
    Id.ModelName = PrintableText(D, "modelName", Id.ModelName);
    Id.NodeCapabilities = D.Number<uint32_t>("nodeCapabilities", Id.NodeCapabilities, 0, 0xFFFFFF);
    Id.IrmCapable = D.Bool("irmCapable", Id.IrmCapable);
    Id.MaxRec = D.Number<uint8_t>("maxRec", Id.MaxRec, 1, 13);  // 2 to 16384 bytes
    for (const Node &U : D.Items("units")) {
      U.Keys({"specifierId", "version"});
      Id.Units.push_back({U.Number<uint32_t>("specifierId", 0, 0, 0xFFFFFF), U.Number<uint32_t>("version", 0, 0, 0xFFFFFF)});
    }
    D.Here([&] { BuildConfigRom(Id, Dev.Phy.MaxSpeed); });
    return Dev;
  }

  // A text of printable ASCII characters, as a configuration ROM's textual descriptor holds.
  static std::string PrintableText(const Node &Object, const char *Key, const std::string &Default) {
    const std::string Text = Object.Text(Key, Default);
    for (char C : Text) {
      if ((unsigned char)C < 0x20 || (unsigned char)C > 0x7E) {
        Object.At(Key).Refuse(Shown(Object.At(Key).Value()) + " is not printable ASCII alone");
      }
    }
    return Text;
  }

  OhciController::Config Controller(const Node &O) {
    O.Keys({"version", "busId", "busOptions", "guid", "programPhyEnable", "priReqImplemented", "isoXmitContexts",
            "isoRecvContexts", "timing", "faults", "phy", "devices"});
    OhciController::Config C;
    C.Version = O.Number<uint32_t>("version", C.Version);
    C.BusId = O.Number<uint32_t>("busId", C.BusId);
    C.BusOptions = O.Number<uint32_t>("busOptions", C.BusOptions);
    // Every controller of a machine has a GUID of its own, as EUI-64s are: the i-th one
    // (from 0) defaults to the model's GUID plus i.
    C.Guid = O.Number<uint64_t>("guid", C.Guid + Side_.Controllers_.size());
    C.ProgramPhyEnable = O.Bool("programPhyEnable", C.ProgramPhyEnable);
    C.PriReqImplemented = O.Number<uint32_t>("priReqImplemented", C.PriReqImplemented, 0, 0x3F);
    C.IsoXmitContexts = O.Number<unsigned>("isoXmitContexts", C.IsoXmitContexts, 0, 32);
    C.IsoRecvContexts = O.Number<unsigned>("isoRecvContexts", C.IsoRecvContexts, 0, 32);
    if (O.Has("timing")) {
      const Node T = O.At("timing");
      T.Keys({"softResetUs", "lpsUs", "linkEnableUs", "phyAccessUs", "selfIdPhaseUs"});
      C.Times.SoftResetUs = T.Number<uint64_t>("softResetUs", C.Times.SoftResetUs);
      C.Times.LpsUs = T.Number<uint64_t>("lpsUs", C.Times.LpsUs);
      C.Times.LinkEnableUs = T.Number<uint64_t>("linkEnableUs", C.Times.LinkEnableUs);
      C.Times.PhyAccessUs = T.Number<uint64_t>("phyAccessUs", C.Times.PhyAccessUs);
      C.Times.SelfIdPhaseUs = T.Number<uint64_t>("selfIdPhaseUs", C.Times.SelfIdPhaseUs);
    }
    if (O.Has("faults")) {
      const Node F = O.At("faults");
      F.Keys({"phyInterfaceStuckBusy", "rdDoneNever", "replyForOtherRegister", "writeNeverCompletes", "faultRegister",
              "softResetNeverClears", "softResetsThatClear", "lpsNeverSets", "linkEnableNeverSets",
              "selfIdCompleteNever", "emptySelfIdPhase", "inconsistentSelfIdSets", "corruption", "corruptionPort",
              "corruptionNode", "corruptionPacket", "generationChangesDuringCheck"});
      C.Fault.PhyInterfaceStuckBusy = F.Bool("phyInterfaceStuckBusy", false);
      C.Fault.RdDoneNever = F.Bool("rdDoneNever", false);
      C.Fault.ReplyForOtherRegister = F.Bool("replyForOtherRegister", false);
      C.Fault.WrDoneNever = F.Bool("writeNeverCompletes", false);
      if (F.Has("faultRegister")) C.Fault.PhyFaultRegister = F.Number<int>("faultRegister", 0, 0, 15);
      C.Fault.SoftResetNeverClears = F.Bool("softResetNeverClears", false);
      if (F.Has("softResetsThatClear")) C.Fault.SoftResetsThatClear = F.Number<int>("softResetsThatClear", 0);
      C.Fault.LpsNeverSets = F.Bool("lpsNeverSets", false);
      C.Fault.LinkEnableNeverSets = F.Bool("linkEnableNeverSets", false);
      C.Fault.SelfIdCompleteNever = F.Bool("selfIdCompleteNever", false);
      C.Fault.EmptySelfIdPhase = F.Bool("emptySelfIdPhase", false);
      C.Fault.InconsistentSelfIdSets = F.Number<unsigned>("inconsistentSelfIdSets", 0);
      C.Fault.CorruptionPort = F.Number<unsigned>("corruptionPort", 0, 0, 15);
      // A node's place in the set, and packet #0 or one of the extended packets 1 and 2.
      if (F.Has("corruptionNode")) C.Fault.CorruptionNode = F.Number<int>("corruptionNode", 0, 0, 62);
      if (F.Has("corruptionPacket")) C.Fault.CorruptionPacket = F.Number<int>("corruptionPacket", 0, 0, 2);
      C.Fault.GenerationChangesDuringCheck = F.Number<unsigned>("generationChangesDuringCheck", 0);
      C.Fault.Corruption = F.Choice("corruption", SelfIdCorruption::BadInverse,
                                    {{"bad-inverse", SelfIdCorruption::BadInverse},
                                     {"phy-id-gap", SelfIdCorruption::PhyIdGap},
                                     {"root-has-parent", SelfIdCorruption::RootHasParent},
                                     {"extended-phy-id", SelfIdCorruption::ExtendedPhyId}});
    }
    if (O.Has("phy")) {
      const Node P = O.At("phy");
      P.Keys({"ports", "reportedPorts", "maxSpeed", "powerClass", "contender", "linkActive", "gapCount"});
      C.Phy.Ports = P.Number<unsigned>("ports", C.Phy.Ports, 0, Phy1394a::kMaxPorts);
      // Total_ports has five bits: a PHY may report more ports than it can have.
      if (P.Has("reportedPorts")) C.Phy.ReportedPorts = P.Number<int>("reportedPorts", 0, 0, 31);
      C.Phy.MaxSpeed = P.Number<uint8_t>("maxSpeed", C.Phy.MaxSpeed, 0, 2);
      C.Phy.PowerClass = P.Number<uint8_t>("powerClass", C.Phy.PowerClass, 0, 7);
      C.Phy.Contender = P.Bool("contender", C.Phy.Contender);
      C.Phy.LinkActive = P.Bool("linkActive", C.Phy.LinkActive);
      C.Phy.GapCount = P.Number<uint8_t>("gapCount", C.Phy.GapCount, 0, 63);
    }
    return C;
  }

  void Operator(const Node &O) {
    O.Keys({"onMessage", "onPrompt"});
    if (O.Has("onMessage")) {
      // Its keys are message numbers.
      for (const auto &[Key, Rule] : O.At("onMessage").Members()) {
        const Json Number(Key);
        Side_.OnMessage_[(UINT32)Node(Number, Rule.Path()).Within(0, 0xFFFFFFFFu)] = Actions(Rule);
      }
    }
    for (const Node &P : O.Items("onPrompt")) {
      P.Keys({"prompt", "answer", "actions"});
      PromptEvent Event;
      if (P.Has("answer")) Event.Answer = AnswerOf(P.At("answer"));
      if (P.Has("actions")) Event.Actions = Actions(P.At("actions"));
      Side_.OnPrompt_[P.Number<unsigned>("prompt", 0)] = Event;
    }
  }

  void Faults(const Node &F) {
    F.Keys({"firmware", "pci"});
    for (const Node &R : F.Items("firmware")) {
      R.Keys({"service", "status", "skip", "times"});
      const Service S = ServiceOf(R);
      const EFI_STATUS Status = R.Has("status") ? R.At("status").Status() : EFI_OUT_OF_RESOURCES;
      const uint64_t Skip = R.Number<uint64_t>("skip", 0), Times = R.Number<uint64_t>("times", 1);
      if (M_ != nullptr) M_->Fw_.Faults().Fail(S, Status, Skip, Times);
    }
    for (const Node &R : F.Items("pci")) {
      R.Keys({"segment", "bus", "device", "function", "offset", "access", "nth", "status"});
      PciAccessFault Fault;
      if (R.Has("bus") || R.Has("device") || R.Has("function") || R.Has("segment")) {
        Fault.Location = PciLocation{R.Number<uint32_t>("segment", 0), R.Number<uint32_t>("bus", 0, 0, PCI_MAX_BUS),
                                     R.Number<uint32_t>("device", 0, 0, PCI_MAX_DEVICE),
                                     R.Number<uint32_t>("function", 0, 0, PCI_MAX_FUNC)};
      }
      if (R.Has("offset")) Fault.Offset = R.Number<uint32_t>("offset", 0, 0, 0xFFF);
      Fault.Access = R.Choice("access", PciAccessFault::Kind::Any,
                              {{"read", PciAccessFault::Kind::Read},
                               {"write", PciAccessFault::Kind::Write},
                               {"any", PciAccessFault::Kind::Any}});
      Fault.Nth = R.Number<uint64_t>("nth", 0);
      if (R.Has("status")) Fault.Status = R.At("status").Status();
      if (M_ != nullptr) M_->Pci_->AddFault(Fault);
    }
  }

  DescribedMachine *M_ = nullptr;  // NULL: the 1394 side alone
  FireWireSide &Side_;
  FireWireSide::DmaFor DmaFor_;
  std::map<PciLocation, std::string> Paths_;  // of the functions built
};

DescribedMachine::DescribedMachine(Firmware &Fw)
    : Fw_(Fw), Pci_(std::make_unique<PciFabric>()), Side_(Fw.Clock(), Fw.Dma()) {}

std::unique_ptr<FireWireSide> FireWireSide::FromJson(const std::string &Text, Clock &Clock, DmaFor Dma,
                                                     std::string *Error) {
  // The FireWire object's own port is never used: every controller is given its own.
  struct NoDma : DmaPort {
    bool Write(uint64_t, const void *, size_t, const std::string &) override { return false; }
    bool Read(uint64_t, void *, size_t, const std::string &) override { return false; }
    void Violation(const std::string &) override {}
  };
  static NoDma Unused;
  auto Side = std::make_unique<FireWireSide>(Clock, Unused);
  try {
    MachineBuilder(*Side, std::move(Dma)).Build(ParseDescription(Text));
  } catch (const std::exception &E) {
    if (Error != nullptr) *Error = E.what();
    return nullptr;
  }
  return Side;
}

DescribedMachine::~DescribedMachine() {
  if (Decoder_ != 0) {
    Fw_.Mmio().RemoveDecoder(Decoder_);
  }
  if (Published_) {
    Pci_->Unpublish();
  }
}

std::unique_ptr<DescribedMachine> DescribedMachine::FromJson(const std::string &Text, Firmware &Fw, std::string *Error) {
  std::unique_ptr<DescribedMachine> M(new DescribedMachine(Fw));
  try {
    MachineBuilder Builder(*M);
    Builder.Build(ParseDescription(Text));
    // BAR addresses now, so that a description whose BARs do not fit is refused here.
    try {
      M->Pci_->AssignResources();
    } catch (const PciBarRefusal &E) {
      throw BuildError(Builder.PathOf(E.Location) + ": " + E.Reason);
    }
  } catch (const std::exception &E) {
    if (Error != nullptr) *Error = E.what();
    return nullptr;
  }
  EFI_STATUS Status = M->Pci_->Publish(Fw.BootServices());
  if (EFI_ERROR(Status)) {
    if (Error != nullptr) *Error = "publishing the PCI handles failed";
    M->Pci_->Unpublish();
    return nullptr;
  }
  M->Published_ = true;
  PciFabric *Pci = M->Pci_.get();
  M->Decoder_ = Fw.Mmio().AddDecoder(
      [Pci](uint64_t Address, UINT32 *Value) { return Pci->MmioRead32(Address, Value); },
      [Pci](uint64_t Address, UINT32 Value) { return Pci->MmioWrite32(Address, Value); });
  return M;
}

std::vector<std::string> BuiltInMachineNames() { return {"empty", "one-adapter", "two-adapters"}; }

std::filesystem::path DescriptionPath(const std::string &NameOrPath) {
  for (const std::string &Name : BuiltInMachineNames()) {
    if (Name == NameOrPath) return std::filesystem::path(PALLISTOR_SOURCE_DIR) / "data" / "machines" / (Name + ".json");
  }
  return NameOrPath;
}

std::optional<std::string> ReadDescription(const std::string &NameOrPath, std::string *Error) {
  namespace fs = std::filesystem;
  const fs::path Path = DescriptionPath(NameOrPath);
  auto Refuse = [&](const std::string &Why) {
    if (Error != nullptr) *Error = Why;
    return std::nullopt;
  };
  std::error_code Code;
  const fs::file_status Status = fs::status(Path, Code);
  if (Status.type() == fs::file_type::not_found) {
    std::string Names;
    for (const std::string &Name : BuiltInMachineNames()) Names += (Names.empty() ? "" : ", ") + Name;
    return Refuse(NameOrPath + ": no such description file, nor a built-in machine (" + Names + ")");
  }
  if (Status.type() == fs::file_type::directory) return Refuse(NameOrPath + ": a directory, not a description file");
  auto Unreadable = [&](int Errno) { return Refuse(NameOrPath + ": cannot be read: " + std::strerror(Errno)); };
  if (Code) return Unreadable(Code.value());
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> File(std::fopen(Path.c_str(), "rb"), std::fclose);
  if (File == nullptr) return Unreadable(errno);
  std::string Text;
  char Buffer[65536];
  size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof Buffer, File.get())) > 0) Text.append(Buffer, Got);
  if (std::ferror(File.get())) return Unreadable(errno);
  return Text;
}

std::unique_ptr<DescribedMachine> DescribedMachine::Load(const std::string &NameOrPath, Firmware &Fw, std::string *Error) {
  const std::optional<std::string> Text = ReadDescription(NameOrPath, Error);
  if (!Text) return nullptr;
  std::string Detail;
  auto M = FromJson(*Text, Fw, &Detail);
  if (!M && Error != nullptr) {
    *Error = NameOrPath + ": " + Detail;
  }
  return M;
}

void FireWireSide::Apply(const OperatorAction &Action) {
  if (Action.What == OperatorAction::Kind::RemoveAll) {
    FireWire_.RemoveAllDevices();
    return;
  }
  if (Action.Adapter >= Controllers_.size()) {
    return;  // the operator cannot reach an adapter the machine lacks
  }
  OhciController &Hc = *Controllers_[Action.Adapter];
  if (Action.What == OperatorAction::Kind::Remove) {
    if (Action.Port >= 0 && (unsigned)Action.Port < Hc.Phy().PortCount()) {
      FireWire_.Cables().Disconnect(FireWire_.NodeOf(Hc), (unsigned)Action.Port);
    }
    return;
  }
  try {
    Bus1394::DeviceSpec Dev;
    Dev.Phy.Ports = Action.Ports;
    Dev.Powered = Action.Powered;
    FireWire_.AttachDevice(Hc, Dev, Action.Port);
  } catch (const std::exception &) {
    // No free port (or no such port): the operator has nowhere to plug the device in.
  }
}

std::optional<EFI_STATUS> FireWireSide::OnPrompt(uint32_t Index, UINT32 MessageNumber) {
  std::optional<EFI_STATUS> Answer;
  const std::vector<OperatorAction> *Actions = nullptr;
  auto Rule = OnMessage_.find(MessageNumber);
  if (Rule != OnMessage_.end()) {
    Actions = &Rule->second;
  }
  auto Event = OnPrompt_.find(Index);
  if (Event != OnPrompt_.end()) {
    Answer = Event->second.Answer;
    if (Event->second.Actions) {
      Actions = &*Event->second.Actions;
    }
  }
  if (Actions != nullptr) {
    for (const OperatorAction &Action : *Actions) {
      Apply(Action);
    }
  }
  return Answer;
}

std::unique_ptr<Machine> BuildMachine(const std::string &NameOrFile, Firmware &Fw, std::string *Error) {
  return DescribedMachine::Load(NameOrFile, Fw, Error);
}

}  // namespace host
