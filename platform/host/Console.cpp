#include "platform/host/Console.h"

#include "platform/host/Text.h"

namespace host {

TextOutput::TextOutput(ViolationLog &Violations, std::string Name) : Violations_(Violations), Name_(std::move(Name)) {
  Glue_.Self = this;
  auto &P = Glue_.Record;
  P.Reset = ResetFn;
  P.OutputString = OutputStringFn;
  P.TestString = TestStringFn;
  P.QueryMode = QueryModeFn;
  P.SetMode = SetModeFn;
  P.SetAttribute = SetAttributeFn;
  P.ClearScreen = ClearScreenFn;
  P.SetCursorPosition = SetCursorPositionFn;
  P.EnableCursor = EnableCursorFn;
  P.Mode = &Mode_;
  Mode_.MaxMode = 1;
  Mode_.Mode = 0;
  Mode_.Attribute = static_cast<INT32>(EFI_LIGHTGRAY);
  Mode_.CursorVisible = TRUE;
}

void TextOutput::Record(Event E) {
  Events_.push_back(std::move(E));
  if (Listener_) Listener_(Events_.back());
}

std::vector<TextOutput::Event> TextOutput::Strings() const {
  std::vector<Event> Out;
  for (const auto &E : Events_)
    if (E.What == Event::String) Out.push_back(E);
  return Out;
}

std::u16string TextOutput::Text() const {
  std::u16string Out;
  for (const auto &E : Events_)
    if (E.What == Event::String) Out += E.Text;
  return Out;
}

std::string TextOutput::Utf8Text() const { return Utf8(Text()); }

EFI_STATUS EFIAPI TextOutput::ResetFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  TextOutput *Self = OwnerOf<TextOutput>(This);
  Self->Mode_.Attribute = static_cast<INT32>(EFI_LIGHTGRAY);
  Self->Mode_.CursorColumn = Self->Mode_.CursorRow = 0;
  Self->Record(Event{Event::Reset, {}, EFI_LIGHTGRAY});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::OutputStringFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  TextOutput *Self = OwnerOf<TextOutput>(This);
  if (String == nullptr) {
    Self->Violations_.Add(Self->Name_ + ".OutputString(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  if (Self->Failure_ != EFI_SUCCESS) return Self->Failure_;
  Self->Record(Event{Event::String, std::u16string(String, Length16(String)), Self->Attribute()});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::TestStringFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  return String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::QueryModeFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns,
                                          UINTN *Rows) {
  if (Mode != 0) return EFI_UNSUPPORTED;
  if (Columns != nullptr) *Columns = 80;
  if (Rows != nullptr) *Rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetModeFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode) {
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TextOutput::SetAttributeFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TextOutput *Self = OwnerOf<TextOutput>(This);
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  Self->Mode_.Attribute = static_cast<INT32>(Attribute);
  Self->Record(Event{Event::SetAttribute, {}, Attribute});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::ClearScreenFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextOutput *Self = OwnerOf<TextOutput>(This);
  Self->Mode_.CursorColumn = Self->Mode_.CursorRow = 0;
  Self->Record(Event{Event::ClearScreen, {}, Self->Attribute()});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetCursorPositionFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  TextOutput *Self = OwnerOf<TextOutput>(This);
  if (Column >= 80 || Row >= 25) return EFI_UNSUPPORTED;
  Self->Mode_.CursorColumn = static_cast<INT32>(Column);
  Self->Mode_.CursorRow = static_cast<INT32>(Row);
  Self->Record(Event{Event::SetCursor, {}, Self->Attribute()});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::EnableCursorFn(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  OwnerOf<TextOutput>(This)->Mode_.CursorVisible = Visible;
  return EFI_SUCCESS;
}

// ---- ConIn -----------------------------------------------------------------------

TextInput::TextInput(ViolationLog &Violations) : Violations_(Violations) {
  Glue_.Self = this;
  Glue_.Record.Reset = ResetFn;
  Glue_.Record.ReadKeyStroke = ReadKeyStrokeFn;
  Glue_.Record.WaitForKey = this;  // an event nobody can wait for: WaitForEvent is not offered
}

void TextInput::PushKey(UINT16 ScanCode, CHAR16 Char) {
  Step S;
  S.Key.ScanCode = ScanCode;
  S.Key.UnicodeChar = Char;
  Script_.push_back(S);
}

void TextInput::PushAwaitedKey(UINT16 ScanCode, CHAR16 Char) {
  PushKey(ScanCode, Char);
  Script_.back().Pressed = false;
}

bool TextInput::WaitForKey() {
  if (Script_.empty()) return false;
  Script_.front().Pressed = true;
  return true;
}

void TextInput::PushText(const std::u16string &Text) {
  for (CHAR16 C : Text) PushKey(SCAN_NULL, C);
}

void TextInput::PushError(EFI_STATUS Status) {
  Step S;
  S.Status = Status;
  Script_.push_back(S);
}

EFI_STATUS EFIAPI TextInput::ResetFn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  // The script stands for keys the user has yet to press, so a reset keeps it.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextInput::ReadKeyStrokeFn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  TextInput *Self = OwnerOf<TextInput>(This);
  ++Self->Reads_;
  if (Key == nullptr) {
    Self->Violations_.Add("ConIn.ReadKeyStroke with a NULL key pointer");
    return EFI_INVALID_PARAMETER;
  }
  if (Self->Script_.empty() || !Self->Script_.front().Pressed) {
    if (++Self->EmptyReads_ == Self->PollLimit_)
      Self->Violations_.Add("ConIn read " + std::to_string(Self->PollLimit_) +
                            " times in a row with no key scripted; answering EFI_DEVICE_ERROR");
    return Self->EmptyReads_ >= Self->PollLimit_ ? EFI_DEVICE_ERROR : EFI_NOT_READY;
  }
  Self->EmptyReads_ = 0;
  Step S = Self->Script_.front();
  Self->Script_.pop_front();
  if (S.Status != EFI_SUCCESS) return S.Status;
  *Key = S.Key;
  return EFI_SUCCESS;
}

}  // namespace host
