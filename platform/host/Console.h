// The firmware's consoles: text outputs (ConOut, StdErr) that record every string with
// the attribute in force, and a text input (ConIn) fed from a key script.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/Glue.h"
#include "platform/host/ViolationLog.h"
#include "uefi/Uefi.h"

namespace host {

class TextOutput {
 public:
  struct Event {
    enum Kind { String, SetAttribute, ClearScreen, Reset, SetCursor } What = String;
    std::u16string Text;  // String: the text
    UINTN Attribute = 0;  // String: the attribute in force; SetAttribute: the new one
  };

  TextOutput(ViolationLog &Violations, std::string Name);
  TextOutput(const TextOutput &) = delete;
  TextOutput &operator=(const TextOutput &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol() { return &Glue_.Record; }
  const std::string &Name() const { return Name_; }

  // Everything in order.
  const std::vector<Event> &Events() const { return Events_; }
  // The strings only, each with its attribute.
  std::vector<Event> Strings() const;
  // All strings concatenated (UTF-16 and UTF-8).
  std::u16string Text() const;
  std::string Utf8Text() const;
  UINTN Attribute() const { return static_cast<UINTN>(Mode_.Attribute); }
  void ClearRecord() { Events_.clear(); }
  // OutputString fails with Status without recording (EFI_SUCCESS: works again).
  void SetFailure(EFI_STATUS Status) { Failure_ = Status; }
  // Called with every new event as it happens.
  void SetListener(std::function<void(const Event &)> Fn) { Listener_ = std::move(Fn); }

 private:
  static EFI_STATUS EFIAPI ResetFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI OutputStringFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  static EFI_STATUS EFIAPI TestStringFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  static EFI_STATUS EFIAPI QueryModeFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns,
                                       UINTN *Rows);
  static EFI_STATUS EFIAPI SetModeFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode);
  static EFI_STATUS EFIAPI SetAttributeFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreenFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI SetCursorPositionFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursorFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  void Record(Event E);

  Glue<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, TextOutput> Glue_;
  SIMPLE_TEXT_OUTPUT_MODE Mode_{};
  ViolationLog &Violations_;
  std::string Name_;
  std::vector<Event> Events_;
  EFI_STATUS Failure_ = EFI_SUCCESS;
  std::function<void(const Event &)> Listener_;
};

class TextInput {
 public:
  explicit TextInput(ViolationLog &Violations);
  TextInput(const TextInput &) = delete;
  TextInput &operator=(const TextInput &) = delete;

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Protocol() { return &Glue_.Record; }

  // The key script, consumed by ReadKeyStroke in order. PushKey's keys are pressed
  // already (typed ahead); PushAwaitedKey's only once someone waits for a key (WaitForKey):
  // a person answering what the screen asks.
  void PushKey(UINT16 ScanCode, CHAR16 Char);
  void PushAwaitedKey(UINT16 ScanCode, CHAR16 Char);
  void PushText(const std::u16string &Text);  // one key per character
  void PushEnter() { PushKey(SCAN_NULL, CHAR_CARRIAGE_RETURN); }
  // The next read fails with Status (EFI_DEVICE_ERROR, say) instead of giving a key.
  void PushError(EFI_STATUS Status);
  size_t Pending() const { return Script_.size(); }
  // Waits for a key, as WaitForEvent on WaitForKey does: true once one can be read (an
  // awaited key next in the script is pressed now), false when the script holds no more
  // (no key will ever come).
  bool WaitForKey();
  uint64_t Reads() const { return Reads_; }
  // After Limit reads in a row that found the script empty, the firmware records a
  // violation and answers EFI_DEVICE_ERROR, so that a module polling for a key that
  // will never come ends instead of spinning forever.
  void SetPollLimit(uint64_t Limit) { PollLimit_ = Limit; }

 private:
  struct Step {
    EFI_INPUT_KEY Key{};
    EFI_STATUS Status = EFI_SUCCESS;
    bool Pressed = true;  // false: pressed once someone waits for a key
  };
  static EFI_STATUS EFIAPI ResetFn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI ReadKeyStrokeFn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

  Glue<EFI_SIMPLE_TEXT_INPUT_PROTOCOL, TextInput> Glue_;
  ViolationLog &Violations_;
  std::deque<Step> Script_;
  uint64_t Reads_ = 0;
  uint64_t EmptyReads_ = 0;
  uint64_t PollLimit_ = 100000;
};

}  // namespace host
