// How the emulated firmware's C++ objects stand behind the C protocol records they
// publish: the record is the first member of a small standard-layout glue struct that
// also points at the owning object, so a static trampoline can find its object from This.
#pragma once

#include <type_traits>

namespace host {

template <typename Protocol, typename Owner>
struct Glue {
  Protocol Record{};
  Owner *Self = nullptr;
};

// The object behind a protocol record published through Glue<Protocol, Owner>.
template <typename Owner, typename Protocol>
Owner *OwnerOf(Protocol *This) {
  static_assert(std::is_standard_layout_v<Glue<Protocol, Owner>>);
  return This == nullptr ? nullptr : reinterpret_cast<Glue<Protocol, Owner> *>(This)->Self;
}

}  // namespace host
