// The lookup through the module's volume on the emulated firmware: the shipped message
// file, the "eng" and "x_" fallbacks, the log lines of the loader, and the pool balance
// after every load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../xml/XmlTestUtil.h"
#include "diaglib/DiagMessage.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/EfiUtilityLib.h"
#include "platform/host/FileVolume.h"
#include "platform/host/Firmware.h"
#include "platform/host/MessageText.h"
#include "xml/Xml.h"

namespace {

namespace fs = std::filesystem;

const fs::path kShipped = fs::path(PALLISTOR_SOURCE_DIR) / "data" / "pallistor.msg.xml";
const uint32_t kMessageNumbers[] = {19, 34, 40, 1010, 1011, 1020, 1021};

// A file-path device path node for Path, followed by the end node.
std::vector<uint8_t> FilePathNode(const std::u16string &Path) {
  uint16_t Length = (uint16_t)(4 + (Path.size() + 1) * 2);
  std::vector<uint8_t> Out = {0x04, 0x04, (uint8_t)(Length & 0xFF), (uint8_t)(Length >> 8)};
  for (char16_t C : Path + u'\0') {
    Out.push_back((uint8_t)(C & 0xFF));
    Out.push_back((uint8_t)(C >> 8));
  }
  for (uint8_t B : {0x7F, 0xFF, 0x04, 0x00}) Out.push_back(B);
  return Out;
}

// The module's image, \EFI\Tools\Pallistor.efi, on a volume served from a host directory.
class MessageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Root_ = fs::temp_directory_path() / ("pallistor-lookup-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Root_);
    fs::create_directories(Root_ / "EFI" / "Tools");
    Volume_ = std::make_unique<host::FileVolume>(Fw_, Root_);
    FilePath_ = FilePathNode(u"\\EFI\\Tools\\Pallistor.efi");
    Image_.SystemTable = Fw_.SystemTable();
    Image_.DeviceHandle = Volume_->DeviceHandle();
    Image_.FilePath = (EFI_DEVICE_PATH_PROTOCOL *)FilePath_.data();
    EFI_HANDLE ImageHandle = Fw_.Handles().Create({{EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image_}});
    ASSERT_EQ(InitializeEfiUtilityLib(ImageHandle, Fw_.SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_TRUE(Fw_.Violations().Empty()) << Fw_.Violations().Joined();
    Volume_.reset();
    fs::remove_all(Root_);
  }

  void Put(const std::string &Name, const std::string &Content) {
    std::ofstream(Root_ / "EFI" / "Tools" / Name, std::ios::binary) << Content;
  }
  void PutShipped(const std::string &Name) {
    fs::copy_file(kShipped, Root_ / "EFI" / "Tools" / Name, fs::copy_options::overwrite_existing);
  }
  std::string Log() {
    std::ifstream File(Root_ / "EFI" / "Tools" / "Debug.log", std::ios::binary);
    std::stringstream Text;
    Text << File.rdbuf();
    return Text.str();
  }

  // DiagGetMessage's status and text ("" when none), with the pool checked to be as before.
  std::pair<EFI_STATUS, std::u16string> Lookup(uint32_t Number, const char *Language = "eng",
                                               const CHAR16 *File = u"pallistor.msg.xml") {
    size_t Before = Fw_.Pool().LiveBlocks();
    CHAR16 *Text = (CHAR16 *)1;
    EFI_STATUS Status = DiagGetMessage(Language, Number, File, &Text);
    std::u16string Out;
    if (Text != nullptr) {
      Out = Text;
      gBS->FreePool(Text);
    }
    EXPECT_EQ(EFI_ERROR(Status), Text == nullptr);
    EXPECT_EQ(Fw_.Pool().LiveBlocks(), Before) << "message " << Number;
    return {Status, Out};
  }

  host::Firmware Fw_;
  fs::path Root_;
  std::unique_ptr<host::FileVolume> Volume_;
  EFI_LOADED_IMAGE_PROTOCOL Image_{};
  std::vector<uint8_t> FilePath_;
};

TEST_F(MessageFiles, ShippedFileGivesEveryPrompt) {
  PutShipped("pallistor.msg.xml");
  for (uint32_t Number : kMessageNumbers) {
    auto [Status, Text] = Lookup(Number);
    ASSERT_EQ(Status, EFI_SUCCESS) << Number;
    EXPECT_EQ(std::optional<std::u16string>(Text), host::MessageText(kShipped, Number)) << Number;
    EXPECT_EQ(Lookup(Number, "fra").second, Text) << "another language falls back to eng";
    // "ENG" names no element (names are exact) and, being eng without regard to case,
    // takes no fallback to "eng".
    EXPECT_EQ(Lookup(Number, "ENG").first, EFI_NOT_FOUND);
    EXPECT_EQ(Lookup(Number, "eng", u"\\EFI\\Tools\\pallistor.msg.xml").second, Text) << "absolute path";
  }
  EXPECT_EQ(Lookup(18).first, EFI_NOT_FOUND);
}

TEST_F(MessageFiles, ShippedFileAsTheAlternativeFile) {
  PutShipped("x_pallistor.msg.xml");
  for (uint32_t Number : kMessageNumbers) {
    auto [Status, Text] = Lookup(Number, "fra");
    EXPECT_EQ(Status, EFI_SUCCESS) << Number;
    EXPECT_EQ(std::optional<std::u16string>(Text), host::MessageText(kShipped, Number)) << Number;
  }
}

TEST_F(MessageFiles, FallbackOrder) {
  PutShipped("x_pallistor.msg.xml");
  Put("pallistor.msg.xml",
      "<f><fra><Message ID='19'>fr</Message></fra><eng><Message ID='34'>own eng</Message></eng></f>");
  EXPECT_EQ(Lookup(19, "fra").second, u"fr");            // the caller's language first
  EXPECT_EQ(Lookup(34, "fra").second, u"own eng");       // then eng in the same file
  EXPECT_EQ(Lookup(40, "fra").second, *host::MessageText(kShipped, 40));  // then the x_ file
  EXPECT_EQ(Lookup(19, "eng").second, *host::MessageText(kShipped, 19));  // eng: fr is never seen
  EXPECT_EQ(Lookup(7, "fra").first, EFI_NOT_FOUND);

  // A file that is there but no acceptable XML ends the lookup: the x_ file is not tried.
  Put("pallistor.msg.xml", "<f><eng></g>");
  EXPECT_EQ(Lookup(40).first, EFI_UNSUPPORTED);
  EXPECT_NE(Log().find("XmlLoadFile: _XmlLoadString failure - "), std::string::npos) << Log();

  // Neither file.
  fs::remove(Root_ / "EFI" / "Tools" / "pallistor.msg.xml");
  fs::remove(Root_ / "EFI" / "Tools" / "x_pallistor.msg.xml");
  EXPECT_EQ(Lookup(40).first, EFI_NOT_FOUND);
  EXPECT_NE(Log().find("XmlLoadFile: FileIoReadFile failure - "), std::string::npos) << Log();

  CHAR16 *Text = (CHAR16 *)1;
  EXPECT_EQ(DiagGetMessage(nullptr, 19, u"pallistor.msg.xml", &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Text, nullptr);
  EXPECT_EQ(DiagGetMessage("eng", 19, nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DiagGetMessage("eng", 19, u"pallistor.msg.xml", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DiagGetMessageFromFile("eng", 19, u"pallistor.msg.xml", nullptr), EFI_INVALID_PARAMETER);
}

// A translation may use characters beyond U+FFFF: the text comes back as UTF-16 with
// their surrogate pairs, whichever encoding the file has.
TEST_F(MessageFiles, CharactersBeyondTheBasicPlaneKeepTheirSurrogatePairs) {
  const std::u16string Expected = u"\U0001F600 ok \U00010348\u00e9";
  Put("pallistor.msg.xml", "\xEF\xBB\xBF<f><eng><Message ID='19'>\xF0\x9F\x98\x80 ok \xF0\x90\x8D\x88\xC3\xA9"
                           "</Message></eng></f>");
  EXPECT_EQ(Lookup(19), std::make_pair(EFI_SUCCESS, Expected));
  std::string Utf16 = "\xFF\xFE";
  for (char16_t C : u"<f><eng><Message ID='19'>" + Expected + u"</Message></eng></f>") {
    Utf16 += std::string({(char)(C & 0xFF), (char)(C >> 8)});
  }
  Put("pallistor.msg.xml", Utf16);
  EXPECT_EQ(Lookup(19), std::make_pair(EFI_SUCCESS, Expected));
}

// Outside input read from the volume: every load leaves the pool as it was, whether it
// gave a document or not, and whichever allocation fails.
TEST_F(MessageFiles, PoolBalanceAfterEveryLoad) {
  std::string Deep = "\xEF\xBB\xBF";
  for (int Level = 0; Level < 100000; Level++) Deep += "<e>";
  std::string Utf16 = "\xFF\xFE";
  for (char C : std::string("<a>text</a>")) Utf16 += std::string({C, '\0'});
  struct Case {
    const char *Name;
    std::string Content;
    EFI_STATUS Status;
  } Cases[] = {
      {"empty", "", EFI_UNSUPPORTED},
      {"valid", "<?xml version='1.0'?><a x='1'>t</a>", EFI_SUCCESS},
      {"UTF-16, odd size", Utf16 + "<", EFI_SUCCESS},
      {"truncated UTF-8", "\xEF\xBB\xBF<a>\xE2\x82", EFI_SUCCESS},  // repaired: <a> closed
      {"invalid UTF-8", "\xEF\xBB\xBF<a>x</a\xC0>", EFI_UNSUPPORTED},
      {"unterminated comment", "<a><!-- x </a>", EFI_UNSUPPORTED},
      {"unterminated quote", "<a x='1>t</a>", EFI_UNSUPPORTED},
      {"unterminated declaration", "<?xml version='1.0'", EFI_UNSUPPORTED},
      {"100,000 levels left open", Deep, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    Put("in.xml", C.Content);
    size_t Before = Fw_.Pool().LiveBlocks();
    XML_NODE *Doc = (XML_NODE *)1;
    EXPECT_EQ(XmlLoad(u"\\EFI\\Tools\\in.xml", &Doc, TRUE), C.Status) << C.Name;
    EXPECT_EQ(Doc == nullptr, C.Status != EFI_SUCCESS) << C.Name;
    XmlFree(Doc);
    EXPECT_EQ(Fw_.Pool().LiveBlocks(), Before) << C.Name;
  }
  EXPECT_EQ(XmlLoad(nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  XML_NODE *Doc = nullptr;
  EXPECT_EQ(XmlLoad(u"\\EFI\\Tools\\none.xml", &Doc, TRUE), EFI_NOT_FOUND);

  // Each allocation of a lookup in turn fails: a clean failure with the pool as it was.
  PutShipped("pallistor.msg.xml");
  for (uint64_t Fail = 1;; Fail++) {
    size_t Before = Fw_.Pool().LiveBlocks();
    Fw_.Pool().FailNthAllocation(Fail);
    CHAR16 *Text = nullptr;
    EFI_STATUS Status = DiagGetMessageFromFile("eng", 1021, u"pallistor.msg.xml", &Text);
    Fw_.Pool().FailNthAllocation(0);
    if (Status == EFI_SUCCESS) {
      gBS->FreePool(Text);
      EXPECT_EQ(Fw_.Pool().LiveBlocks(), Before);
      EXPECT_GT(Fail, 10u);
      break;
    }
    EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_UNSUPPORTED) << Fail;
    EXPECT_EQ(Text, nullptr);
    EXPECT_EQ(Fw_.Pool().LiveBlocks(), Before) << "allocation " << Fail;
  }
}

}  // namespace
