#include "platform/host/Faults.h"

namespace host {

void Faults::Fail(Service S, EFI_STATUS Status, uint64_t Skip, uint64_t Times, std::optional<EFI_GUID> Protocol) {
  Rules_.push_back(Rule{S, Status, Skip, Times, Protocol});
}

std::optional<EFI_STATUS> Faults::Check(Service S, const EFI_GUID *Protocol) {
  ++Calls_[static_cast<size_t>(S)];
  std::optional<EFI_STATUS> Result;
  for (auto &R : Rules_) {
    if (R.S != S || R.Times == 0) continue;
    if (R.Protocol && (Protocol == nullptr || !GuidEquals(*R.Protocol, *Protocol))) continue;
    if (R.Skip > 0) {
      --R.Skip;
      continue;
    }
    if (R.Times != kForever) --R.Times;
    if (!Result) Result = R.Status;
  }
  return Result;
}

}  // namespace host
