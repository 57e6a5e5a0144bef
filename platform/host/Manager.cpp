#include "platform/host/Manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/host/Firmware.h"
#include "platform/host/Text.h"

namespace host {

namespace {
Manager *gManager = nullptr;
std::vector<Manager *> gLiveManagers;
// The user's choices of a progress report (DIAG_TEST_RESULT values).
constexpr UINT32 kChoiceCancelled = 2;
constexpr UINT32 kChoiceFailed = 3;
}  // namespace

Manager *Manager::MakeCurrent(Manager *M) {
  Manager *Was = gManager;
  gManager = M;
  return Was;
}

Manager &Manager::Current() {
  if (gManager == nullptr) {
    std::fprintf(stderr, "host manager: a manager slot was called while no manager exists\n");
    std::abort();
  }
  return *gManager;
}

Manager::Manager(Firmware &Fw) : Fw_(Fw) {
  Protocol_.ReportProgress = ReportProgressFn;
  Protocol_.Slot1 = Slot1Fn;
  Protocol_.OutputText = OutputTextFn;
  Protocol_.Slot3 = Slot3Fn;
  Protocol_.PromptUser = PromptUserFn;
  Handle_ = Fw.Handles().Create({{EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID, &Protocol_}});
  gLiveManagers.push_back(this);
  gManager = this;
}

Manager::~Manager() {
  Fw_.Handles().Uninstall(Handle_, EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID, &Protocol_);
  gLiveManagers.erase(std::find(gLiveManagers.begin(), gLiveManagers.end(), this));
  if (gManager == this) gManager = gLiveManagers.empty() ? nullptr : gLiveManagers.back();
}

void Manager::Record(Event E) {
  Events_.push_back(std::move(E));
  if (Listener_) Listener_(Events_.back());
}

std::vector<Manager::Event> Manager::Of(Event::Kind K) const {
  std::vector<Event> Out;
  for (const auto &E : Events_)
    if (E.What == K) Out.push_back(E);
  return Out;
}

std::u16string Manager::Text() const {
  std::u16string Out;
  for (const auto &E : Events_)
    if (E.What == Event::Output) Out += E.Text;
  return Out;
}

std::string Manager::Utf8Text() const { return Utf8(Text()); }

std::vector<std::string> Manager::Lines() const {
  std::vector<std::string> Out;
  const std::string All = Utf8Text();
  size_t Start = 0;
  while (Start < All.size()) {
    size_t End = All.find("\r\n", Start);
    if (End == std::string::npos) {
      Out.push_back(All.substr(Start));
      break;
    }
    Out.push_back(All.substr(Start, End - Start));
    Start = End + 2;
  }
  return Out;
}

EFI_STATUS EFIAPI Manager::ReportProgressFn(UINT32 Percent, UINT32 SecondsLeft, UINT32 *Choice) {
  Manager &M = Current();
  Event E;
  E.What = Event::Progress;
  E.Percent = Percent;
  E.SecondsLeft = SecondsLeft;
  E.ChoicePointer = Choice != nullptr;
  if (Choice != nullptr && M.Choice_) *Choice = *M.Choice_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = M.Fw_.SystemTable()->ConIn;
  EFI_INPUT_KEY Key{};
  if (M.Keyboard_ && In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
    if (Key.ScanCode == SCAN_ESC) E.KeyChoice = kChoiceCancelled;
    if (Key.ScanCode == SCAN_F8) E.KeyChoice = kChoiceFailed;
  }
  const UINT32 KeyChoice = E.KeyChoice;
  if (KeyChoice != 0 && Choice != nullptr) *Choice = KeyChoice;
  M.Record(std::move(E));
  return KeyChoice != 0 ? EFI_ABORTED : EFI_SUCCESS;
}

// Keys pressed before the prompt answer nothing and are dropped; then Enter or Esc, other
// keys counted as ignored. A keyboard that fails ends the wait with its status.
void Manager::AwaitAnswerKey(Event *E) {
  E->Keyboard = true;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Fw_.SystemTable()->ConIn;
  EFI_INPUT_KEY Key{};
  while (In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
  }
  for (;;) {
    if (!Fw_.ConIn().WaitForKey()) {
      E->KeysRanOut = true;
      E->Answer = EFI_DEVICE_ERROR;
      return;
    }
    const EFI_STATUS Status = In->ReadKeyStroke(In, &Key);
    if (EFI_ERROR(Status)) {
      E->Answer = Status;
      return;
    }
    if (Key.ScanCode == SCAN_NULL && Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      E->Answer = EFI_SUCCESS;
      return;
    }
    if (Key.ScanCode == SCAN_ESC) {
      E->Answer = EFI_ABORTED;
      return;
    }
    ++E->IgnoredKeys;
  }
}

EFI_STATUS EFIAPI Manager::Slot1Fn() {
  Current().Fw_.Violation("manager slot 1 called; the module calls slots 0, 2 and 4 only");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Manager::Slot3Fn() {
  Current().Fw_.Violation("manager slot 3 called; the module calls slots 0, 2 and 4 only");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Manager::OutputTextFn(const CHAR16 *Text) {
  Manager &M = Current();
  if (Text == nullptr) {
    M.Fw_.Violation("manager OutputText(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  Event E;
  E.What = Event::Output;
  E.Text.assign(Text, Length16(Text));
  M.Record(std::move(E));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Manager::PromptUserFn(UINT32 MessageNumber, const CHAR16 *MessageFile) {
  Manager &M = Current();
  Event E;
  E.What = Event::Prompt;
  E.MessageNumber = MessageNumber;
  if (MessageFile != nullptr) E.MessageFile.assign(MessageFile, Length16(MessageFile));
  E.PromptIndex = ++M.Prompts_;
  std::optional<EFI_STATUS> Answer;
  if (M.Hook_) Answer = M.Hook_(E.PromptIndex, MessageNumber);
  if (!Answer && !M.Answers_.empty()) {
    Answer = M.Answers_.front();
    M.Answers_.pop_front();
  }
  if (Answer)
    E.Answer = *Answer;
  else if (M.Keyboard_)
    M.AwaitAnswerKey(&E);
  else
    E.Answer = EFI_SUCCESS;
  const EFI_STATUS Result = E.Answer;
  M.Record(std::move(E));
  return Result;
}

}  // namespace host
