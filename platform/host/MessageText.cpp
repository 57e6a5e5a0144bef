// Message texts for the host side, read with the module's reader (pallistor_core).
//
// The module's code takes its memory from gBS. For the length of one lookup these
// functions point gBS at a table of their own whose pool is the host heap, so that a
// lookup on behalf of the manager stand-in never shows in the emulated firmware's pool.
#include "platform/host/MessageText.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "diaglib/DiagMessage.h"
#include "efiutil/EfiDriverLib.h"
#include "xml/Xml.h"

namespace host {
namespace {

EFI_STATUS EFIAPI HeapAllocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeapFree(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

VOID EFIAPI HeapCopy(VOID *Destination, const VOID *Source, UINTN Length) { std::memmove(Destination, Source, Length); }

VOID EFIAPI HeapFill(VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }

// Installs the heap table in gBS and puts the previous table back on destruction.
class HeapServices {
 public:
  HeapServices() : Saved_(gBS) {
    std::memset(&Table_, 0, sizeof Table_);
    Table_.AllocatePool = HeapAllocate;
    Table_.FreePool = HeapFree;
    Table_.CopyMem = HeapCopy;
    Table_.SetMem = HeapFill;
    gBS = &Table_;
  }
  ~HeapServices() { gBS = Saved_; }
  HeapServices(const HeapServices &) = delete;
  HeapServices &operator=(const HeapServices &) = delete;

 private:
  EFI_BOOT_SERVICES Table_;
  EFI_BOOT_SERVICES *Saved_;
};

enum class Lookup { Found, NotFound, Failed };

Lookup FromBytes(const std::vector<uint8_t> &Bytes, uint32_t Number, const std::string &Language,
                 std::u16string *Text) {
  HeapServices Heap;
  CHAR16 *Converted = nullptr;
  if (EFI_ERROR(FileData2XmlDocString(Bytes.size(), Bytes.data(), &Converted))) return Lookup::Failed;
  XML_NODE *Document = nullptr;
  EFI_STATUS Status = _XmlLoadString(Converted, &Document, TRUE);
  gBS->FreePool(Converted);
  if (EFI_ERROR(Status)) return Lookup::Failed;
  std::u16string WideLanguage(Language.begin(), Language.end());
  const XML_NODE *Message = DiagFindMessage(Document, WideLanguage.c_str(), Number);
  Lookup Result = Lookup::NotFound;
  if (Message != nullptr) {
    *Text = Message->Name;
    Result = Lookup::Found;
  }
  XmlFree(Document);
  return Result;
}

Lookup FromFile(const std::filesystem::path &Path, uint32_t Number, const std::string &Language,
                std::u16string *Text) {
  std::error_code Error;
  if (!std::filesystem::exists(Path, Error)) return Lookup::NotFound;
  std::ifstream File(Path, std::ios::binary);
  if (!File) return Lookup::Failed;
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  if (File.bad()) return Lookup::Failed;
  return FromBytes(Bytes, Number, Language, Text);
}

bool IsEnglish(const std::string &Language) {
  std::string Lower;
  for (char C : Language) Lower += (C >= 'A' && C <= 'Z') ? (char)(C - 'A' + 'a') : C;
  return Lower == "eng";
}

}  // namespace

std::optional<std::u16string> MessageTextFromBytes(const std::vector<uint8_t> &Bytes, uint32_t Number,
                                                   const std::string &Language) {
  std::u16string Text;
  if (FromBytes(Bytes, Number, Language, &Text) == Lookup::Found) return Text;
  return std::nullopt;
}

std::optional<std::u16string> MessageText(const std::filesystem::path &Path, uint32_t Number,
                                          const std::string &Language) {
  std::filesystem::path Alternative = Path.parent_path() / ("x_" + Path.filename().string());
  for (const std::filesystem::path &File : {Path, Alternative}) {
    for (int Try = 0; Try < (IsEnglish(Language) ? 1 : 2); Try++) {
      const std::string Tried = Try == 0 ? Language : std::string("eng");
      std::u16string Text;
      Lookup Result = FromFile(File, Number, Tried, &Text);
      if (Result == Lookup::Found) return Text;
      if (Result == Lookup::Failed) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace host
