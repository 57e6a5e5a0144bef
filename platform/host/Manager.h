// The diagnostics manager stand-in: publishes EFI_UEFI_QVR_MANAGER_PROTOCOL, records
// OutputText, ReportProgress and PromptUser in the order they come, answers prompts from
// a script (then from the firmware's keyboard when that is on, else EFI_SUCCESS) and calls
// a hook at every prompt, so that a machine description can connect or remove devices at
// prompt N. With the keyboard on, a prompt waits for Enter (done) or Esc (cancel) from
// ConIn, other keys ignored, and each progress report reads one key without waiting: Esc
// or F8 asks the test to cancel or to fail, stored through its user-choice pointer when it
// passes one, and answered with EFI_ABORTED. Slots 1 and 3 are
// not for the module: a call is a violation. The manager's slots take no This pointer,
// so the newest live Manager is the one the slots reach
// (the harness makes its own current around every call).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

class Firmware;

class Manager {
 public:
  struct Event {
    enum Kind { Output, Progress, Prompt } What = Output;
    std::u16string Text;         // Output: the text as received
    UINT32 Percent = 0;          // Progress
    UINT32 SecondsLeft = 0;      // Progress
    bool ChoicePointer = false;  // Progress: a user-choice pointer was passed
    UINT32 MessageNumber = 0;    // Prompt
    std::u16string MessageFile;  // Prompt
    uint32_t PromptIndex = 0;    // Prompt: 1 for the first prompt of this manager
    EFI_STATUS Answer = EFI_SUCCESS;  // Prompt: what the manager answered
    bool Keyboard = false;            // Prompt: the answer came from the keyboard
    uint32_t IgnoredKeys = 0;         // Prompt: keys read before it that answer nothing
    bool KeysRanOut = false;          // Prompt: the keyboard had no key left to give
    UINT32 KeyChoice = 0;             // Progress: 2 for Esc (cancel), 3 for F8 (fail), else 0
  };
  // Called at each prompt before it is answered; a value returned is the answer,
  // std::nullopt leaves the answer to the script.
  using PromptHook = std::function<std::optional<EFI_STATUS>(uint32_t PromptIndex, UINT32 MessageNumber)>;

  // Installs the protocol on a handle of its own.
  explicit Manager(Firmware &Fw);
  ~Manager();
  Manager(const Manager &) = delete;
  Manager &operator=(const Manager &) = delete;

  EFI_UEFI_QVR_MANAGER_PROTOCOL *Protocol() { return &Protocol_; }
  // Makes M (a live manager, or nullptr) the one the slots reach; returns the previous one.
  static Manager *MakeCurrent(Manager *M);
  EFI_HANDLE Handle() const { return Handle_; }

  // The answer to the next prompt: EFI_SUCCESS (the user pressed enter), EFI_ABORTED
  // (cancelled), any other status (a failed prompt).
  void PushAnswer(EFI_STATUS Answer) { Answers_.push_back(Answer); }
  void SetPromptHook(PromptHook Hook) { Hook_ = std::move(Hook); }
  // A ReportProgress with a user-choice pointer gets Choice stored there (by default nothing is stored).
  void SetProgressChoice(std::optional<UINT32> Choice) { Choice_ = Choice; }
  // Whether prompts that no script answers read the firmware's keyboard (off: EFI_SUCCESS),
  // and progress reports look for Esc and F8.
  void SetKeyboard(bool On) { Keyboard_ = On; }
  // Called with every event as it is recorded.
  void SetListener(std::function<void(const Event &)> Fn) { Listener_ = std::move(Fn); }

  const std::vector<Event> &Events() const { return Events_; }
  std::vector<Event> Of(Event::Kind K) const;
  // All texts concatenated, as UTF-16 and UTF-8.
  std::u16string Text() const;
  std::string Utf8Text() const;
  // The texts cut into lines at "\r\n" (a last piece without a line end included).
  std::vector<std::string> Lines() const;
  uint32_t Prompts() const { return Prompts_; }
  void ClearRecord() { Events_.clear(); }

 private:
  static EFI_STATUS EFIAPI ReportProgressFn(UINT32 Percent, UINT32 SecondsLeft, UINT32 *Choice);
  static EFI_STATUS EFIAPI Slot1Fn();
  static EFI_STATUS EFIAPI OutputTextFn(const CHAR16 *Text);
  static EFI_STATUS EFIAPI Slot3Fn();
  static EFI_STATUS EFIAPI PromptUserFn(UINT32 MessageNumber, const CHAR16 *MessageFile);
  static Manager &Current();
  void Record(Event E);
  void AwaitAnswerKey(Event *E);

  Firmware &Fw_;
  EFI_UEFI_QVR_MANAGER_PROTOCOL Protocol_{};
  EFI_HANDLE Handle_ = nullptr;
  std::vector<Event> Events_;
  std::deque<EFI_STATUS> Answers_;
  PromptHook Hook_;
  std::optional<UINT32> Choice_;
  bool Keyboard_ = false;
  uint32_t Prompts_ = 0;
  std::function<void(const Event &)> Listener_;
};

}  // namespace host
