// The simple file system on a host directory: modes, positions, info, delete, confinement.
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Fixture.h"
#include "platform/host/FileVolume.h"
#include "platform/host/TempDir.h"
#include "platform/host/Text.h"

namespace {

class FileVolumeTest : public FirmwareTest {
 protected:
  void SetUp() override {
    Dir.Write("EFI/Tools/ten.bin", "0123456789");
    Vol = std::make_unique<host::FileVolume>(Fw, Dir.Path());
    VOID *I = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Vol->DeviceHandle(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &I), EFI_SUCCESS);
    Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(I);
    ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  }
  void TearDown() override {
    if (Root != nullptr) {
      EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
    }
    EXPECT_EQ(Vol->OpenHandles(), 0u);
    FirmwareTest::TearDown();
  }
  EFI_FILE_PROTOCOL *Open(const char16_t *Name, UINT64 Mode, EFI_STATUS Want = EFI_SUCCESS, UINT64 Attr = 0) {
    EFI_FILE_PROTOCOL *F = nullptr;
    EXPECT_EQ(Root->Open(Root, &F, Name, Mode, Attr), Want) << host::Utf8(Name);
    return F;
  }

  host::TempDir Dir;
  std::unique_ptr<host::FileVolume> Vol;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
};

constexpr UINT64 R = EFI_FILE_MODE_READ, RW = R | EFI_FILE_MODE_WRITE, RWC = RW | EFI_FILE_MODE_CREATE;

TEST_F(FileVolumeTest, ReadPositionsAndInfo) {
  EFI_FILE_PROTOCOL *F = Open(u"\\EFI\\Tools\\ten.bin", R);
  ASSERT_NE(F, nullptr);
  char Buf[16] = {};
  UINTN N = 4;
  ASSERT_EQ(F->Read(F, &N, Buf), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buf, N), "0123");
  UINT64 Pos = 0;
  EXPECT_EQ(F->GetPosition(F, &Pos), EFI_SUCCESS);
  EXPECT_EQ(Pos, 4u);
  N = sizeof Buf;
  ASSERT_EQ(F->Read(F, &N, Buf), EFI_SUCCESS);
  EXPECT_EQ(N, 6u);
  N = sizeof Buf;
  EXPECT_EQ(F->Read(F, &N, Buf), EFI_SUCCESS);  // at the end: nothing
  EXPECT_EQ(N, 0u);
  EXPECT_EQ(F->SetPosition(F, 11), EFI_SUCCESS);
  EXPECT_EQ(F->Read(F, &N, Buf), EFI_DEVICE_ERROR);  // beyond the end
  EXPECT_EQ(F->SetPosition(F, EFI_FILE_POSITION_END), EFI_SUCCESS);
  EXPECT_EQ(F->GetPosition(F, &Pos), EFI_SUCCESS);
  EXPECT_EQ(Pos, 10u);
  N = 1;
  EXPECT_EQ(F->Write(F, &N, "x"), EFI_ACCESS_DENIED);  // opened read-only

  alignas(8) UINT8 Info[512];
  UINTN Size = SIZE_OF_EFI_FILE_INFO;
  EXPECT_EQ(F->GetInfo(F, &EFI_FILE_INFO_ID, &Size, Info), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + 16);  // "ten.bin" and its terminator
  ASSERT_EQ(F->GetInfo(F, &EFI_FILE_INFO_ID, &Size, Info), EFI_SUCCESS);
  const auto *FI = reinterpret_cast<const EFI_FILE_INFO *>(Info);
  EXPECT_EQ(FI->FileSize, 10u);
  EXPECT_EQ(FI->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(host::Utf8(FI->FileName), "ten.bin");
  EXPECT_EQ(F->Close(F), EFI_SUCCESS);
}

TEST_F(FileVolumeTest, OpenModesCreateAndAppend) {
  Open(u"\\EFI\\Tools\\new.log", RW, EFI_NOT_FOUND);  // no create
  Open(u"\\EFI\\Tools\\new.log", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER);
  Open(u"\\missing\\new.log", RWC, EFI_NOT_FOUND);  // parent missing
  EFI_FILE_PROTOCOL *F = Open(u"\\EFI\\Tools\\new.log", RWC);
  ASSERT_NE(F, nullptr);
  UINTN N = 3;
  ASSERT_EQ(F->Write(F, &N, "abc"), EFI_SUCCESS);
  EXPECT_EQ(F->Close(F), EFI_SUCCESS);
  // Reopened with create: the content stays; appending goes to the end.
  F = Open(u"EFI\\.\\Tools\\..\\Tools\\new.log", RWC);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->SetPosition(F, EFI_FILE_POSITION_END), EFI_SUCCESS);
  N = 2;
  ASSERT_EQ(F->Write(F, &N, "de"), EFI_SUCCESS);
  EXPECT_EQ(F->Close(F), EFI_SUCCESS);
  EXPECT_EQ(Dir.Read("EFI/Tools/new.log"), "abcde");
  // Case as on the host.
  Open(u"\\efi\\tools\\new.log", R, EFI_NOT_FOUND);
  // A directory is created with the directory attribute, and opens as one.
  F = Open(u"\\logs", RWC, EFI_SUCCESS, EFI_FILE_DIRECTORY);
  ASSERT_NE(F, nullptr);
  N = 1;
  EXPECT_EQ(F->Write(F, &N, "x"), EFI_UNSUPPORTED);
  EXPECT_EQ(F->Close(F), EFI_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(Dir.Path() / "logs"));
}

TEST_F(FileVolumeTest, DeleteClosesTheHandle) {
  EFI_FILE_PROTOCOL *F = Open(u"\\EFI\\Tools\\ten.bin", RW);
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "EFI/Tools/ten.bin"));
  EXPECT_EQ(F->Close(F), EFI_INVALID_PARAMETER);  // already closed by Delete
  EXPECT_EQ(TakeViolations().size(), 1u);
  F = Open(u"\\EFI", R);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);  // read-only handle (and not empty)
  EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "EFI"));
}

TEST_F(FileVolumeTest, DirectoriesListTheirEntries) {
  Dir.Write("EFI/Tools/b.txt", "b");
  EFI_FILE_PROTOCOL *D = Open(u"\\EFI\\Tools\\", R);
  ASSERT_NE(D, nullptr);
  std::vector<std::string> Names;
  for (int Pass = 0; Pass < 2; ++Pass) {
    alignas(8) UINT8 Buf[256];
    for (;;) {
      UINTN N = sizeof Buf;
      ASSERT_EQ(D->Read(D, &N, Buf), EFI_SUCCESS);
      if (N == 0) break;
      Names.push_back(host::Utf8(reinterpret_cast<EFI_FILE_INFO *>(Buf)->FileName));
    }
    EXPECT_EQ(D->SetPosition(D, 0), EFI_SUCCESS);
  }
  EXPECT_EQ(Names, (std::vector<std::string>{"b.txt", "ten.bin", "b.txt", "ten.bin"}));
  EXPECT_EQ(D->SetPosition(D, 5), EFI_UNSUPPORTED);
  EXPECT_EQ(D->Close(D), EFI_SUCCESS);
}

TEST_F(FileVolumeTest, PathsNeverLeaveTheRoot) {
  host::TempDir Outside;
  Outside.Write("secret.txt", "secret");
  ASSERT_EQ(symlink((Outside.Path() / "secret.txt").c_str(), (Dir.Path() / "link.txt").c_str()), 0);
  ASSERT_EQ(symlink(Outside.Path().c_str(), (Dir.Path() / "linkdir").c_str()), 0);
  ASSERT_EQ(symlink("EFI/Tools/ten.bin", (Dir.Path() / "inside.bin").c_str()), 0);
  const struct {
    const char16_t *Path;
    EFI_STATUS Want;
  } Cases[] = {
      {u"\\..\\secret.txt", EFI_ACCESS_DENIED},
      {u"\\EFI\\..\\..\\x", EFI_ACCESS_DENIED},
      {u"\\link.txt", EFI_ACCESS_DENIED},
      {u"\\linkdir\\secret.txt", EFI_ACCESS_DENIED},
      {u"\\linkdir\\new.txt", EFI_ACCESS_DENIED},  // not even created
      {u"\\EFI/../../secret.txt", EFI_INVALID_PARAMETER},
      {u"\\inside.bin", EFI_SUCCESS},  // a link that stays inside is fine
      {u"\\EFI\\..\\EFI\\Tools\\ten.bin", EFI_SUCCESS},
  };
  for (const auto &C : Cases) {
    EFI_FILE_PROTOCOL *F = Open(C.Path, RWC, C.Want);
    if (F != nullptr) F->Close(F);
  }
  EXPECT_FALSE(std::filesystem::exists(Outside.Path() / "new.txt"));
  EXPECT_EQ(Outside.Read("secret.txt"), "secret");
}

TEST_F(FileVolumeTest, InjectedFailuresAndReadOnlyVolumes) {
  Fw.Faults().Fail(host::Service::FileSetPosition, EFI_DEVICE_ERROR);
  EFI_FILE_PROTOCOL *F = Open(u"\\EFI\\Tools\\ten.bin", RW);
  EXPECT_EQ(F->SetPosition(F, EFI_FILE_POSITION_END), EFI_DEVICE_ERROR);
  EXPECT_EQ(F->SetPosition(F, EFI_FILE_POSITION_END), EFI_SUCCESS);
  F->Close(F);
  Vol->SetReadOnly(true);
  Open(u"\\EFI\\Tools\\ten.bin", RW, EFI_WRITE_PROTECTED);
  F = Open(u"\\EFI\\Tools\\ten.bin", R);
  F->Close(F);
}

}  // namespace
