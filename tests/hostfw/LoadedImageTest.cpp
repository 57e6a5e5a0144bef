// The loaded image and Unicode Collation.
#include <cstring>

#include "Fixture.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/Text.h"
#include "platform/host/UnicodeCollation.h"

namespace {

using LoadedImageTest = FirmwareTest;

TEST_F(LoadedImageTest, FilePathStartsWithAFilePathNode) {
  int Device = 0;
  EFI_HANDLE Dev = Fw.Handles().Create({{kGuidA, &Device}});
  host::LoadedImage Image(Fw, Dev);
  VOID *I = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Image.Handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &I), EFI_SUCCESS);
  auto *Li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(I);
  EXPECT_EQ(Li->DeviceHandle, Dev);
  EXPECT_EQ(Li->SystemTable, St);
  const EFI_DEVICE_PATH_PROTOCOL *N = Li->FilePath;
  EXPECT_EQ(N->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(N->SubType, MEDIA_FILEPATH_DP);
  EXPECT_EQ(host::Utf8(reinterpret_cast<const FILEPATH_DEVICE_PATH *>(N)->PathName), "\\EFI\\Tools\\Pallistor.efi");
  EXPECT_EQ(DevicePathNodeLength(N), 4 + 25 * 2);  // 24 characters and the terminator
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(N)));
}

TEST_F(LoadedImageTest, CollationFoldsLatin1) {
  host::UnicodeCollation Uc(Fw);
  VOID *I = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&EFI_UNICODE_COLLATION_PROTOCOL_GUID, nullptr, &I), EFI_SUCCESS);
  auto *P = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(I);
  CHAR16 Text[] = u"\u00C9COLE \u00D7 ABC\u00DE\u00FF";
  P->StrLwr(P, Text);
  EXPECT_EQ(std::u16string(Text), u"\u00E9cole \u00D7 abc\u00FE\u00FF");
  P->StrUpr(P, Text);
  EXPECT_EQ(std::u16string(Text), u"\u00C9COLE \u00D7 ABC\u00DE\u00FF");
  EXPECT_EQ(P->StriColl(P, u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);
  EXPECT_LT(P->StriColl(P, u"abc", u"ABD"), 0);
  EXPECT_TRUE(P->MetaiMatch(P, u"Pallistor.EFI", u"*.efi"));
  EXPECT_TRUE(P->MetaiMatch(P, u"Debug.log", u"d?bug.[k-m]og"));
  EXPECT_FALSE(P->MetaiMatch(P, u"Debug.log", u"*.efi"));
}

}  // namespace
