// The debug log file: time stamp, line cut, 8-bit text, appending, its path, its failures;
// and the home directory that start-up derives from the image's file path.
#include "tests/diaglib/FakeFirmware.h"

namespace {

constexpr EFI_GUID kLogPathGuid = {0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};
constexpr EFI_GUID kOtherGuid = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::u16string kDefaultLog = u"\\EFI\\Tools\\Debug.log";

std::u16string HomeDirectory() {
  CHAR16 buffer[512];
  EXPECT_TRUE(GetHomeDirectory(buffer, sizeof buffer));
  return buffer;
}

TEST(DebugLog, StampKeepsTwoDigitsOfEachField) {
  fake::Started s;
  s.Start();
  s.Fw.Time = {2013, 3, 7, 9, 5, 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(LogWrite(u"a\r\n"), EFI_SUCCESS);
  s.Fw.Time = {2005, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0};
  LogPrint(u"b %d\r\n", (UINT32)2);
  s.Fw.ClockWorks = false;
  LogWrite(u"c\r\n");
  EXPECT_EQ(s.Log(), "03/07/13 09:05:02  a\r\n"
                     "12/31/05 23:59:58  b 2\r\n"
                     "Clock not functional  c\r\n");
}

TEST(DebugLog, LinesAreCutEightBitAndAppended) {
  fake::Started s;
  s.Fw.Files[kDefaultLog] = "earlier load\r\n";  // the file of an earlier load stays
  s.Start();
  LogWrite(u"caf\u00e9 \u20ac\u0141\r\n");  // low bytes only: E9, AC, 41
  LogWrite(u"no line end");
  LogWrite(u"runs on\r\n");
  LogPrint(u"%s", std::u16string(400, u'z').c_str());
  const std::string stamp = "03/07/13 09:05:02  ";
  EXPECT_EQ(s.Log(), "earlier load\r\n" + stamp + "caf\xe9 \xac\x41\r\n" + stamp + "no line end" + stamp +
                         "runs on\r\n" + stamp + std::string(255 - stamp.size(), 'z'));
  // Every line opened the log from the root with read, write and create, and closed it again.
  ASSERT_EQ(s.Fw.Opens.size(), 4u);
  for (const auto &[name, mode] : s.Fw.Opens) {
    EXPECT_EQ(name, kDefaultLog);
    EXPECT_EQ(mode, 0x8000000000000003ull);
  }
  EXPECT_EQ(s.Fw.OpenFiles, 0);
}

TEST(DebugLog, EachFailingFileStepIsReturnedAndClosesWhatItOpened) {
  const struct {
    fake::FileStep Step;
    EFI_STATUS Status;
  } rows[] = {{fake::FileStep::OpenVolume, EFI_VOLUME_CORRUPTED},
              {fake::FileStep::Open, EFI_WRITE_PROTECTED},
              {fake::FileStep::SetPosition, EFI_DEVICE_ERROR},
              {fake::FileStep::Write, EFI_VOLUME_FULL}};
  for (const auto &row : rows) {
    fake::Started s;
    s.Start();
    s.Fw.FailingStep = row.Step;
    s.Fw.FailStatus = row.Status;
    EXPECT_EQ(LogWrite(u"lost\r\n"), row.Status);
    EXPECT_EQ(LogPrint(u"lost %d\r\n", (UINT32)2), row.Status);
    EXPECT_EQ(s.Fw.OpenFiles, 0);
    // The next line starts over.
    s.Fw.FailingStep = fake::FileStep::None;
    EXPECT_EQ(LogWrite(u"kept\r\n"), EFI_SUCCESS);
    EXPECT_EQ(s.Log(), "03/07/13 09:05:02  kept\r\n");
  }
}

TEST(DebugLog, NoFileSystemOnTheImageDeviceGivesNoMedia) {
  fake::Started s;
  s.Fw.HasVolume = false;
  s.Start();
  EXPECT_EQ(DiagGetModuleVolume(), nullptr);
  // Locating the file systems failed too: one line straight to ConOut, nothing else.
  EXPECT_EQ(s.Fw.ConOut.Events, std::vector<std::u16string>{u"Failed Locating Simple File System Protocol\r\n"});
  EXPECT_EQ(LogWrite(u"x\r\n"), EFI_NO_MEDIA);
  EXPECT_EQ(LogPrint(u"x\r\n"), EFI_NO_MEDIA);
  EXPECT_EQ(DiagLog(u"x\r\n"), EFI_SUCCESS);
  EXPECT_TRUE(s.Fw.Files.empty());
  EXPECT_TRUE(s.Fw.Opens.empty());
  EXPECT_EQ(HomeDirectory(), u"\\EFI\\Tools\\");
}

TEST(DebugLog, StartUpFreesWhatItReceivesAndSurvivesAFailedHandleSearch) {
  fake::Started s;
  s.Fw.LocateFileSystemsFails = true;
  s.Start();
  EXPECT_TRUE(s.Fw.Pool.empty());
  EXPECT_EQ(s.Fw.ConOut.Events, std::vector<std::u16string>{u"Failed Locating Simple File System Protocol\r\n"});
  EXPECT_EQ(DiagGetModuleVolume(), &s.Fw.Volume);
  EXPECT_EQ(LogWrite(u"x\r\n"), EFI_SUCCESS);

  fake::Started t;
  ASSERT_EQ(EfiInitializeDriverLib(t.Fw.ImageHandle, &t.Fw.System), EFI_SUCCESS);
  ASSERT_EQ(InitializeDebugLog(t.Fw.ImageHandle, &t.Fw.System), EFI_SUCCESS);
  EXPECT_TRUE(t.Fw.Pool.empty());
  EXPECT_TRUE(t.Fw.ConOut.Events.empty());
}

TEST(DebugLog, MissingLoadedImageFailsStartUp) {
  fake::Started s;
  int otherHandle = 0;
  ASSERT_EQ(EfiInitializeDriverLib(&otherHandle, &s.Fw.System), EFI_SUCCESS);
  EXPECT_EQ(InitializeDebugLog(&otherHandle, &s.Fw.System), EFI_UNSUPPORTED);
}

TEST(DebugLog, DebugLogPathVariable) {
  const struct {
    const char *Name;
    EFI_GUID Guid;
    std::u16string Value;
    bool Terminated;
    std::u16string LogFile;
  } rows[] = {
      {"used exactly as stored", kLogPathGuid, u"\\logs\\run.log", true, u"\\logs\\run.log"},
      {"relative, not completed", kLogPathGuid, u"run.log", true, u"run.log"},
      {"another vendor's variable is not it", kOtherGuid, u"\\logs\\run.log", true, kDefaultLog},
      {"unterminated value ends with its data", kLogPathGuid, u"\\raw.log", false, u"\\raw.log"},
      {"unterminated, filling the buffer: cut to 511", kLogPathGuid, u"\\" + std::u16string(511, u'a'), false,
       u"\\" + std::u16string(510, u'a')},
      {"longer than 1024 bytes: default", kLogPathGuid, u"\\" + std::u16string(600, u'b'), true, kDefaultLog},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    fake::Started s;
    s.Fw.SetVariable(u"DEBUGLOGPATH", row.Guid, row.Value, row.Terminated);
    s.Start();
    LogWrite(u"line\r\n");
    ASSERT_EQ(s.Fw.Files.size(), 1u);
    EXPECT_EQ(s.Fw.Files.begin()->first, row.LogFile);
    EXPECT_EQ(s.Log(row.LogFile), "03/07/13 09:05:02  line\r\n");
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
    SCOPED_TRACE(fake::Narrow(row.ImagePath));
    fake::Started s;
    s.Fw.SetImagePath(row.ImagePath);
    s.Start();
    EXPECT_EQ(HomeDirectory(), row.Home);
    LogWrite(u"x\r\n");
    EXPECT_EQ(s.Fw.Files.count(row.Home + u"Debug.log"), 1u);
  }
}

TEST(DebugLog, HomeDirectoryBufferLimits) {
  fake::Started s;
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
