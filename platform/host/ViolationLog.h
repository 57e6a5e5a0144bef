// Where the emulated firmware collects what the module did wrong: calls nobody should
// make, bad frees, stray device accesses, DMA into memory that is not a live pool block.
// Test fixtures assert that the list is empty at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace host {

class ViolationLog {
 public:
  void Add(std::string Text) {
    if (Listener_) Listener_(Text);
    All_.push_back(std::move(Text));
  }
  const std::vector<std::string> &All() const { return All_; }
  bool Empty() const { return All_.empty(); }
  void Clear() { All_.clear(); }
  // All texts, one a line.
  std::string Joined() const {
    std::string Out;
    for (const auto &T : All_) Out += T + "\n";
    return Out;
  }
  // Called with every new violation (e.g. to print it at once).
  void SetListener(std::function<void(const std::string &)> Fn) { Listener_ = std::move(Fn); }

 private:
  std::vector<std::string> All_;
  std::function<void(const std::string &)> Listener_;
};

}  // namespace host
