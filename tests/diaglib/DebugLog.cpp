// The debug log file: time stamp, line cut, 8-bit text, appending, its path, its failures;
// and the home directory that start-up derives from the image's file path.
#include "tests/diaglib/Fixture.h"

namespace {

using diagtest::kDefaultLog;
using diagtest::kLogPathGuid;
using diagtest::kStamp;

constexpr EFI_GUID kOtherGuid = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

std::u16string HomeDirectory() {
  CHAR16 buffer[512];
  EXPECT_TRUE(GetHomeDirectory(buffer, sizeof buffer));
  return buffer;
}

std::vector<UINT8> Bytes(const std::u16string &Text, bool Terminated) {
  const auto *p = (const UINT8 *)Text.c_str();
  return std::vector<UINT8>(p, p + (Text.size() + (Terminated ? 1 : 0)) * 2);
}

TEST(DebugLog, StampKeepsTwoDigitsOfEachField) {
  diagtest::Started s;
  s.Start();
  s.Fw().Clock().SetTimeFollowsClock(false);
  EXPECT_EQ(LogWrite(u"a\r\n"), EFI_SUCCESS);
  s.Fw().Clock().SetTime(host::Clock::MakeTime(2005, 12, 31, 23, 59, 58));
  LogPrint(u"b %d\r\n", (UINT32)2);
  s.Fw().Clock().SetTime(host::Clock::MakeTime(2100, 1, 2, 0, 0, 7));
  LogPrint(u"c\r\n");
  s.Fw().Clock().SetTimeFailure(EFI_DEVICE_ERROR);
  EXPECT_EQ(LogWrite(u"d\r\n"), EFI_SUCCESS);
  EXPECT_EQ(s.File(), "03/07/13 09:05:02  a\r\n"
                      "12/31/05 23:59:58  b 2\r\n"
                      "01/02/00 00:00:07  c\r\n"
                      "Clock not functional  d\r\n");
}

TEST(DebugLog, LinesAreCutEightBitAndAppended) {
  diagtest::Started s;
  s.WriteFile(kDefaultLog, "earlier load\r\n");  // the file of an earlier load stays
  s.Start();
  LogWrite(u"caf\u00e9 \u20ac\u0141\r\n");  // low bytes only: E9, AC, 41
  LogWrite(u"no line end");
  LogWrite(u"runs on\r\n");
  LogPrint(u"%s", std::u16string(400, u'z').c_str());
  EXPECT_EQ(s.File(), "earlier load\r\n" + kStamp + "caf\xe9 \xac\x41\r\n" + kStamp + "no line end" + kStamp +
                          "runs on\r\n" + kStamp + std::string(255 - kStamp.size(), 'z'));
  // Every line opened the volume and the file, and closed both again.
  EXPECT_EQ(s.Volume()->OpenHandles(), 0u);
  EXPECT_EQ(s.Fw().Faults().Calls(host::Service::OpenVolume), 4u);
  EXPECT_EQ(s.Fw().Faults().Calls(host::Service::FileOpen), 4u);
}

TEST(DebugLog, EachFailingFileStepIsReturnedAndClosesWhatItOpened) {
  const struct {
    host::Service Step;
    EFI_STATUS Status;
  } rows[] = {{host::Service::OpenVolume, EFI_VOLUME_CORRUPTED},
              {host::Service::FileOpen, EFI_WRITE_PROTECTED},
              {host::Service::FileSetPosition, EFI_DEVICE_ERROR},
              {host::Service::FileWrite, EFI_VOLUME_FULL}};
  for (const auto &row : rows) {
    diagtest::Started s;
    s.Start();
    s.Fw().Faults().Fail(row.Step, row.Status, 0, 2);
    EXPECT_EQ(LogWrite(u"lost\r\n"), row.Status);
    EXPECT_EQ(LogPrint(u"lost %d\r\n", (UINT32)2), row.Status);
    EXPECT_EQ(s.Volume()->OpenHandles(), 0u);
    // The next line starts over.
    EXPECT_EQ(LogWrite(u"kept\r\n"), EFI_SUCCESS);
    EXPECT_EQ(s.File(), kStamp + "kept\r\n");
  }
}

TEST(DebugLog, NoFileSystemOnTheImageDeviceGivesNoMedia) {
  diagtest::Options o;
  o.Volume = false;
  diagtest::Started s(o);
  s.Start();
  EXPECT_EQ(DiagGetModuleVolume(), nullptr);
  // Locating the file systems found none: one line straight to ConOut, nothing else.
  EXPECT_EQ(s.ConOut(), std::vector<std::u16string>{u"Failed Locating Simple File System Protocol\r\n"});
  EXPECT_EQ(LogWrite(u"x\r\n"), EFI_NO_MEDIA);
  EXPECT_EQ(LogPrint(u"x\r\n"), EFI_NO_MEDIA);
  EXPECT_EQ(DiagLog(u"x\r\n"), EFI_SUCCESS);
  EXPECT_TRUE(s.Files().empty());
  EXPECT_EQ(HomeDirectory(), u"\\EFI\\Tools\\");
}

TEST(DebugLog, StartUpFreesWhatItReceivesAndSurvivesAFailedHandleSearch) {
  {
    diagtest::Started s;
    const size_t before = s.Fw().Pool().LiveBlocks();
    s.Start();
    EXPECT_EQ(s.Fw().Pool().LiveBlocks(), before);
    EXPECT_TRUE(s.ConOut().empty());
    EXPECT_EQ(DiagGetModuleVolume(), s.Volume()->Protocol());
  }
  diagtest::Started s;
  s.Fw().Faults().Fail(host::Service::LocateHandleBuffer, EFI_OUT_OF_RESOURCES, 0, 1,
                       EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  s.Start();
  EXPECT_EQ(s.ConOut(), std::vector<std::u16string>{u"Failed Locating Simple File System Protocol\r\n"});
  EXPECT_EQ(DiagGetModuleVolume(), s.Volume()->Protocol());
  EXPECT_EQ(LogWrite(u"x\r\n"), EFI_SUCCESS);
}

TEST(DebugLog, MissingLoadedImageFailsStartUp) {
  diagtest::Started s;
  ASSERT_EQ(EfiInitializeDriverLib(s.ImageHandle(), s.Fw().SystemTable()), EFI_SUCCESS);
  s.Fw().Faults().Fail(host::Service::HandleProtocol, EFI_UNSUPPORTED, 0, 1, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  EXPECT_EQ(InitializeDebugLog(s.ImageHandle(), s.Fw().SystemTable()), EFI_UNSUPPORTED);
}

TEST(DebugLog, DebugLogPathVariable) {
  const struct {
    const char *Name;
    EFI_GUID Guid;
    std::vector<UINT8> Value;
    std::u16string LogFile;
  } rows[] = {
      {"used exactly as stored", kLogPathGuid, Bytes(u"\\logs\\run.log", true), u"\\logs\\run.log"},
      {"relative, not completed", kLogPathGuid, Bytes(u"run.log", true), u"\\run.log"},
      {"another vendor's variable is not it", kOtherGuid, Bytes(u"\\logs\\run.log", true), kDefaultLog},
      {"unterminated value ends with its data", kLogPathGuid, Bytes(u"\\raw.log", false), u"\\raw.log"},
      {"unterminated, filling the buffer: cut to 511", kLogPathGuid,
       Bytes(u"\\" + std::u16string(200, u'a') + u"\\" + std::u16string(200, u'b') + u"\\" +
                 std::u16string(109, u'c'),
             false),
       u"\\" + std::u16string(200, u'a') + u"\\" + std::u16string(200, u'b') + u"\\" + std::u16string(108, u'c')},
      {"longer than 1024 bytes: default", kLogPathGuid, Bytes(u"\\" + std::u16string(600, u'd'), true),
       kDefaultLog},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    diagtest::Started s;
    std::filesystem::create_directories(s.Dir().Path() / "logs");
    std::filesystem::create_directories(s.Dir().Path() / std::string(200, 'a') / std::string(200, 'b'));
    s.Fw().Variables().Put(u"DEBUGLOGPATH", row.Guid, row.Value);
    s.Start();
    EXPECT_EQ(LogWrite(u"line\r\n"), EFI_SUCCESS);
    EXPECT_EQ(s.Files(), std::vector<std::u16string>{row.LogFile});
    EXPECT_EQ(s.File(row.LogFile), kStamp + "line\r\n");
  }
}

TEST(DebugLog, HomeDirectoryFromTheImagePath) {
  const struct {
    std::u16string ImagePath;
    std::u16string Home;
  } rows[] = {
      {u"\\EFI\\Tools\\Pallistor.efi", u"\\EFI\\Tools\\"},
      {u"\\Pallistor.EFI", u"\\"},
      {u"\\Tools", u"\\Tools\\"},
      {u"\\Tools\\", u"\\Tools\\"},
      {u"\\a\\b\\Pallistor.qvr\\", u"\\a\\b\\"},
      {u"\\x.QVR", u"\\"},
      {u"\\dir.efi.d\\sub\\Pallistor.bin", u"\\dir.efi.d\\sub\\"},  // an extension anywhere marks a file
      {u"\\Tools\\pallistor.Efi", u"\\Tools\\pallistor.Efi\\"},     // the searches are case-sensitive
      {u"Pallistor.efi", u"\\"},                                    // no "\" at all: the root
      {u"", u"\\"},
      {u"\\" + std::u16string(300, u'd'), u"\\" + std::u16string(254, u'd') + u"\\"},  // cut to 255
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(diagtest::Narrow(row.ImagePath));
    diagtest::Options o;
    o.ImagePath = row.ImagePath;
    diagtest::Started s(o);
    s.Start();
    EXPECT_EQ(HomeDirectory(), row.Home);
  }
}

TEST(DebugLog, HomeDirectoryWithoutAFilePath) {
  diagtest::Started s;
  s.Image().Protocol()->FilePath = nullptr;
  s.Start();
  EXPECT_EQ(HomeDirectory(), u"\\");
  LogWrite(u"x\r\n");
  EXPECT_EQ(s.Files(), std::vector<std::u16string>{u"\\Debug.log"});
}

TEST(DebugLog, HomeDirectoryBufferLimits) {
  diagtest::Started s;
  s.Start();
  CHAR16 buffer[8];
  for (CHAR16 &c : buffer) c = u'#';
  EXPECT_TRUE(GetHomeDirectory(buffer, 8));  // three characters and the terminator
  EXPECT_EQ(std::u16string(buffer), u"\\EF");
  EXPECT_EQ(buffer[4], u'#');
  EXPECT_FALSE(GetHomeDirectory(buffer, 1));
  EXPECT_FALSE(GetHomeDirectory(nullptr, 512));
  EXPECT_EQ(buffer[0], u'\\');
}

}  // namespace
