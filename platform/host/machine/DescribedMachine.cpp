#include "platform/host/machine/DescribedMachine.h"

#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace host {

namespace {

using Json = nlohmann::json;

struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A number written as a JSON number or as a text in any C base ("0x1F", "31").
uint64_t Number(const Json &Value, const char *What) {
  if (Value.is_number_unsigned() || Value.is_number_integer()) {
    return Value.get<uint64_t>();
  }
  if (Value.is_string()) {
    const std::string Text = Value.get<std::string>();
    size_t End = 0;
    uint64_t Result = 0;
    try {
      Result = std::stoull(Text, &End, 0);
    } catch (const std::exception &) {
      End = 0;
    }
    if (End == Text.size() && End != 0) {
      return Result;
    }
  }
  throw BuildError(std::string(What) + ": not a number: " + Value.dump());
}

template <typename T>
T NumberOr(const Json &Object, const char *Key, T Default) {
  if (!Object.contains(Key)) {
    return Default;
  }
  uint64_t Value = Number(Object.at(Key), Key);
  if (Value > (uint64_t)std::numeric_limits<T>::max()) {
    throw BuildError(std::string(Key) + ": out of range");
  }
  return (T)Value;
}

bool BoolOr(const Json &Object, const char *Key, bool Default) {
  if (!Object.contains(Key)) {
    return Default;
  }
  if (!Object.at(Key).is_boolean()) {
    throw BuildError(std::string(Key) + ": not true or false");
  }
  return Object.at(Key).get<bool>();
}

EFI_STATUS StatusOf(const Json &Value, const char *What) {
  if (Value.is_string()) {
    if (auto Status = StatusFromName(Value.get<std::string>())) {
      return *Status;
    }
  }
  throw BuildError(std::string(What) + ": not a status: " + Value.dump());
}

void CheckKeys(const Json &Object, const char *What, std::initializer_list<const char *> Known) {
  if (!Object.is_object()) {
    throw BuildError(std::string(What) + ": expected an object");
  }
  for (auto It = Object.begin(); It != Object.end(); ++It) {
    bool Found = false;
    for (const char *Key : Known) {
      Found = Found || It.key() == Key;
    }
    if (!Found) {
      throw BuildError(std::string(What) + ": unknown key \"" + It.key() + "\"");
    }
  }
}

std::vector<uint8_t> HexBytes(const std::string &Text) {
  std::vector<uint8_t> Bytes;
  std::istringstream In(Text);
  std::string Byte;
  while (In >> Byte) {
    size_t End = 0;
    unsigned long Value = std::stoul(Byte, &End, 16);
    if (End != Byte.size() || Value > 0xFF) {
      throw BuildError("raw descriptor: bad byte \"" + Byte + "\"");
    }
    Bytes.push_back((uint8_t)Value);
  }
  return Bytes;
}

AcpiDescriptor Descriptor(const Json &D) {
  CheckKeys(D, "descriptor", {"bus", "io", "memory", "translation", "prefetchable", "raw", "qword"});
  uint64_t Translation = NumberOr<uint64_t>(D, "translation", 0);
  auto Range = [&](const char *Key) {
    const Json &R = D.at(Key);
    if (!R.is_array() || R.size() != 2) {
      throw BuildError(std::string("descriptor ") + Key + ": expected [minimum, maximum]");
    }
    return std::pair<uint64_t, uint64_t>(Number(R[0], Key), Number(R[1], Key));
  };
  if (D.contains("bus")) {
    auto [Min, Max] = Range("bus");
    return AcpiDescriptor::Bus(Min, Max, Translation);
  }
  if (D.contains("io")) {
    auto [Min, Max] = Range("io");
    return AcpiDescriptor::Io(Min, Max, Translation);
  }
  if (D.contains("memory")) {
    auto [Min, Max] = Range("memory");
    return AcpiDescriptor::Memory(Min, Max, Translation, BoolOr(D, "prefetchable", false));
  }
  if (D.contains("qword")) {
    // A QWORD descriptor of another resource type: {"qword": [type, minimum, maximum]}.
    const Json &Q = D.at("qword");
    if (!Q.is_array() || Q.size() != 3) {
      throw BuildError("descriptor qword: expected [type, minimum, maximum]");
    }
    return AcpiDescriptor::Qword((uint8_t)Number(Q[0], "qword"), Number(Q[1], "qword"), Number(Q[2], "qword"),
                                 Translation);
  }
  if (D.contains("raw")) {
    return AcpiDescriptor::Raw(HexBytes(D.at("raw").get<std::string>()));
  }
  throw BuildError("descriptor: needs one of bus, io, memory, qword, raw");
}

std::vector<PciBarSpec> Bars(const Json &List) {
  std::vector<PciBarSpec> Result;
  for (const Json &B : List) {
    CheckKeys(B, "bar", {"type", "size", "address", "prefetchable", "io16"});
    PciBarSpec Bar;
    const std::string Type = B.value("type", "mem32");
    if (Type == "none") {
      Bar.Kind = PciBarKind::None;
    } else if (Type == "io") {
      Bar.Kind = PciBarKind::Io;
    } else if (Type == "mem32") {
      Bar.Kind = PciBarKind::Memory32;
    } else if (Type == "mem64") {
      Bar.Kind = PciBarKind::Memory64;
    } else {
      throw BuildError("bar type: none, io, mem32 or mem64, not \"" + Type + "\"");
    }
    Bar.Size = NumberOr<uint64_t>(B, "size", 0);
    if (B.contains("address")) {
      Bar.Address = Number(B.at("address"), "address");
    }
    Bar.Prefetchable = BoolOr(B, "prefetchable", false);
    Bar.Io16 = BoolOr(B, "io16", false);
    Result.push_back(Bar);
  }
  return Result;
}

void FunctionIdentity(const Json &F, PciFunctionSpec &Desc) {
  Desc.VendorId = NumberOr<uint16_t>(F, "vendorId", Desc.VendorId);
  Desc.DeviceId = NumberOr<uint16_t>(F, "deviceId", Desc.DeviceId);
  Desc.ClassCode = NumberOr<uint32_t>(F, "classCode", Desc.ClassCode);
  Desc.RevisionId = NumberOr<uint8_t>(F, "revisionId", Desc.RevisionId);
  if (F.contains("command")) {
    Desc.Command = NumberOr<uint16_t>(F, "command", 0);
  }
  if (F.contains("bars")) {
    Desc.Bars = Bars(F.at("bars"));
  }
  Desc.ConfigSize = NumberOr<uint32_t>(F, "configSize", Desc.ConfigSize);
  if (F.contains("multiFunction")) {
    Desc.MultiFunction = BoolOr(F, "multiFunction", false);
  }
  Desc.PublishPciIo = BoolOr(F, "publishPciIo", Desc.PublishPciIo);
  Desc.PublishDevicePath = BoolOr(F, "publishDevicePath", Desc.PublishDevicePath);
}

std::vector<OperatorAction> Actions(const Json &List) {
  std::vector<OperatorAction> Result;
  const Json Items = List.is_array() ? List : Json::array({List});
  for (const Json &A : Items) {
    OperatorAction Action;
    if (A.is_string()) {
      const std::string Word = A.get<std::string>();
      if (Word == "attach") {
        Action.What = OperatorAction::Kind::Attach;
      } else if (Word == "remove-all") {
        Action.What = OperatorAction::Kind::RemoveAll;
      } else if (Word == "none") {
        continue;
      } else {
        throw BuildError("action: attach, remove-all, none or an object, not \"" + Word + "\"");
      }
    } else if (A.is_object() && A.contains("attach")) {
      const Json &O = A.at("attach");
      CheckKeys(O, "attach", {"adapter", "port", "ports", "powered"});
      Action.What = OperatorAction::Kind::Attach;
      Action.Adapter = NumberOr<unsigned>(O, "adapter", 0);
      Action.Port = O.contains("port") ? (int)NumberOr<unsigned>(O, "port", 0) : -1;
      Action.Ports = NumberOr<unsigned>(O, "ports", 1);
      Action.Powered = BoolOr(O, "powered", true);
    } else if (A.is_object() && A.contains("remove")) {
      const Json &O = A.at("remove");
      CheckKeys(O, "remove", {"adapter", "port"});
      Action.What = OperatorAction::Kind::Remove;
      Action.Adapter = NumberOr<unsigned>(O, "adapter", 0);
      Action.Port = (int)NumberOr<unsigned>(O, "port", 0);
    } else {
      throw BuildError("action: " + A.dump());
    }
    Result.push_back(Action);
  }
  return Result;
}

EFI_STATUS AnswerOf(const std::string &Word) {
  if (Word == "enter") return EFI_SUCCESS;
  if (Word == "cancel") return EFI_ABORTED;
  if (Word == "error") return EFI_DEVICE_ERROR;
  if (auto Status = StatusFromName(Word)) return *Status;
  throw BuildError("answer: enter, cancel, error or a status, not \"" + Word + "\"");
}

std::optional<Service> ServiceFromName(const std::string &Name) {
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
  auto It = kServices.find(Name);
  if (It == kServices.end()) return std::nullopt;
  return It->second;
}

// Parses a description, refusing an object that names one key twice (JSON would keep the
// last one silently, so a misplaced second "devices" list would hide the first).
Json ParseDescription(const std::string &Text) {
  std::vector<std::set<std::string>> Keys;
  std::string Duplicate;
  Json::parser_callback_t Check = [&](int, Json::parse_event_t Event, Json &Parsed) {
    if (Event == Json::parse_event_t::object_start) {
      Keys.emplace_back();
    } else if (Event == Json::parse_event_t::object_end) {
      Keys.pop_back();
    } else if (Event == Json::parse_event_t::key && !Keys.empty()) {
      const std::string Key = Parsed.get<std::string>();
      if (!Keys.back().insert(Key).second && Duplicate.empty()) {
        Duplicate = Key;
      }
    }
    return true;
  };
  Json Root = Json::parse(Text, Check);
  if (!Duplicate.empty()) {
    throw BuildError("key \"" + Duplicate + "\" given twice in one object");
  }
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
    size_t End = 0;
    uint64_t Value = std::stoull(Name, &End, 16);
    if (End == Name.size()) {
      // A 32-bit code names the status of this target: its top bit is the error bit.
      return (Value & 0x80000000u) ? EfiErr(Value & 0x7FFFFFFFu) : (EFI_STATUS)Value;
    }
  }
  return std::nullopt;
}

class MachineBuilder {
 public:
  explicit MachineBuilder(DescribedMachine &M) : M_(&M), Side_(M.Side_) {}
  // The 1394 side alone: controllers unplugged, each with the DMA port DmaFor gives it.
  MachineBuilder(FireWireSide &Side, FireWireSide::DmaFor DmaFor) : Side_(Side), DmaFor_(std::move(DmaFor)) {}

  void Build(const Json &Root) {
    CheckKeys(Root, "machine", {"name", "description", "poolAbove4GB", "rootBridges", "faults", "operator"});
    if (M_ != nullptr) M_->Name_ = Root.value("name", "");
    // Much memory: pool, and pages without a ceiling, from above 4 GB (as X64 firmware).
    const bool PoolAbove4G = BoolOr(Root, "poolAbove4GB", false);
    if (M_ != nullptr && PoolAbove4G) M_->Fw_.Pool().PlacePoolAbove4G(true);
    for (const Json &RB : Root.value("rootBridges", Json::array())) {
      RootBridge(RB);
    }
    Operator(Root.contains("operator") ? Root.at("operator") : DefaultOperator());
    if (Root.contains("faults")) {
      Faults(Root.at("faults"));
    }
  }

 private:
  // The operator of the built-in machines does what each prompt asks.
  static Json DefaultOperator() {
    return Json::parse(R"({"onMessage": {"19": "attach", "34": "attach", "1011": "attach", "1021": "attach",
                                         "40": "remove-all", "1010": "none", "1020": "none"}})");
  }

  // An EISA identifier: its text (PNP0A08: three letters, four hexadecimal digits), or a
  // number (0 for none).
  static uint32_t EisaId(const Json &Value, const char *What) {
    if (Value.is_string()) {
      const std::string Text = Value.get<std::string>();
      auto Letter = [](char C) { return C >= 'A' && C <= 'Z'; };
      if (Text.size() == 7 && Letter(Text[0]) && Letter(Text[1]) && Letter(Text[2]) &&
          Text.find_first_not_of("0123456789ABCDEFabcdef", 3) == std::string::npos) {
        const uint32_t Letters = (uint32_t)(Text[0] - 0x40) << 10 | (uint32_t)(Text[1] - 0x40) << 5 | (Text[2] - 0x40);
        return (uint32_t)std::stoul(Text.substr(3), nullptr, 16) << 16 | Letters;
      }
    }
    const uint64_t Id = Number(Value, What);
    if (Id > 0xFFFFFFFFu) throw BuildError(std::string(What) + ": out of range");
    return (uint32_t)Id;
  }

  static ExpandedAcpiSpec ExpandedAcpi(const Json &X) {
    CheckKeys(X, "expandedAcpi", {"hid", "cid", "hidStr", "uidStr", "cidStr"});
    ExpandedAcpiSpec Node;
    Node.Hid = X.contains("hid") ? EisaId(X.at("hid"), "hid") : EisaPnpId(0x0A03);
    Node.Cid = X.contains("cid") ? EisaId(X.at("cid"), "cid") : 0;
    Node.HidStr = X.value("hidStr", "");
    Node.UidStr = X.value("uidStr", "");
    Node.CidStr = X.value("cidStr", "");
    return Node;
  }

  void RootBridge(const Json &RB) {
    CheckKeys(RB, "root bridge",
              {"segment", "uid", "rootBus", "pciExpress", "expandedAcpi", "descriptors", "configurationStatus",
               "publish", "functions"});
    PciRootBridgeSpec Desc;
    Desc.Segment = NumberOr<uint32_t>(RB, "segment", 0);
    Desc.Uid = NumberOr<uint32_t>(RB, "uid", Desc.Segment);
    Desc.RootBus = NumberOr<uint32_t>(RB, "rootBus", 0);
    Desc.PciExpress = BoolOr(RB, "pciExpress", false);
    if (RB.contains("expandedAcpi")) Desc.ExpandedAcpi = ExpandedAcpi(RB.at("expandedAcpi"));
    for (const Json &D : RB.value("descriptors", Json::array())) {
      Desc.Descriptors.push_back(Descriptor(D));
    }
    // An empty list is a list that holds the End Tag alone; no key means the defaults.
    Desc.EndTagOnly = RB.contains("descriptors") && Desc.Descriptors.empty();
    if (RB.contains("configurationStatus")) {
      Desc.ConfigurationStatus = StatusOf(RB.at("configurationStatus"), "configurationStatus");
    }
    Desc.Publish = BoolOr(RB, "publish", true);
    PciBus *Bus = M_ != nullptr ? &M_->Pci_->AddRootBridge(Desc).RootBus() : nullptr;
    for (const Json &F : RB.value("functions", Json::array())) {
      Function(Bus, F);
    }
  }

  // Bus is NULL when only the 1394 side is built.
  void Function(PciBus *Bus, const Json &F) {
    CheckKeys(F, "function",
              {"device", "function", "vendorId", "deviceId", "classCode", "revisionId", "command", "bars",
               "configSize", "multiFunction", "publishPciIo", "publishDevicePath", "bridge", "ohci", "comment"});
    const uint32_t Device = NumberOr<uint32_t>(F, "device", 0);
    const uint32_t FunctionNumber = NumberOr<uint32_t>(F, "function", 0);
    if (F.contains("bridge")) {
      const Json &B = F.at("bridge");
      CheckKeys(B, "bridge", {"secondaryBus", "subordinateBus", "primaryBus", "functions"});
      PciBridgeSpec Desc;
      Desc.SecondaryBus = NumberOr<uint8_t>(B, "secondaryBus", 1);
      Desc.SubordinateBus = NumberOr<uint8_t>(B, "subordinateBus", Desc.SecondaryBus);
      if (B.contains("primaryBus")) {
        Desc.PrimaryBus = NumberOr<uint8_t>(B, "primaryBus", 0);
      }
      Desc.VendorId = NumberOr<uint16_t>(F, "vendorId", Desc.VendorId);
      Desc.DeviceId = NumberOr<uint16_t>(F, "deviceId", Desc.DeviceId);
      Desc.ClassCode = NumberOr<uint32_t>(F, "classCode", Desc.ClassCode);
      if (F.contains("bars")) {
        Desc.Bars = Bars(F.at("bars"));
      }
      Desc.PublishPciIo = BoolOr(F, "publishPciIo", true);
      Desc.PublishDevicePath = BoolOr(F, "publishDevicePath", true);
      if (F.contains("command")) Desc.Command = NumberOr<uint16_t>(F, "command", 0);
      PciBus *Secondary = Bus != nullptr ? &Bus->AddBridge(Device, FunctionNumber, Desc).SecondaryBus() : nullptr;
      for (const Json &Child : B.value("functions", Json::array())) {
        Function(Secondary, Child);
      }
      return;
    }
    if (F.contains("ohci")) {
      PciFunctionSpec Desc = OhciFunctionSpec();
      FunctionIdentity(F, Desc);
      const OhciController::Config Config = Controller(F.at("ohci"));
      OhciController &Hc = Bus != nullptr
                               ? Side_.FireWire_.AddController(*Bus, Device, FunctionNumber, Config, Desc)
                               : Side_.FireWire_.AddController(Config, &DmaFor_((unsigned)Side_.Controllers_.size()));
      Side_.Controllers_.push_back(&Hc);
      Side_.Functions_.push_back(Desc);
      for (const Json &D : F.at("ohci").value("devices", Json::array())) {
        AttachDevices(D, [&](const Bus1394::DeviceSpec &Spec, int Port) {
          return Side_.FireWire_.AttachDevice(Hc, Spec, Port);
        });
      }
      return;
    }
    PciFunctionSpec Desc;
    FunctionIdentity(F, Desc);
    if (Bus != nullptr) Bus->AddFunction(Device, FunctionNumber, Desc);
  }

  using AttachFn = std::function<Bus1394::NodeId(const Bus1394::DeviceSpec &Spec, int Port)>;
  void AttachDevices(const Json &D, const AttachFn &Attach) {
    CheckKeys(D, "device", {"port", "ports", "devices", "powered", "linkActive", "guid", "vendorId", "vendorName",
                            "modelId", "modelName", "nodeCapabilities", "units", "irmCapable", "maxRec"});
    const int Port = D.contains("port") ? (int)NumberOr<unsigned>(D, "port", 0) : -1;
    Bus1394::NodeId Node = Attach(Device(D), Port);
    for (const Json &Child : D.value("devices", Json::array())) {
      AttachDevices(Child, [&](const Bus1394::DeviceSpec &Spec, int ChildPort) {
        return Side_.FireWire_.AttachDevice(Node, Spec, ChildPort);
      });
    }
  }

  // A device's PHY, power and configuration ROM.
  static Bus1394::DeviceSpec Device(const Json &D) {
    Bus1394::DeviceSpec Spec;
    Spec.Phy.Ports = NumberOr<unsigned>(D, "ports", 1);
    if (Spec.Phy.Ports > Phy1394a::kMaxPorts) throw BuildError("device ports: at most 16");
    Spec.Powered = BoolOr(D, "powered", true);
    Spec.Phy.LinkActive = BoolOr(D, "linkActive", Spec.Phy.LinkActive);
    NodeIdentity &Id = Spec.Identity;
    Id.Guid = NumberOr<uint64_t>(D, "guid", 0);
    Id.VendorId = Field24(D, "vendorId", Id.VendorId);
    Id.VendorName = TextOr(D, "vendorName", Id.VendorName);
    Id.ModelId = Field24(D, "modelId", Id.ModelId);
    Id.ModelName = TextOr(D, "modelName", Id.ModelName);
    Id.NodeCapabilities = Field24(D, "nodeCapabilities", Id.NodeCapabilities);
    Id.IrmCapable = BoolOr(D, "irmCapable", Id.IrmCapable);
    Id.MaxRec = NumberOr<uint8_t>(D, "maxRec", Id.MaxRec);
    if (Id.MaxRec < 1 || Id.MaxRec > 13) throw BuildError("maxRec: 1 to 13 (2 to 16384 bytes)");
    for (const Json &U : D.value("units", Json::array())) {
      CheckKeys(U, "unit", {"specifierId", "version"});
      Id.Units.push_back({Field24(U, "specifierId", 0), Field24(U, "version", 0)});
    }
    try {
      BuildConfigRom(Id, Spec.Phy.MaxSpeed);
    } catch (const std::length_error &E) {
      throw BuildError(std::string("device: ") + E.what());
    }
    return Spec;
  }

  static uint32_t Field24(const Json &Object, const char *Key, uint32_t Default) {
    const uint32_t Value = NumberOr<uint32_t>(Object, Key, Default);
    if (Value > 0xFFFFFF) throw BuildError(std::string(Key) + ": 24 bits at most");
    return Value;
  }

  static std::string TextOr(const Json &Object, const char *Key, const std::string &Default) {
    if (!Object.contains(Key)) return Default;
    if (!Object.at(Key).is_string()) throw BuildError(std::string(Key) + ": not a text");
    const std::string Text = Object.at(Key).get<std::string>();
    for (char C : Text) {
      if ((unsigned char)C < 0x20 || (unsigned char)C > 0x7E) {
        throw BuildError(std::string(Key) + ": printable ASCII only");
      }
    }
    return Text;
  }

  OhciController::Config Controller(const Json &O) {
    CheckKeys(O, "ohci", {"version", "busId", "busOptions", "guid", "programPhyEnable", "priReqImplemented",
                          "isoXmitContexts", "isoRecvContexts", "timing", "faults", "phy", "devices"});
    OhciController::Config C;
    C.Version = NumberOr<uint32_t>(O, "version", C.Version);
    C.BusId = NumberOr<uint32_t>(O, "busId", C.BusId);
    C.BusOptions = NumberOr<uint32_t>(O, "busOptions", C.BusOptions);
    C.Guid = NumberOr<uint64_t>(O, "guid", C.Guid);
    C.ProgramPhyEnable = BoolOr(O, "programPhyEnable", C.ProgramPhyEnable);
    C.PriReqImplemented = NumberOr<uint32_t>(O, "priReqImplemented", C.PriReqImplemented);
    C.IsoXmitContexts = NumberOr<unsigned>(O, "isoXmitContexts", C.IsoXmitContexts);
    C.IsoRecvContexts = NumberOr<unsigned>(O, "isoRecvContexts", C.IsoRecvContexts);
    if (O.contains("timing")) {
      const Json &T = O.at("timing");
      CheckKeys(T, "timing", {"softResetUs", "lpsUs", "linkEnableUs", "phyAccessUs", "selfIdPhaseUs"});
      C.Times.SoftResetUs = NumberOr<uint64_t>(T, "softResetUs", C.Times.SoftResetUs);
      C.Times.LpsUs = NumberOr<uint64_t>(T, "lpsUs", C.Times.LpsUs);
      C.Times.LinkEnableUs = NumberOr<uint64_t>(T, "linkEnableUs", C.Times.LinkEnableUs);
      C.Times.PhyAccessUs = NumberOr<uint64_t>(T, "phyAccessUs", C.Times.PhyAccessUs);
      C.Times.SelfIdPhaseUs = NumberOr<uint64_t>(T, "selfIdPhaseUs", C.Times.SelfIdPhaseUs);
    }
    if (O.contains("faults")) {
      const Json &F = O.at("faults");
      CheckKeys(F, "ohci faults",
                {"phyInterfaceStuckBusy", "rdDoneNever", "replyForOtherRegister", "writeNeverCompletes",
                 "faultRegister", "softResetNeverClears", "softResetsThatClear", "lpsNeverSets",
                 "linkEnableNeverSets", "selfIdCompleteNever", "emptySelfIdPhase", "inconsistentSelfIdSets",
                 "corruption", "corruptionPort", "corruptionNode", "corruptionPacket",
                 "generationChangesDuringCheck"});
      C.Fault.PhyInterfaceStuckBusy = BoolOr(F, "phyInterfaceStuckBusy", false);
      C.Fault.RdDoneNever = BoolOr(F, "rdDoneNever", false);
      C.Fault.ReplyForOtherRegister = BoolOr(F, "replyForOtherRegister", false);
      C.Fault.WrDoneNever = BoolOr(F, "writeNeverCompletes", false);
      if (F.contains("faultRegister")) {
        C.Fault.PhyFaultRegister = NumberOr<int>(F, "faultRegister", 0);
        if (C.Fault.PhyFaultRegister > 15) throw BuildError("faultRegister: a PHY register, 0 to 15");
      }
      C.Fault.SoftResetNeverClears = BoolOr(F, "softResetNeverClears", false);
      if (F.contains("softResetsThatClear")) C.Fault.SoftResetsThatClear = NumberOr<int>(F, "softResetsThatClear", 0);
      C.Fault.LpsNeverSets = BoolOr(F, "lpsNeverSets", false);
      C.Fault.LinkEnableNeverSets = BoolOr(F, "linkEnableNeverSets", false);
      C.Fault.SelfIdCompleteNever = BoolOr(F, "selfIdCompleteNever", false);
      C.Fault.EmptySelfIdPhase = BoolOr(F, "emptySelfIdPhase", false);
      C.Fault.InconsistentSelfIdSets = NumberOr<unsigned>(F, "inconsistentSelfIdSets", 0);
      C.Fault.CorruptionPort = NumberOr<unsigned>(F, "corruptionPort", 0);
      if (C.Fault.CorruptionPort > 15) throw BuildError("corruptionPort: a port, 0 to 15");
      if (F.contains("corruptionNode")) {
        C.Fault.CorruptionNode = NumberOr<int>(F, "corruptionNode", 0);
        if (C.Fault.CorruptionNode > 62) throw BuildError("corruptionNode: a node's place in the set, 0 to 62");
      }
      if (F.contains("corruptionPacket")) {
        C.Fault.CorruptionPacket = NumberOr<int>(F, "corruptionPacket", 0);
        if (C.Fault.CorruptionPacket > 2) throw BuildError("corruptionPacket: 0 (packet #0), 1 or 2 (extended)");
      }
      C.Fault.GenerationChangesDuringCheck = NumberOr<unsigned>(F, "generationChangesDuringCheck", 0);
      const std::string Corruption = F.value("corruption", "bad-inverse");
      if (Corruption == "bad-inverse") {
        C.Fault.Corruption = SelfIdCorruption::BadInverse;
      } else if (Corruption == "phy-id-gap") {
        C.Fault.Corruption = SelfIdCorruption::PhyIdGap;
      } else if (Corruption == "root-has-parent") {
        C.Fault.Corruption = SelfIdCorruption::RootHasParent;
      } else if (Corruption == "extended-phy-id") {
        C.Fault.Corruption = SelfIdCorruption::ExtendedPhyId;
      } else {
        throw BuildError("corruption: bad-inverse, phy-id-gap, root-has-parent or extended-phy-id");
      }
    }
    if (O.contains("phy")) {
      const Json &P = O.at("phy");
      CheckKeys(P, "phy", {"ports", "reportedPorts", "maxSpeed", "powerClass", "contender", "linkActive", "gapCount"});
      C.Phy.Ports = NumberOr<unsigned>(P, "ports", C.Phy.Ports);
      if (C.Phy.Ports > Phy1394a::kMaxPorts) {
        throw BuildError("phy ports: at most 16");
      }
      if (P.contains("reportedPorts")) {
        C.Phy.ReportedPorts = NumberOr<int>(P, "reportedPorts", 0);
        if (C.Phy.ReportedPorts > 31) throw BuildError("phy reportedPorts: Total_ports has five bits, 0 to 31");
      }
      C.Phy.MaxSpeed = NumberOr<uint8_t>(P, "maxSpeed", C.Phy.MaxSpeed);
      C.Phy.PowerClass = NumberOr<uint8_t>(P, "powerClass", C.Phy.PowerClass);
      C.Phy.Contender = BoolOr(P, "contender", C.Phy.Contender);
      C.Phy.LinkActive = BoolOr(P, "linkActive", C.Phy.LinkActive);
      C.Phy.GapCount = NumberOr<uint8_t>(P, "gapCount", C.Phy.GapCount);
    }
    return C;
  }

  void Operator(const Json &O) {
    CheckKeys(O, "operator", {"onMessage", "onPrompt"});
    if (O.contains("onMessage")) {
      for (auto It = O.at("onMessage").begin(); It != O.at("onMessage").end(); ++It) {
        Side_.OnMessage_[(UINT32)Number(Json(It.key()), "onMessage")] = Actions(It.value());
      }
    }
    for (const Json &P : O.value("onPrompt", Json::array())) {
      CheckKeys(P, "onPrompt", {"prompt", "answer", "actions"});
      PromptEvent Event;
      if (P.contains("answer")) {
        Event.Answer = AnswerOf(P.at("answer").get<std::string>());
      }
      if (P.contains("actions")) {
        Event.Actions = Actions(P.at("actions"));
      }
      Side_.OnPrompt_[NumberOr<unsigned>(P, "prompt", 0)] = Event;
    }
  }

  void Faults(const Json &F) {
    CheckKeys(F, "faults", {"firmware", "pci"});
    for (const Json &R : F.value("firmware", Json::array())) {
      CheckKeys(R, "firmware fault", {"service", "status", "skip", "times"});
      auto S = ServiceFromName(R.value("service", ""));
      if (!S) {
        throw BuildError("firmware fault: unknown service " + R.value("service", ""));
      }
      const EFI_STATUS Status = R.contains("status") ? StatusOf(R.at("status"), "status") : EFI_OUT_OF_RESOURCES;
      const uint64_t Skip = NumberOr<uint64_t>(R, "skip", 0), Times = NumberOr<uint64_t>(R, "times", 1);
      if (M_ != nullptr) M_->Fw_.Faults().Fail(*S, Status, Skip, Times);
    }
    for (const Json &R : F.value("pci", Json::array())) {
      CheckKeys(R, "pci fault", {"segment", "bus", "device", "function", "offset", "access", "nth", "status"});
      PciAccessFault Fault;
      if (R.contains("bus") || R.contains("device") || R.contains("function") || R.contains("segment")) {
        Fault.Location = PciLocation{NumberOr<uint32_t>(R, "segment", 0), NumberOr<uint32_t>(R, "bus", 0),
                                     NumberOr<uint32_t>(R, "device", 0), NumberOr<uint32_t>(R, "function", 0)};
      }
      if (R.contains("offset")) {
        Fault.Offset = NumberOr<uint32_t>(R, "offset", 0);
      }
      const std::string Access = R.value("access", "any");
      Fault.Access = Access == "read"    ? PciAccessFault::Kind::Read
                     : Access == "write" ? PciAccessFault::Kind::Write
                                         : PciAccessFault::Kind::Any;
      Fault.Nth = NumberOr<uint64_t>(R, "nth", 0);
      if (R.contains("status")) {
        Fault.Status = StatusOf(R.at("status"), "status");
      }
      if (M_ != nullptr) M_->Pci_->AddFault(Fault);
    }
  }

  DescribedMachine *M_ = nullptr;  // NULL: the 1394 side alone
  FireWireSide &Side_;
  FireWireSide::DmaFor DmaFor_;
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
    MachineBuilder(*M).Build(ParseDescription(Text));
    // BAR addresses now, so that a description whose BARs do not fit is refused here.
    M->Pci_->AssignResources();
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

std::unique_ptr<DescribedMachine> DescribedMachine::Load(const std::string &NameOrPath, Firmware &Fw, std::string *Error) {
  std::filesystem::path Path = NameOrPath;
  for (const std::string &Name : BuiltInMachineNames()) {
    if (Name == NameOrPath) {
      Path = std::filesystem::path(PALLISTOR_SOURCE_DIR) / "data" / "machines" / (Name + ".json");
    }
  }
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    if (Error != nullptr) *Error = "no built-in machine or description file named " + NameOrPath;
    return nullptr;
  }
  std::stringstream Text;
  Text << In.rdbuf();
  std::string Detail;
  auto M = FromJson(Text.str(), Fw, &Detail);
  if (!M && Error != nullptr) {
    *Error = Path.string() + ": " + Detail;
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
    Bus1394::DeviceSpec Spec;
    Spec.Phy.Ports = Action.Ports;
    Spec.Powered = Action.Powered;
    FireWire_.AttachDevice(Hc, Spec, Action.Port);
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
