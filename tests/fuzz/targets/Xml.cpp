// XML text as a file holds it: converted by its byte-order mark, parsed with and without
// repair, the tree walked in document order and freed.
#include "tests/fuzz/FuzzSupport.h"
#include "xml/Xml.h"

FUZZ_ENTRY {
  fuzz::Host::Get().Check([&] {
    CHAR16 *Text = NULL;
    if (FileData2XmlDocString(Size, Size == 0 ? NULL : Data, &Text) != EFI_SUCCESS) fuzz::Finding("conversion failed");
    for (BOOLEAN Repair : {FALSE, TRUE}) {
      XML_NODE *Document = NULL;
      const EFI_STATUS Status = _XmlLoadString(Text, &Document, Repair);
      if (Status != EFI_SUCCESS) {
        if (Document != NULL) fuzz::Finding("a refused text left a document");
        continue;
      }
      size_t Nodes = 0;
      for (XML_NODE *N = Document; N != NULL; N = XmlNextNode(N, XML_ORDER_DOCUMENT)) {
        if (N->Name == NULL && N->Type != XML_NODE_DECLARATION) fuzz::Finding("a node without its text");
        if (N->Type == XML_NODE_ELEMENT)
          for (UINT32 i = 0; i < N->AttributeCount; ++i)
            if (N->Attributes[i].Name == NULL || N->Attributes[i].Value == NULL) fuzz::Finding("an empty attribute");
        if (++Nodes > Size + 1) fuzz::Finding("more nodes than characters: the walk loops");
      }
      XmlFree(Document);
    }
    gBS->FreePool(Text);
  });
  return 0;
}
