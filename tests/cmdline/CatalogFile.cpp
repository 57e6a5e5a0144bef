// The catalog written to a file on the module's volume: a UTF-16 file with a byte-order
// mark that replaces an older one, read back with libxml2 where the build has it.
#include <gtest/gtest.h>
#if PALLISTOR_TEST_LIBXML2
#include <libxml/parser.h>
#endif

#include <memory>
#include <string>

#include "Fixture.h"
#include "diaglib/DiagUsage.h"
#include "efiutil/Strings.h"
#include "module/CommandLine.h"
#include "platform/host/FileVolume.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/TempDir.h"

namespace {

class CatalogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Image = std::make_unique<host::LoadedImage>(Fw.Fw, Volume.DeviceHandle());
    ASSERT_EQ(InitializeDebugLog(Image->Handle(), Fw.Fw.SystemTable()), EFI_SUCCESS);
    ASSERT_NE(DiagGetModuleVolume(), nullptr);
    TextCopy(gDiagModuleDescriptor.Version, u"1.02 Build Test");
    Fw.Clear();
  }
  void TearDown() override {
    EXPECT_EQ(Volume.OpenHandles(), 0u) << "the file and the volume's root are closed";
    // The module keeps its volume: take it away before this one goes.
    Fw.DetachLog();
    gDiagModuleDescriptor.Version[0] = 0;
  }

  std::string ConsoleCatalog() {
    Fw.Clear();
    EXPECT_TRUE(DiagPrintCatalog(&gDiagModuleDescriptor, nullptr));
    std::u16string Text;
    for (size_t Index = 1; Index < Fw.Lines.size(); Index++) Text += Fw.Lines[Index];
    Fw.Clear();
    return Utf8(Text);
  }

  // The file's text after its byte-order mark, checked to be there.
  std::string FileText(const std::string &Bytes) {
    EXPECT_GE(Bytes.size(), 2u);
    if (Bytes.size() < 2) return "";
    EXPECT_EQ((unsigned char)Bytes[0], 0xFF);
    EXPECT_EQ((unsigned char)Bytes[1], 0xFE);
    EXPECT_EQ(Bytes.size() % 2, 0u);
    std::u16string Text;
    for (size_t Index = 2; Index + 1 < Bytes.size(); Index += 2) {
      Text += (char16_t)((unsigned char)Bytes[Index] | ((unsigned char)Bytes[Index + 1] << 8));
    }
    return Utf8(Text);
  }

  TestFirmware Fw;
  host::TempDir Dir;
  host::FileVolume Volume{Fw.Fw, Dir.Path()};
  std::unique_ptr<host::LoadedImage> Image;
};

TEST_F(CatalogFile, ReplacesTheFileWithAUtf16Catalog) {
  std::string Console = ConsoleCatalog();
  Dir.Write("EFI/Tools/catalog.xml", std::string(20000, 'x'));  // longer than the catalog

  EXPECT_FALSE(DiagPrintCatalog(&gDiagModuleDescriptor, u"catalog.xml"));
  EXPECT_EQ(Fw.Lines, std::vector<std::u16string>{u"printing catalog to catalog.xml\r\n"});

  std::string Bytes = Dir.Read("EFI/Tools/catalog.xml");
  std::string Text = FileText(Bytes);
  // The same catalog as on the console, without the line end after the closing tag.
  ASSERT_EQ(Console.substr(Console.size() - 2), "\r\n");
  EXPECT_EQ(Text, Console.substr(0, Console.size() - 2));
  EXPECT_EQ(Text.substr(Text.size() - 13), "</DIAGNOSTIC>");

#if PALLISTOR_TEST_LIBXML2
  // libxml2 reads the file as it stands, byte-order mark and all.
  xmlDocPtr Doc = xmlReadMemory(Bytes.data(), (int)Bytes.size(), "catalog.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(Doc, nullptr);
  EXPECT_STREQ((const char *)xmlDocGetRootElement(Doc)->name, "DIAGNOSTIC");
  xmlFreeDoc(Doc);
#endif
}

TEST_F(CatalogFile, AbsolutePathAndTheCommandLine) {
  FIREWIRE_TEST_CONFIG Config;
  EXPECT_EQ(ParseCommandLine(&Config, u"-catalog=\\cat.xml"), FIREWIRE_REQUEST_HANDLED);
  EXPECT_EQ(Fw.Lines, std::vector<std::u16string>{u"printing catalog to \\cat.xml\r\n"});
  // The catalog went to the file: the console stays on.
  EXPECT_TRUE(DiagGetConsoleOutput());
  FreeTestConfig(&Config);
  EXPECT_EQ(FileText(Dir.Read("cat.xml")).substr(0, 11), "<DIAGNOSTIC");
}

TEST_F(CatalogFile, FileThatCannotBeWrittenGoesToTheConsole) {
  Volume.SetReadOnly(true);
  EXPECT_TRUE(DiagPrintCatalog(&gDiagModuleDescriptor, u"catalog.xml"));
  ASSERT_GE(Fw.Lines.size(), 2u);
  EXPECT_EQ(Fw.Lines[0], u"printing catalog to console\r\n");
  EXPECT_EQ(Fw.Lines.back(), u"</DIAGNOSTIC>\r\n");

  Volume.SetReadOnly(false);
  Fw.Clear();
  EXPECT_TRUE(DiagPrintCatalog(&gDiagModuleDescriptor, u"\\no\\such\\dir\\catalog.xml"));
  ASSERT_FALSE(Fw.Lines.empty());
  EXPECT_EQ(Fw.Lines[0], u"printing catalog to console\r\n");
}

}  // namespace
