// File loading: read a file from the module's volume, convert it to text and parse it.
#include "efiutil/DebugLog.h"
#include "efiutil/FileIo.h"
#include "xml/Xml.h"
#include "xml/XmlPool.h"

EFI_STATUS XmlLoadFile(const CHAR16 *Path, XML_NODE **Document, BOOLEAN Repair) {
  if (Path == nullptr || Document == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Document = nullptr;
  VOID *Contents = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = FileIoReadFile(Path, &Contents, &Size);
  if (EFI_ERROR(Status)) {
    LogPrint("XmlLoadFile: FileIoReadFile failure - %r\r\n", Status);
    return Status;
  }
  CHAR16 *Text;
  Status = FileData2XmlDocString(Size, Contents, &Text);
  if (EFI_ERROR(Status)) {
    LogPrint("XmlLoadFile: FileData2XmlDocString failure - %r\r\n", Status);
    XmlPoolFree(Contents);
    return Status;
  }
  XmlPoolFree(Contents);
  XML_NODE *Parsed;
  Status = _XmlLoadString(Text, &Parsed, Repair);
  XmlPoolFree(Text);
  if (EFI_ERROR(Status)) {
    LogPrint("XmlLoadFile: _XmlLoadString failure - %r\r\n", Status);
    return Status;
  }
  *Document = Parsed;
  return EFI_SUCCESS;
}

EFI_STATUS XmlLoad(const CHAR16 *Path, XML_NODE **Document, BOOLEAN Repair) {
  if (Path == nullptr || Document == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return XmlLoadFile(Path, Document, Repair);
}
