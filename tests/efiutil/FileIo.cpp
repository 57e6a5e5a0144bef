// File access on the module volume: whole-file reads, UTF-16 text files with their
// byte-order mark, replacing and appending, path resolution, failures and handle hygiene.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FirmwareFixture.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiUtilityLib.h"
#include "efiutil/FileIo.h"
#include "platform/host/FileVolume.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// UTF-16LE bytes of an ASCII text.
std::vector<uint8_t> Utf16Bytes(const std::string &Text) {
  std::vector<uint8_t> out;
  for (char c : Text) out.push_back((uint8_t)c), out.push_back(0);
  return out;
}

class FileIoTest : public FirmwareFixture {
 protected:
  void SetUp() override {
    FirmwareFixture::SetUp();
    Dir_ = Temp_.Path();
    fs::create_directories(Dir_ / "EFI" / "Tools");
    Volume_ = std::make_unique<host::FileVolume>(Firmware().Fw(), Dir_);
    Image_ = std::make_unique<host::LoadedImage>(Firmware().Fw(), Volume_->DeviceHandle());
    ASSERT_EQ(InitializeEfiUtilityLib(Image_->Handle(), Firmware().Fw().SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(DiagGetModuleVolume(), Volume_->Protocol());
  }
  void TearDown() override {
    EXPECT_EQ(Volume_->OpenHandles(), 0u);
    EXPECT_EQ(Firmware().LivePoolBlocks(), 0u);
    Image_.reset();
    Volume_.reset();
    FirmwareFixture::TearDown();
  }

  void WriteHostFile(const fs::path &Relative, const std::vector<uint8_t> &Data) {
    std::ofstream out(Dir_ / Relative, std::ios::binary);
    out.write((const char *)Data.data(), (std::streamsize)Data.size());
  }
  std::vector<uint8_t> ReadHostFile(const fs::path &Relative) {
    std::ifstream in(Dir_ / Relative, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  host::TempDir Temp_{"pallistor-fileio-"};
  fs::path Dir_;
  std::unique_ptr<host::FileVolume> Volume_;
  std::unique_ptr<host::LoadedImage> Image_;
};

TEST_F(FileIoTest, ReadsTheWholeFile) {
  WriteHostFile("EFI/Tools/ten.bin", Bytes({0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 0}));
  VOID *contents = nullptr;
  UINTN size = 0;
  ASSERT_EQ(FileIoReadFile(u"\\EFI\\Tools\\ten.bin", &contents, &size), EFI_SUCCESS);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *)contents, (uint8_t *)contents + size),
            Bytes({0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 0}));  // raw bytes, the mark included
  EXPECT_EQ(Firmware().LivePoolBlocks(), 1u);              // the caller's block
  EXPECT_EQ(Volume_->OpenHandles(), 0u);
  gBS->FreePool(contents);

  // The path is opened from the root as it stands, not against the home directory.
  WriteHostFile("plain.txt", Bytes({'r'}));
  WriteHostFile("EFI/Tools/plain.txt", Bytes({'h'}));
  ASSERT_EQ(FileIoReadFile(u"plain.txt", &contents, &size), EFI_SUCCESS);
  EXPECT_EQ(((uint8_t *)contents)[0], 'r');
  gBS->FreePool(contents);

  // An empty file gives a block and the size 0.
  WriteHostFile("empty", {});
  contents = nullptr;
  ASSERT_EQ(FileIoReadFile(u"\\empty", &contents, &size), EFI_SUCCESS);
  EXPECT_NE(contents, nullptr);
  EXPECT_EQ(size, 0u);
  gBS->FreePool(contents);
}

TEST_F(FileIoTest, ReadFailures) {
  VOID *contents = (VOID *)0x1234;
  UINTN size = 77;
  EXPECT_EQ(FileIoReadFile(u"\\missing.xml", &contents, &size), EFI_NOT_FOUND);
  EXPECT_EQ(contents, (VOID *)0x1234);  // untouched
  EXPECT_EQ(FileIoReadFile(nullptr, &contents, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileIoReadFile(u"\\x", nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileIoReadFile(u"\\x", &contents, nullptr), EFI_INVALID_PARAMETER);

  WriteHostFile("data", Bytes({1, 2, 3}));
  Firmware().FailAllocationsFrom(1);
  EXPECT_EQ(FileIoReadFile(u"\\data", &contents, &size), EFI_OUT_OF_RESOURCES);
  Firmware().FailAllocationsFrom(0);
  EXPECT_EQ(contents, (VOID *)0x1234);

  // Each failing step gives its status, with every handle closed and no block left.
  struct {
    host::Service S;
    EFI_STATUS Status;
  } steps[] = {{host::Service::OpenVolume, EFI_DEVICE_ERROR},
               {host::Service::FileGetInfo, EFI_BUFFER_TOO_SMALL},
               {host::Service::FileRead, EFI_DEVICE_ERROR}};
  for (const auto &step : steps) {
    Firmware().Fw().Faults().Fail(step.S, step.Status);
    contents = nullptr;
    EXPECT_EQ(FileIoReadFile(u"\\data", &contents, &size), step.Status) << (int)step.S;
    EXPECT_EQ(contents, nullptr);
    EXPECT_EQ(Volume_->OpenHandles(), 0u) << (int)step.S;
    EXPECT_EQ(Firmware().LivePoolBlocks(), 0u) << (int)step.S;
    Firmware().Fw().Faults().Clear();
  }
}

TEST_F(FileIoTest, WritesUtf16TextWithItsMark) {
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  ASSERT_EQ(FileOpenForWrite(u"catalog.xml", TRUE, &root, &file), EFI_SUCCESS);  // relative: the home directory
  ASSERT_NE(root, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FileWriteText(file, u"<a>"), EFI_SUCCESS);
  EXPECT_EQ(FileWriteText(file, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FilePrint(file, u"%d%s", (UINT32)42, u"\r\n"), EFI_SUCCESS);
  EXPECT_EQ(FileClose(&root, &file), EFI_SUCCESS);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(file, nullptr);
  std::vector<uint8_t> expected = {0xFF, 0xFE};
  for (uint8_t b : Utf16Bytes("<a>42\r\n")) expected.push_back(b);
  EXPECT_EQ(ReadHostFile("EFI/Tools/catalog.xml"), expected);

  // Replace: the old content goes, only the mark is there until the first write.
  ASSERT_EQ(FileOpenForWrite(u"\\EFI\\Tools\\catalog.xml", TRUE, &root, &file), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile("EFI/Tools/catalog.xml"), Bytes({0xFF, 0xFE}));
  FileClose(&root, &file);

  // No replace: the content stays, no second mark, writes go to the end.
  WriteHostFile("EFI/Tools/log.txt", Utf16Bytes("old"));
  ASSERT_EQ(FileOpenForWrite(u"log.txt", FALSE, &root, &file), EFI_SUCCESS);
  EXPECT_EQ(FileWriteText(file, u"+new"), EFI_SUCCESS);
  FileClose(&root, &file);
  EXPECT_EQ(ReadHostFile("EFI/Tools/log.txt"), Utf16Bytes("old+new"));
  EXPECT_EQ(FileClose(&root, &file), EFI_SUCCESS);  // both NULL: nothing to do
}

TEST_F(FileIoTest, WritePathsResolve) {
  struct {
    const char16_t *Path;
    const char *HostFile;
  } rows[] = {
      {u"/logs/../cat.xml", "cat.xml"},
      {u"\\EFI\\.\\Tools\\\\x.xml", "EFI/Tools/x.xml"},
      {u"sub/../y.xml", "EFI/Tools/y.xml"},
      {u"..\\z.xml", "EFI/z.xml"},
  };
  for (const auto &row : rows) {
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    ASSERT_EQ(FileOpenForWrite(row.Path, TRUE, &root, &file), EFI_SUCCESS) << row.HostFile;
    FileClose(&root, &file);
    EXPECT_EQ(ReadHostFile(row.HostFile), Bytes({0xFF, 0xFE})) << row.HostFile;
  }
  EFI_FILE_PROTOCOL *root = (EFI_FILE_PROTOCOL *)1, *file = (EFI_FILE_PROTOCOL *)1;
  EXPECT_EQ(FileOpenForWrite(u"\\..\\.", TRUE, &root, &file), EFI_INVALID_PARAMETER);  // names no file
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(file, nullptr);
}

TEST_F(FileIoTest, FilePrintKeeps1023Characters) {
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  ASSERT_EQ(FileOpenForWrite(u"\\long.txt", TRUE, &root, &file), EFI_SUCCESS);
  std::u16string text(1500, u'w');
  EXPECT_EQ(FilePrint(file, u"%s", text.c_str()), EFI_SUCCESS);
  FileClose(&root, &file);
  EXPECT_EQ(ReadHostFile("long.txt").size(), 2u + 1023u * 2u);
}

TEST_F(FileIoTest, WriteFailuresCloseWhatWasOpened) {
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  Volume_->SetReadOnly(true);
  EXPECT_EQ(FileOpenForWrite(u"\\ro.txt", TRUE, &root, &file), EFI_WRITE_PROTECTED);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(file, nullptr);
  Volume_->SetReadOnly(false);

  Firmware().Fw().Faults().Fail(host::Service::FileWrite, EFI_VOLUME_FULL);
  EXPECT_EQ(FileOpenForWrite(u"\\full.txt", TRUE, &root, &file), EFI_VOLUME_FULL);  // the mark cannot be written
  EXPECT_EQ(file, nullptr);
  Firmware().Fw().Faults().Clear();

  ASSERT_EQ(FileOpenForWrite(u"\\ok.txt", TRUE, &root, &file), EFI_SUCCESS);
  Firmware().Fw().Faults().Fail(host::Service::FileSetPosition, EFI_DEVICE_ERROR);
  EXPECT_EQ(FileWriteText(file, u"x"), EFI_DEVICE_ERROR);
  Firmware().Fw().Faults().Clear();
  FileClose(&root, &file);
  EXPECT_EQ(ReadHostFile("ok.txt"), Bytes({0xFF, 0xFE}));
}

// When the old file cannot be deleted (Delete closes the handle and warns), the open
// fails and the old file keeps its bytes: a mark written over them would corrupt it.
TEST_F(FileIoTest, ReplaceThatCannotDeleteFails) {
  WriteHostFile("keep.txt", Utf16Bytes("precious"));
  Firmware().Fw().Faults().Fail(host::Service::FileDelete, EFI_WARN_DELETE_FAILURE);
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  EFI_STATUS status = FileOpenForWrite(u"\\keep.txt", TRUE, &root, &file);
  EXPECT_TRUE(EFI_ERROR(status));
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(file, nullptr);
  Firmware().Fw().Faults().Clear();
  EXPECT_EQ(ReadHostFile("keep.txt"), Utf16Bytes("precious"));
}

class FileIoWithoutVolume : public FirmwareFixture {
 protected:
  void SetUp() override {
    FirmwareFixture::SetUp();
    Image_ = std::make_unique<host::LoadedImage>(Firmware().Fw(), nullptr);
    ASSERT_EQ(InitializeEfiUtilityLib(Image_->Handle(), Firmware().Fw().SystemTable()), EFI_SUCCESS);
  }
  std::unique_ptr<host::LoadedImage> Image_;
};

TEST_F(FileIoWithoutVolume, EveryOperationReportsNoMedia) {
  VOID *contents = nullptr;
  UINTN size = 0;
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  EXPECT_EQ(FileIoReadFile(u"\\x", &contents, &size), EFI_NO_MEDIA);
  EXPECT_EQ(FileOpenForWrite(u"\\x", TRUE, &root, &file), EFI_NO_MEDIA);
  EXPECT_EQ(FileWriteText(file, u"x"), EFI_NO_MEDIA);
  EXPECT_EQ(FilePrint(file, u"x"), EFI_NO_MEDIA);
  EXPECT_EQ(FileClose(&root, &file), EFI_SUCCESS);
}

}  // namespace
