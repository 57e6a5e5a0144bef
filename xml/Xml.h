// The XML reader: a document tree of XML_NODE records, its operations, and the parser
// that builds a tree from a file on the module's volume or from text in memory.
//
// The reader accepts a small XML: an optional declaration, comments, elements with
// attributes, and text that is the only content of its element. It knows no document
// type declarations, other processing instructions, character data sections or
// numeric character references. A node made with XmlNewElement and its kin owns a
// boot-services pool block for itself and for each of its texts and attribute arrays; a
// parsed document takes all of them from a few large pool blocks that go together, and
// an element of it may share its name's text with a nearby element of the same name (the
// texts of a parsed document are read, never written). A document is handed around as
// its first top-level node.
#pragma once

#include "uefi/Uefi.h"

enum XML_NODE_TYPE : UINT32 {
  XML_NODE_DECLARATION = 0,  // the XML declaration
  XML_NODE_ELEMENT = 1,      // an element
  XML_NODE_COMMENT = 2,      // a comment
  XML_NODE_TEXT = 3,         // the text content of an element
};

struct XML_ATTRIBUTE {
  CHAR16 *Name;   // owned by the attribute array
  CHAR16 *Value;  // owned by the attribute array
};

struct XML_NODE {
  XML_NODE *Parent;       // enclosing element; NULL for a top-level node
  XML_NODE *FirstChild;   // first child or NULL
  XML_NODE *LastChild;    // last child or NULL
  XML_NODE *PrevSibling;  // previous node with the same parent (or previous top-level node)
  XML_NODE *NextSibling;  // next node with the same parent (or next top-level node)
  XML_NODE_TYPE Type;
  CHAR16 *Name;  // element: its name; comment and text: the text; declaration: the version
  union {
    XML_ATTRIBUTE *Attributes;  // element: its attributes, NULL when it has none
    CHAR16 *Encoding;           // declaration: the encoding text, or NULL
  };
  union {
    UINT32 AttributeCount;  // element: the number of attributes
    CHAR16 Standalone[4];   // declaration: "yes", "no" or empty
  };
};

// Where XmlInsertNode places a node.
enum XML_INSERT_POSITION : UINT32 {
  XML_INSERT_FIRST_CHILD = 0,  // as the first child of Relative
  XML_INSERT_AFTER = 1,        // directly after Relative, with Relative's parent
};

// The orders of XmlNextNode.
enum XML_WALK_ORDER : UINT32 {
  XML_ORDER_SIBLING = 0,   // the next sibling
  XML_ORDER_DOCUMENT = 1,  // the next node in document order (pre-order over the whole document)
};

// A new element (or comment) node holding its own copy of Text; all links NULL.
// EFI_INVALID_PARAMETER for a NULL argument; the pool's status when memory runs out.
EFI_STATUS XmlNewElement(const CHAR16 *Name, XML_NODE **Node);
EFI_STATUS XmlNewComment(const CHAR16 *Text, XML_NODE **Node);
// The same for any node type (text and declaration nodes of the parser).
EFI_STATUS XmlNewNode(XML_NODE_TYPE Type, const CHAR16 *Text, XML_NODE **Node);

// Links the unlinked Node into a tree at Position relative to Relative.
// EFI_INVALID_PARAMETER for a NULL node, or for a first child of a node that is not an element.
EFI_STATUS XmlInsertNode(XML_NODE *Node, XML_NODE *Relative, XML_INSERT_POSITION Position);

// Sets one attribute of Element. The value is formatted from ValueFormat and its arguments
// (the formatting engine's conversions) into at most 511 characters, and its predefined
// entities are decoded. An existing attribute of exactly that name keeps its place and
// gets the new value; otherwise the attribute is added last.
// EFI_INVALID_PARAMETER for a NULL argument or a node that is not an element; the pool's
// status when memory runs out, with the element unchanged.
EFI_STATUS XmlSetAttribute(XML_NODE *Element, const CHAR16 *Name, const CHAR16 *ValueFormat, ...);

// The value of Node's first attribute named exactly Name, or NULL (also for a NULL
// argument or a node that is not an element). The text stays owned by the node.
CHAR16 *XmlGetAttribute(const XML_NODE *Node, const CHAR16 *Name);

// The node after Node in Order, or NULL at the end (and for a NULL node).
XML_NODE *XmlNextNode(const XML_NODE *Node, XML_WALK_ORDER Order);

// The first element named exactly Name, starting with Start itself and going on in
// document order to the end of the document (not only Start's subtree). NULL when none.
XML_NODE *XmlFindElement(const XML_NODE *Start, const CHAR16 *Name);

// The first top-level node of the document that holds Node (NULL for NULL).
XML_NODE *XmlFirstNode(const XML_NODE *Node);

// Frees the whole document that holds Node, whichever of its nodes is given; NULL does nothing.
VOID XmlFree(XML_NODE *Node);

// Decodes &quot; &apos; &amp; &lt; &gt; in place, in one pass from left to right (a
// decoded character is not looked at again). Other ampersands stay as they are.
VOID XmlUnescape(CHAR16 *Text);

// ---- The parser ----

// Reads the file at Path on the module's volume and parses it; on success *Document is
// the document's first top-level node, to be released with XmlFree. Repair TRUE closes
// elements that were left open (see _XmlLoadString).
// EFI_INVALID_PARAMETER for a NULL Path or Document; otherwise as XmlLoadFile.
EFI_STATUS XmlLoad(const CHAR16 *Path, XML_NODE **Document, BOOLEAN Repair);

// Reads, converts and parses one file. The status of the file read (EFI_NOT_FOUND for a
// missing file), the pool's status, or EFI_UNSUPPORTED for text that is not acceptable;
// each failure writes one line to the debug log. No partial document is handed out.
EFI_STATUS XmlLoadFile(const CHAR16 *Path, XML_NODE **Document, BOOLEAN Repair);

// Converts the bytes of a file into a new zero-terminated CHAR16 text (a pool block) by its
// byte-order mark: FF FE UTF-16LE, EF BB BF UTF-8, anything else 8-bit text. A UTF-8
// character beyond U+FFFF becomes a surrogate pair; a value beyond U+10FFFF becomes U+FFFD.
// EFI_INVALID_PARAMETER for a NULL Text, or NULL Data with a size above 0; otherwise
// only the pool's status can fail.
EFI_STATUS FileData2XmlDocString(UINTN Size, const VOID *Data, CHAR16 **Text);

// Checks the structure of Text and builds the document tree, in one pass over the text.
// With Repair, elements never closed are closed: an unclosed element inside a closed one
// vanishes with its content, and the outermost element left open at the end is closed.
// EFI_UNSUPPORTED for text that is not acceptable (or when the pool runs out while a node
// is made); EFI_OUT_OF_RESOURCES when the document's first block cannot be allocated.
// On failure *Document is NULL.
EFI_STATUS _XmlLoadString(const CHAR16 *Text, XML_NODE **Document, BOOLEAN Repair);
