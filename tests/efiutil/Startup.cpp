// Start-up of the utility library, and path completion against the home directory it
// leads to (the directory of the module's image file).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FirmwareFixture.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiUtilityLib.h"
#include "efiutil/Path.h"
#include "efiutil/Strings.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/UnicodeCollation.h"

namespace {

class Startup : public FirmwareFixture {
 protected:
  // The module's image, loaded from \EFI\Tools\Pallistor.efi on a device without a volume.
  EFI_HANDLE InstallImage() {
    Image_ = std::make_unique<host::LoadedImage>(Firmware().Fw(), nullptr);
    return Image_->Handle();
  }
  std::unique_ptr<host::LoadedImage> Image_;
};

TEST_F(Startup, RecordsTablesAndFindsTheHomeDirectory) {
  EFI_HANDLE image = InstallImage();
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  ASSERT_EQ(InitializeEfiUtilityLib(image, Firmware().Fw().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gST, Firmware().Fw().SystemTable());
  EXPECT_EQ(gBS, Firmware().Fw().BootServices());
  EXPECT_EQ(gRT, Firmware().Fw().RuntimeServices());
  EXPECT_EQ(gImageHandle, image);
  EXPECT_EQ(gUnicodeCollation, nullptr);  // the firmware offers none: not a failure

  CHAR16 home[256];
  ASSERT_TRUE(GetHomeDirectory(home, sizeof home));
  EXPECT_EQ(std::u16string(home), u"\\EFI\\Tools\\");
}

TEST_F(Startup, FindsUnicodeCollation) {
  host::UnicodeCollation collation(Firmware().Fw());
  ASSERT_EQ(InitializeEfiUtilityLib(InstallImage(), Firmware().Fw().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gUnicodeCollation, collation.Protocol());
  CHAR16 text[] = u"PORT \u00c4";
  TextToLower(text);
  EXPECT_EQ(std::u16string(text), u"port \u00e4");
  EXPECT_EQ(collation.Calls(), 1u);
  CHAR16 empty[] = u"";
  TextToLower(empty);  // an empty text is left alone
  EXPECT_EQ(collation.Calls(), 1u);
  gUnicodeCollation = nullptr;  // and without it, ASCII only
  CHAR16 ascii[] = u"PORT \u00c4";
  TextToLower(ascii);
  EXPECT_EQ(std::u16string(ascii), u"port \u00c4");
}

TEST_F(Startup, Failures) {
  EXPECT_EQ(InitializeEfiUtilityLib(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // No loaded image on the handle: the debug-log set-up fails and so does start-up.
  int notAnImage = 0;
  EXPECT_TRUE(EFI_ERROR(InitializeEfiUtilityLib(&notAnImage, Firmware().Fw().SystemTable())));
}

TEST_F(Startup, CompletePath) {
  ASSERT_EQ(InitializeEfiUtilityLib(InstallImage(), Firmware().Fw().SystemTable()), EFI_SUCCESS);
  struct {
    const char16_t *In;
    const char16_t *Out;
  } rows[] = {
      {u"pallistor.msg.xml", u"\\EFI\\Tools\\pallistor.msg.xml"},
      {u"..\\x.xml", u"\\EFI\\x.xml"},
      {u"\\a\\.\\b\\..\\c", u"\\a\\c"},      // absolute: the home directory plays no part
      {u"\\x.xml", u"\\x.xml"},
      {u"sub\\\\deep\\.\\f", u"\\EFI\\Tools\\sub\\deep\\f"},
      {u"a/b.xml", u"\\EFI\\Tools\\a/b.xml"},  // "/" is an ordinary character here
      {u"..\\..\\..\\..\\up", u"\\up"},        // nothing above the root
      {u".", u"\\EFI\\Tools"},
      {u"\\", u""},                            // completes to nothing
      {u"\\..", u""},
  };
  for (const auto &row : rows) {
    std::vector<CHAR16> path(512, u'#');
    std::u16string in(row.In);
    std::copy(in.begin(), in.end(), path.begin());
    path[in.size()] = 0;
    CompletePath(path.data());
    EXPECT_EQ(std::u16string(path.data()), row.Out) << std::string(in.begin(), in.end());
  }

  // Longer than the working texts: cut, never beyond the 512-character buffer.
  std::vector<CHAR16> path(512, u'p');
  path[511] = 0;
  CompletePath(path.data());
  std::u16string out(path.data());
  EXPECT_LE(out.size(), 511u);
  EXPECT_EQ(out.rfind(u"\\EFI\\Tools\\ppp", 0), 0u);
}

}  // namespace
