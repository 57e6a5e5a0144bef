// Device path text: every node form, joining of nodes and instances, the working copy's
// rounding, the 960-byte ceiling and malformed paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DevicePathNodes.h"
#include "FirmwareFixture.h"
#include "efiutil/DevicePathText.h"
#include "platform/host/Text.h"

namespace {

using dp::Node;

const EFI_GUID kGuidA = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const std::u16string kGuidAText = u"12345678-9ABC-DEF0-0123-456789ABCDEF";
const EFI_GUID kGuidB = {0x0000000A, 0x000B, 0x000C, {0, 1, 2, 3, 4, 5, 6, 7}};
const std::u16string kGuidBText = u"0000000A-000B-000C-0001-020304050607";

class DevicePathTextTest : public FirmwareFixture {
 protected:
  // The text of a whole path, freed again; "(null)" for a NULL result.
  std::u16string PathText(const std::vector<uint8_t> &Path) {
    CHAR16 *t = DevicePathText(dp::AsPath(Path));
    return Take(t);
  }
  std::u16string FirstNodeText(const std::vector<uint8_t> &Path) {
    CHAR16 *t = DevicePathFirstNodeText(dp::AsPath(Path));
    return Take(t);
  }
  std::u16string Take(CHAR16 *t) {
    if (t == nullptr) return u"(null)";
    std::u16string s(t);
    EXPECT_EQ(gBS->FreePool(t), EFI_SUCCESS);
    return s;
  }
};

struct NodeCase {
  const char *Name;
  Node N;
  std::u16string Text;
};

TEST_F(DevicePathTextTest, NodeTable) {
  std::vector<NodeCase> rows = {
      {"pci", dp::Pci(0x1F, 2), u"Pci(0x1F,0x2)"},
      {"pccard", Node(1, 2, 5).U8(4, 3), u"PcCard(0x3)"},
      {"memory mapped", Node(1, 3, 24).U32(4, 0xB).U64(8, 0xFED00000).U64(16, 0x1FED003FFull),
       u"MemoryMapped(0xB,0xFED00000,0x1FED003FF)"},
      {"hw vendor", Node(1, 4, 20).Guid(4, kGuidA), u"VenHw(" + kGuidAText + u")"},
      {"hw vendor data", Node(1, 4, 24).Guid(4, kGuidA).Raw(20, {0xDE, 0xAD, 0x0B, 0xEF}),
       u"VenHw(" + kGuidAText + u",DEAD0BEF)"},
      {"controller", Node(1, 5, 8).U32(4, 2), u"Ctrl(0x2)"},
      {"pciroot", dp::Acpi(0x0A0341D0, 0), u"PciRoot(0x0)"},
      {"keyboard", dp::Acpi(0x030141D0, 1), u"Keyboard(0x1)"},
      {"parallel", dp::Acpi(0x040141D0, 0), u"ParallelPort(0x0)"},
      {"serial", dp::Acpi(0x050141D0, 2), u"Serial(0x2)"},
      {"floppy", dp::Acpi(0x060441D0, 0), u"Floppy(0x0)"},
      {"acpi other pnp", dp::Acpi(0x0A0841D0, 0), u"Acpi(PNP0A08,0x0)"},
      {"acpi non-pnp", dp::Acpi(0x12345678, 0xAB), u"Acpi(0x12345678,0xAB)"},
      {"acpi non-pnp short hid", dp::Acpi(0x00000123, 0), u"Acpi(0x00000123,0x0)"},
      {"acpi expanded short", Node(2, 2, 19).U32(4, 0x0A0341D0).U32(8, 0).U32(12, 0x0A0841D0),
       u"AcpiExp(PNP0A03,PNP0A08,)"},
      {"acpi expanded uidstr", Node(2, 2, 21).U32(4, 0x0A0341D0).U32(12, 0x0A0841D0).Ascii(17, "U1"),
       u"AcpiExp(PNP0A03,PNP0A08,U1)"},
      {"acpi expanded full",
       Node(2, 2, 22).U32(4, 0x0A0341D0).U32(8, 5).U32(12, 0x0A0841D0).Ascii(16, "H").Ascii(18, "U").Ascii(20, "C"),
       u"AcpiEx(PNP0A03,PNP0A08,0x5,H,C,U)"},
      {"acpi expanded uid only", Node(2, 2, 19).U32(4, 0x0A0341D0).U32(8, 7).U32(12, 0x0A0841D0),
       u"AcpiEx(PNP0A03,PNP0A08,0x7,,,)"},
      {"acpi adr", Node(2, 3, 8).U32(4, 0x80010100), u"AcpiAdr(0x80010100)"},
      {"acpi adr several", Node(2, 3, 16).U32(4, 1).U32(8, 2).U32(12, 3), u"AcpiAdr(0x1,0x2,0x3)"},
      {"ata primary slave", Node(3, 1, 8).U8(4, 0).U8(5, 1).U16(6, 0), u"Ata(Primary,Slave,0x0)"},
      {"ata secondary master", Node(3, 1, 8).U8(4, 1).U8(5, 0).U16(6, 3), u"Ata(Secondary,Master,0x3)"},
      {"scsi", Node(3, 2, 8).U16(4, 2).U16(6, 5), u"Scsi(0x2,0x5)"},
      {"fibre", Node(3, 3, 24).U64(8, 0x1122334455667788ull).U64(16, 0), u"Fibre(0x1122334455667788,0x0)"},
      {"1394", Node(3, 4, 16).U64(8, 0x0000ABCD12345678ull), u"I1394(0000ABCD12345678)"},
      {"usb", Node(3, 5, 6).U8(4, 1).U8(5, 0), u"USB(0x1,0x0)"},
      {"i2o", Node(3, 6, 8).U32(4, 0x10), u"I2O(0x10)"},
      {"infiniband", Node(3, 9, 48).U32(4, 1).Guid(8, kGuidB).U64(24, 2).U64(32, 3).U64(40, 4),
       u"Infiniband(0x1," + kGuidBText + u",0x2,0x3,0x4)"},
      {"msg vendor", Node(3, 10, 20).Guid(4, kGuidA), u"VenMsg(" + kGuidAText + u")"},
      {"mac ethernet", Node(3, 11, 37).Raw(4, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0xFF}).U8(36, 1),
       u"MAC(001122AABBCC,0x1)"},
      {"mac other", Node(3, 11, 37).Raw(4, {0x00, 0x11}).U8(35, 0x99).U8(36, 6),
       u"MAC(0011" + std::u16string(58, u'0') + u"99,0x6)"},
      {"ipv4 tcp static",
       Node(3, 12, 19).Raw(4, {192, 168, 0, 2}).Raw(8, {10, 0, 0, 1}).U16(16, 6).U8(18, 1),
       u"IPv4(10.0.0.1,TCP,Static,192.168.0.2)"},
      {"ipv4 udp dhcp", Node(3, 12, 19).Raw(8, {255, 255, 255, 255}).U16(16, 17).U8(18, 2),
       u"IPv4(255.255.255.255,UDP,DHCP,0.0.0.0)"},
      {"ipv6",
       Node(3, 13, 43)
           .Raw(4, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
           .Raw(20, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})
           .U16(40, 6)
           .U8(42, 1),
       u"IPv6(2001:0DB8:0000:0000:0000:0000:0000:0002,TCP,Static,FE80:0000:0000:0000:0000:0000:0000:0001)"},
      {"uart", Node(3, 14, 19).U64(8, 115200).U8(16, 8).U8(17, 1).U8(18, 1), u"Uart(115200,8,N,1)"},
      {"uart defaults", Node(3, 14, 19).U8(17, 0).U8(18, 0), u"Uart(DEFAULT,DEFAULT,D,D)"},
      {"uart even 1.5", Node(3, 14, 19).U64(8, 9600).U8(16, 7).U8(17, 2).U8(18, 2), u"Uart(9600,7,E,1.5)"},
      {"uart odd 2", Node(3, 14, 19).U8(17, 3).U8(18, 3), u"Uart(DEFAULT,DEFAULT,O,2)"},
      {"uart mark", Node(3, 14, 19).U8(17, 4).U8(18, 1), u"Uart(DEFAULT,DEFAULT,M,1)"},
      {"uart space", Node(3, 14, 19).U8(17, 5).U8(18, 1), u"Uart(DEFAULT,DEFAULT,S,1)"},
      {"uart unknown", Node(3, 14, 19).U8(17, 6).U8(18, 4), u"Uart(DEFAULT,DEFAULT,x,x)"},
      {"usb wwid", Node(3, 16, 18).U16(4, 1).U16(6, 0x0781).U16(8, 0x5567).Wide(10, u"ABC"),
       u"UsbWwid(0x781,0x5567,0x1,\"ABC\")"},
      {"usb wwid unterminated", Node(3, 16, 14).U16(4, 0).U16(6, 1).U16(8, 2).Wide(10, u"AB", false),
       u"UsbWwid(0x1,0x2,0x0,\"AB\")"},
      {"unit", Node(3, 17, 5).U8(4, 3), u"Unit(0x3)"},
      {"sata", Node(3, 18, 10).U16(4, 1).U16(6, 0xFFFF).U16(8, 0), u"Sata(0x1,0xFFFF,0x0)"},
      {"iscsi", Node(3, 19, 24).U16(4, 0).U16(6, 0x100A).U64(8, 0x1000000000000ull).U16(16, 1).Ascii(18, "iqn.x"),
       u"iSCSI(iqn.x,0x1,0x1000000000000,CRC32C,CRC32C,CHAP_UNI,TCP)"},
      {"iscsi none", Node(3, 19, 20).U16(4, 1).U16(6, 0x0800).Ascii(18, "t"),
       u"iSCSI(t,0x0,0x0,None,None,None,reserved)"},
      {"iscsi chap bi", Node(3, 19, 19).U16(4, 0).U16(6, 0), u"iSCSI(,0x0,0x0,None,None,CHAP_BI,TCP)"},
      {"hd mbr", Node(4, 1, 42).U32(4, 1).U64(8, 0x800).U64(16, 0x100000).U32(24, 0x12345678).U8(41, 1),
       u"HD(1,MBR,0x12345678,0x800,0x100000)"},
      {"hd gpt", Node(4, 1, 42).U32(4, 2).U64(8, 0x22).U64(16, 0x1000).Guid(24, kGuidB).U8(41, 2),
       u"HD(2,GPT," + kGuidBText + u",0x22,0x1000)"},
      {"hd other", Node(4, 1, 42).U32(4, 3).U8(41, 0), u"HD(3,0,0,0x0,0x0)"},
      {"cdrom", Node(4, 2, 24).U32(4, 0).U64(8, 0x10).U64(16, 0x20), u"CDROM(0x0,0x10,0x20)"},
      {"media vendor", Node(4, 3, 20).Guid(4, kGuidB), u"VenMedia(" + kGuidBText + u")"},
      {"file path", dp::FilePath(u"\\EFI\\Tools\\Pallistor.efi"), u"\\EFI\\Tools\\Pallistor.efi"},
      {"media protocol", Node(4, 5, 20).Guid(4, kGuidA), u"Media(" + kGuidAText + u")"},
      {"bbs hd", Node(5, 1, 13).U16(4, 2).U16(6, 0x100).Ascii(8, "Disk"), u"BBS(HD,Disk,0x100)"},
      {"bbs other", Node(5, 1, 9).U16(4, 0x80).U16(6, 0), u"BBS(0x80,,0x0)"},
      {"end of instance", dp::EndInstance(), u","},
      {"unknown subtype", Node(3, 7, 8), u"?"},
      {"unknown type", Node(6, 1, 4), u"?"},
  };
  // The USB classes by name, and the application-specific ones.
  struct {
    uint8_t Class;
    const char16_t *Name;
  } usbClasses[] = {{1, u"UsbAudio"},      {2, u"UsbCDCControl"}, {3, u"UsbHID"},         {6, u"UsbImage"},
                    {7, u"UsbPrinter"},    {8, u"UsbMassStorage"}, {9, u"UsbHub"},        {10, u"UsbCDCData"},
                    {11, u"UsbSmartCard"}, {14, u"UsbVideo"},      {220, u"UsbDiagnostic"}, {224, u"UsbWireless"}};
  for (const auto &c : usbClasses) {
    rows.push_back({"usb class", Node(3, 15, 11).U16(4, 0x1234).U16(6, 0x5678).U8(8, c.Class).U8(9, 6).U8(10, 0x50),
                    std::u16string(c.Name) + u"(0x1234,0x5678,0x6,0x50)"});
  }
  const char16_t *application[] = {u"UsbDeviceFirmwareUpdate", u"UsbIrdaBridge", u"UsbTestAndMeasurement"};
  for (uint8_t sub = 1; sub <= 3; ++sub) {
    rows.push_back({"usb application class", Node(3, 15, 11).U16(4, 1).U16(6, 2).U8(8, 254).U8(9, sub).U8(10, 3),
                    std::u16string(application[sub - 1]) + u"(0x1,0x2,0x3)"});
  }
  rows.push_back({"usb class 254 other", Node(3, 15, 11).U16(4, 1).U16(6, 2).U8(8, 254).U8(9, 4).U8(10, 3),
                  u"UsbClass(0x1,0x2,0xFE,0x4,0x3)"});
  rows.push_back({"usb class unnamed", Node(3, 15, 11).U16(4, 1).U16(6, 2).U8(8, 0xFF).U8(9, 0).U8(10, 0),
                  u"UsbClass(0x1,0x2,0xFF,0x0,0x0)"});
  // The IP protocol: TCP and UDP by name, any other number as it is (0 and 1 included).
  struct {
    uint16_t Number;
    const char16_t *Text;
  } protocols[] = {{0, u"0"}, {1, u"1"}, {6, u"TCP"}, {17, u"UDP"}, {255, u"255"}, {0x1106, u"4358"}};
  for (const auto &p : protocols) {
    rows.push_back({"ipv4 protocol", Node(3, 12, 19).Raw(8, {1, 2, 3, 4}).U16(16, p.Number),
                    u"IPv4(1.2.3.4," + std::u16string(p.Text) + u",DHCP,0.0.0.0)"});
    rows.push_back({"ipv6 protocol", Node(3, 13, 43).U8(19, 0xAB).U16(40, p.Number).U8(42, 1),
                    u"IPv6(0000:0000:0000:0000:0000:0000:0000:0000," + std::u16string(p.Text) +
                        u",Static,0000:0000:0000:0000:0000:0000:0000:00AB)"});
  }
  // BBS device types.
  const char16_t *bbsTypes[] = {u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  for (uint16_t type = 1; type <= 6; ++type) {
    rows.push_back({"bbs type", Node(5, 1, 10).U16(4, type).U16(6, 1).Ascii(8, "d"),
                    u"BBS(" + std::u16string(bbsTypes[type - 1]) + u",d,0x1)"});
  }

  for (const NodeCase &row : rows) {
    // The node alone, as its own first node and as a whole path (lengths here are
    // multiples of 4 or carry no trailing data, so the rounding does not show).
    EXPECT_EQ(FirstNodeText(dp::Path({row.N})), row.Text) << row.Name;
    EXPECT_EQ(PathText(dp::Path({row.N, dp::End()})), row.Text) << row.Name;
  }
  EXPECT_EQ(Firmware().LivePoolBlocks(), 0u);
}

TEST_F(DevicePathTextTest, PathsAndInstances) {
  auto adapter = dp::Path({dp::Acpi(0x0A0341D0, 0), dp::Pci(0x1E, 0), dp::Pci(3, 0), dp::End()});
  EXPECT_EQ(PathText(adapter), u"PciRoot(0x0)/Pci(0x1E,0x0)/Pci(0x3,0x0)");
  EXPECT_EQ(FirstNodeText(adapter), u"PciRoot(0x0)");

  auto twoInstances =
      dp::Path({dp::Acpi(0x0A0341D0, 0), dp::Pci(1, 0), dp::EndInstance(), dp::Acpi(0x0A0341D0, 1), dp::End()});
  EXPECT_EQ(PathText(twoInstances), u"PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1)");

  // An unknown node in the middle prints "?" and the walk goes on.
  EXPECT_EQ(PathText(dp::Path({dp::Pci(1, 0), Node(3, 7, 8), dp::Pci(2, 0), dp::End()})),
            u"Pci(0x1,0x0)/?/Pci(0x2,0x0)");

  auto endOnly = dp::Path({dp::End()});
  EXPECT_EQ(PathText(endOnly), u"");
  EXPECT_EQ(FirstNodeText(endOnly), u"?");
  EXPECT_EQ(DevicePathText(nullptr), nullptr);
  EXPECT_EQ(DevicePathFirstNodeText(nullptr), nullptr);
  EXPECT_EQ(Firmware().LivePoolBlocks(), 0u);
}

// The working copy rounds node lengths up to 4: vendor data of 3 bytes gains one "00"
// in a whole path, but not in the first-node form, which reads the node as it is.
TEST_F(DevicePathTextTest, WorkingCopyRoundsLengths) {
  Node vendor = Node(1, 4, 23).Guid(4, kGuidA).Raw(20, {1, 2, 3});
  auto path = dp::Path({vendor, dp::Pci(2, 1), dp::End()});
  EXPECT_EQ(PathText(path), u"VenHw(" + kGuidAText + u",01020300)/Pci(0x2,0x1)");
  EXPECT_EQ(FirstNodeText(path), u"VenHw(" + kGuidAText + u",010203)");
  // The caller's path is left as it was.
  EXPECT_EQ(path[2], 23);
  EXPECT_EQ(path[0], 1);
}

// The text never reaches 960 bytes: a piece that would is dropped whole (its "/" was
// appended on its own), and a later, shorter piece still fits.
TEST_F(DevicePathTextTest, CeilingDropsWholePieces) {
  std::u16string a(200, u'a'), b(200, u'b'), c(100, u'c');
  // a (200), "/", b (401), "/" (402); c would make 502 characters: dropped.
  // "/" (403), then d of 75 characters ends at exactly 478, the most that fits.
  std::u16string d(75, u'd');
  auto path = dp::Path({dp::FilePath(a), dp::FilePath(b), dp::FilePath(c), dp::FilePath(d), dp::Pci(1, 0), dp::End()});
  std::u16string text = PathText(path);
  EXPECT_EQ(text, a + u"/" + b + u"//" + d);
  EXPECT_EQ(text.size(), 478u);  // neither the next "/" nor the Pci node fits any more

  // One character more and d is dropped too; the short Pci node still fits after the gap.
  std::u16string d2(76, u'd');
  auto path2 = dp::Path({dp::FilePath(a), dp::FilePath(b), dp::FilePath(c), dp::FilePath(d2), dp::Pci(1, 0), dp::End()});
  EXPECT_EQ(PathText(path2), a + u"/" + b + u"///Pci(0x1,0x0)");
  EXPECT_EQ(Firmware().LivePoolBlocks(), 0u);
}

// Malformed nodes: nothing is read outside the path (the buffers are exactly the size
// of the path, so the address sanitizer would see it); the walk stops at a node too
// short for its header, and a node too short for its fields prints "?".
TEST_F(DevicePathTextTest, MalformedNodesStayInsideThePath) {
  // A node with length 0 ends the walk; no end node follows at all.
  auto zeroLength = dp::Path({dp::Pci(1, 0), Node(1, 1, 6).LengthField(0)});
  EXPECT_EQ(PathText(zeroLength), u"Pci(0x1,0x0)");
  auto tinyFirst = dp::Path({Node(1, 1, 4).LengthField(2)});
  EXPECT_EQ(FirstNodeText(tinyFirst), u"?");
  EXPECT_EQ(PathText(tinyFirst), u"");

  // Shorter than the fixed fields of its kind.
  EXPECT_EQ(FirstNodeText(dp::Path({Node(1, 1, 4)})), u"?");
  EXPECT_EQ(PathText(dp::Path({Node(1, 1, 5), dp::Pci(2, 0), dp::End()})), u"?/Pci(0x2,0x0)");
  EXPECT_EQ(FirstNodeText(dp::Path({Node(1, 4, 16)})), u"?");          // vendor below 20 bytes
  EXPECT_EQ(FirstNodeText(dp::Path({Node(4, 1, 41)})), u"?");          // hard drive below 42
  EXPECT_EQ(FirstNodeText(dp::Path({Node(3, 16, 8)})), u"?");          // USB WWID below 10

  // Texts that run to the node's end without a terminator stop there.
  EXPECT_EQ(FirstNodeText(dp::Path({Node(4, 4, 8).Wide(4, u"ab", false)})), u"ab");
  EXPECT_EQ(FirstNodeText(dp::Path({Node(5, 1, 10).U16(4, 1).Raw(8, {'h', 'i'})})), u"BBS(Floppy,hi,0x0)");
  EXPECT_EQ(FirstNodeText(dp::Path({Node(2, 2, 18).U32(4, 0x0A0341D0).U32(12, 0x0A0341D0).Raw(16, {'x', 'y'})})),
            u"AcpiEx(PNP0A03,PNP0A03,0x0,xy,,)");
  EXPECT_EQ(Firmware().LivePoolBlocks(), 0u);
}

// A text matches in this library's notation or with the ACPI nodes as firmware writes them,
// without regard to case; the path's own text stays as it was.
TEST_F(DevicePathTextTest, MatchesTheFirmwaresNotationToo) {
  constexpr UINT32 kPciRoot = 0x0A0341D0, kPcieRoot = 0x0A0841D0;
  const auto Pcie = dp::Path({dp::Acpi(kPcieRoot, 0), dp::Pci(0x1C, 0), dp::Pci(0, 0), dp::End()});
  const auto Ex0 = dp::Path({Node(2, 2, 19).U32(4, kPcieRoot).U32(12, kPciRoot), dp::Pci(1, 0), dp::End()});
  const auto Ex1 =
      dp::Path({Node(2, 2, 24).U32(4, kPcieRoot).U32(8, 1).U32(12, kPciRoot).Ascii(17, "ROOT2"), dp::End()});
  const auto Cid0 = dp::Path({Node(2, 2, 24).U32(4, kPcieRoot).Ascii(17, "ROOT3"), dp::End()});
  const auto PciEx = dp::Path(
      {Node(2, 2, 22).U32(4, 0x12345678).U32(8, 5).U32(12, kPciRoot).Ascii(16, "H").Ascii(18, "U").Ascii(20, "C"),
       dp::End()});
  const struct {
    const std::vector<uint8_t> &Path;
    std::u16string Own;
    std::vector<std::u16string> Also;
    std::vector<std::u16string> Not;
  } Cases[] = {
      {Pcie, u"Acpi(PNP0A08,0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)",
       {u"PcieRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)", u"PCIEROOT(0X0)/pci(0x1c,0x0)/PCI(0X0,0X0)"},
       {u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)", u"PcieRoot(0x0)/Pci(0x1C,0x0)", u"PcieRoot(0x0)"}},
      {Ex0, u"AcpiExp(PNP0A08,PNP0A03,)/Pci(0x1,0x0)",
       {u"AcpiEx(PNP0A08,PNP0A03,0x0,,,)/Pci(0x1,0x0)", u"PcieRoot(0x0)/Pci(0x1,0x0)"},
       {u"PciRoot(0x0)/Pci(0x1,0x0)", u"AcpiExp(PNP0A08,PNP0A03,)"}},
      {Ex1, u"AcpiEx(PNP0A08,PNP0A03,0x1,,,ROOT2)", {u"AcpiExp(PNP0A08,PNP0A03,ROOT2)", u"PcieRoot(root2)"},
       {u"AcpiExp(PNP0A08,PNP0A03,ROOT)", u"PcieRoot(0x1)"}},
      {Cid0, u"AcpiExp(PNP0A08,@@@0000,ROOT3)", {u"AcpiExp(PNP0A08,0,ROOT3)", u"PcieRoot(ROOT3)"},
       {u"AcpiExp(PNP0A08,,ROOT3)"}},
      // A CID naming a PCI root bridge gives the PciRoot shortcut, with UIDSTR.
      {PciEx, u"AcpiEx(USX1234,PNP0A03,0x5,H,C,U)", {u"PciRoot(U)"}, {u"PciRoot(0x5)", u"PcieRoot(U)"}},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(PathText(C.Path), C.Own);
    EXPECT_TRUE(DevicePathTextMatches(dp::AsPath(C.Path), C.Own.c_str())) << host::Utf8(C.Own);
    for (const auto &T : C.Also) EXPECT_TRUE(DevicePathTextMatches(dp::AsPath(C.Path), T.c_str())) << host::Utf8(T);
    for (const auto &T : C.Not) EXPECT_FALSE(DevicePathTextMatches(dp::AsPath(C.Path), T.c_str())) << host::Utf8(T);
    EXPECT_EQ(Firmware().LivePoolBlocks(), 0u);
  }
  EXPECT_FALSE(DevicePathTextMatches(nullptr, u""));
  EXPECT_FALSE(DevicePathTextMatches(dp::AsPath(Pcie), nullptr));
  Firmware().FailAllocationsFrom(1);
  EXPECT_FALSE(DevicePathTextMatches(dp::AsPath(Pcie), u"PcieRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)"));
  Firmware().FailAllocationsFrom(0);
}

// Without pool memory the conversion gives NULL or the text built so far, and leaks nothing.
TEST_F(DevicePathTextTest, OutOfPoolMemory) {
  auto path = dp::Path({dp::Acpi(0x0A0341D0, 0), dp::Pci(0x1E, 0), dp::Pci(3, 0), dp::End()});
  const std::u16string full = u"PciRoot(0x0)/Pci(0x1E,0x0)/Pci(0x3,0x0)";
  Firmware().FailAllocationsFrom(1);
  EXPECT_EQ(DevicePathText(dp::AsPath(path)), nullptr);
  EXPECT_EQ(DevicePathFirstNodeText(dp::AsPath(path)), nullptr);
  Firmware().FailAllocationsFrom(0);
  bool sawPartial = false;
  for (uint64_t n = 2; n < 40; ++n) {
    Firmware().FailAllocationsFrom(n);
    std::u16string text = PathText(path);
    Firmware().FailAllocationsFrom(0);
    EXPECT_TRUE(text == u"(null)" || (!text.empty() && full.compare(0, text.size(), text) == 0)) << n;
    sawPartial |= text != u"(null)" && text != full;
    EXPECT_EQ(Firmware().LivePoolBlocks(), 0u) << n;
  }
  EXPECT_TRUE(sawPartial);
}

}  // namespace
