#include "platform/host/MmioBus.h"

#include <cstdio>

#include "platform/host/seam/HostSeam.h"

namespace host {

namespace {
MmioBus *gAttached = nullptr;

std::string Hex(uint64_t V) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "0x%llx", static_cast<unsigned long long>(V));
  return Buf;
}
}  // namespace

MmioBus::~MmioBus() { Detach(); }

void MmioBus::Attach() {
  PallistorSeamSetMmio(SeamRead, SeamWrite, this);
  gAttached = this;
  Attached_ = true;
}

void MmioBus::Detach() {
  if (Attached_ && gAttached == this) {
    PallistorSeamSetMmio(nullptr, nullptr, nullptr);
    gAttached = nullptr;
  }
  Attached_ = false;
}

UINT32 MmioBus::SeamRead(VOID *Context, UINTN Address) { return static_cast<MmioBus *>(Context)->Read32(Address); }

VOID MmioBus::SeamWrite(VOID *Context, UINTN Address, UINT32 Value) {
  static_cast<MmioBus *>(Context)->Write32(Address, Value);
}

bool MmioBus::Overlaps(uint64_t Base, uint64_t Size, uint64_t Ignore) const {
  for (const auto &[B, R] : Regions_) {
    if (B == Ignore) continue;
    if (Base < B + R.Size && B < Base + Size) return true;
  }
  return false;
}

bool MmioBus::Map(uint64_t Base, uint64_t Size, MmioDevice *Device, std::string Name) {
  if (Size == 0 || Device == nullptr || Base + Size < Base || Overlaps(Base, Size, ~uint64_t(0))) return false;
  Region R;
  R.Size = Size;
  R.Name = std::move(Name);
  R.Device = Device;
  Regions_.emplace(Base, std::move(R));
  return true;
}

bool MmioBus::Map(uint64_t Base, uint64_t Size, std::function<UINT32(uint64_t)> Read,
                  std::function<void(uint64_t, UINT32)> Write, std::string Name) {
  if (Size == 0 || !Read || !Write || Base + Size < Base || Overlaps(Base, Size, ~uint64_t(0))) return false;
  Region R;
  R.Size = Size;
  R.Name = std::move(Name);
  R.Read = std::move(Read);
  R.Write = std::move(Write);
  Regions_.emplace(Base, std::move(R));
  return true;
}

uint64_t MmioBus::AddDecoder(DecodeRead Read, DecodeWrite Write) {
  Decoders_.emplace(NextDecoder_, std::make_pair(std::move(Read), std::move(Write)));
  return NextDecoder_++;
}

void MmioBus::RemoveDecoder(uint64_t Id) { Decoders_.erase(Id); }

bool MmioBus::Unmap(uint64_t Base) { return Regions_.erase(Base) != 0; }

bool MmioBus::Move(uint64_t OldBase, uint64_t NewBase) {
  auto It = Regions_.find(OldBase);
  if (It == Regions_.end()) return false;
  if (OldBase == NewBase) return true;
  if (NewBase + It->second.Size < NewBase || Overlaps(NewBase, It->second.Size, OldBase)) return false;
  Region R = std::move(It->second);
  Regions_.erase(It);
  Regions_.emplace(NewBase, std::move(R));
  return true;
}

MmioBus::Region *MmioBus::Decode(uint64_t Address, uint64_t *Base) {
  auto It = Regions_.upper_bound(Address);
  if (It == Regions_.begin()) return nullptr;
  --It;
  if (Address - It->first + 4 > It->second.Size) return nullptr;
  *Base = It->first;
  return &It->second;
}

std::string MmioBus::RegionAt(uint64_t Address) const {
  auto It = Regions_.upper_bound(Address);
  if (It == Regions_.begin()) return {};
  --It;
  return Address < It->first + It->second.Size ? It->second.Name : std::string();
}

UINT32 MmioBus::Read32(uint64_t Address) {
  ++Reads_;
  UINT32 Value = 0xFFFFFFFFu;
  uint64_t Base = 0;
  Region *R = (Address & 3) == 0 ? Decode(Address, &Base) : nullptr;
  if ((Address & 3) != 0) {
    Violations_.Add("MMIO read at " + Hex(Address) + " is not 32-bit aligned");
  } else if (R == nullptr) {
    bool Decoded = false;
    for (auto &[Id, D] : Decoders_)
      if ((Decoded = D.first(Address, &Value))) break;
    if (!Decoded) {
      Value = 0xFFFFFFFFu;
      Violations_.Add("MMIO read at " + Hex(Address) + ", where no device decodes");
    }
  } else {
    Value = R->Device != nullptr ? R->Device->Read32(Address - Base) : R->Read(Address - Base);
  }
  if (Tracing_) Trace_.push_back(Access{false, Address, Value});
  return Value;
}

void MmioBus::Write32(uint64_t Address, UINT32 Value) {
  ++Writes_;
  if (Tracing_) Trace_.push_back(Access{true, Address, Value});
  uint64_t Base = 0;
  Region *R = (Address & 3) == 0 ? Decode(Address, &Base) : nullptr;
  if ((Address & 3) != 0) {
    Violations_.Add("MMIO write of " + Hex(Value) + " at " + Hex(Address) + " is not 32-bit aligned");
  } else if (R == nullptr) {
    bool Decoded = false;
    for (auto &[Id, D] : Decoders_)
      if ((Decoded = D.second(Address, Value))) break;
    if (!Decoded)
      Violations_.Add("MMIO write of " + Hex(Value) + " at " + Hex(Address) + ", where no device decodes");
  } else if (R->Device != nullptr) {
    R->Device->Write32(Address - Base, Value);
  } else {
    R->Write(Address - Base, Value);
  }
}

}  // namespace host
