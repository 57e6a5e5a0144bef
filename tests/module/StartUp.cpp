// Module start-up and unload on the recording firmware: the banner, every failing step,
// the installed record, unload (also failing), the pool helpers, name and version.
#include "diaglib/DiagTestTable.h"
#include "module/DiagModule.h"
#include "module/ModuleShell.h"
#include "pci/PciSupportInternal.h"
#include "tests/diaglib/FakeFirmware.h"

namespace {

using Lines = std::vector<std::u16string>;

const std::u16string kBuild(gPallistorBuildDateTime, gPallistorBuildDateTime + std::strlen(gPallistorBuildDateTime));
const std::u16string kSeparator = std::u16string(59, u'=') + u"\r\n";
const std::u16string kStarting = u"Starting Pallistor.qvr version 1.02 built " + kBuild + u"\r\n";
const std::u16string kComplete = u"Pallistor QVR Initialization Complete\r\n";
const std::u16string kFailedEnvironment = u"Failed Initializing Environment\r\n";

// A firmware with the manager, ready for the entry point.
struct Machine {
  fake::Firmware Fw;
  fake::Manager Manager;
  Machine() { Fw.ManagerInterface = &Manager.Protocol; }
  EFI_STATUS Load() { return PallistorEntryPoint(Fw.ImageHandle, &Fw.System); }
  EFI_UEFI_DIAG_MODULE_PROTOCOL *Record() const {
    return (EFI_UEFI_DIAG_MODULE_PROTOCOL *)Fw.InstalledOn(Fw.ImageHandle, EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID);
  }
};

TEST(StartUp, BannerRecordAndUnload) {
  Machine m;
  ASSERT_EQ(m.Load(), EFI_SUCCESS);
  EXPECT_EQ(m.Manager.Output, (Lines{kSeparator, kStarting, kComplete}));
  EXPECT_EQ(std::u16string(gDiagModuleDescriptor.Version), u"1.02 built " + kBuild);
  EXPECT_TRUE(m.Fw.ConOut.Events.empty());
  EXPECT_TRUE(m.Fw.StdErr.Events.empty());
  EXPECT_TRUE(m.Fw.Files.empty());  // with the manager, nothing reaches the log
  EXPECT_EQ(m.Fw.Image.Unload, &PallistorUnload);
  EXPECT_EQ(gLoadedImage, &m.Fw.Image);
  EXPECT_EQ(gManager, &m.Manager.Protocol);
  EXPECT_EQ(RootBridgeCount, 1u);

  EFI_UEFI_DIAG_MODULE_PROTOCOL *record = m.Record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record, gDiagModuleInstance);
  EXPECT_EQ(record->GetTestRunTime, &QvrGetTestRunTime);
  EXPECT_EQ(record->GetName, &QvrGetName);
  EXPECT_EQ(record->GetVersion, &QvrGetVersion);
  EXPECT_EQ(record->RunTest, &QvrRunTest);
  EXPECT_EQ(m.Fw.Pool.count(record), 1u);

  EXPECT_EQ(m.Fw.Image.Unload(m.Fw.ImageHandle), EFI_SUCCESS);
  EXPECT_EQ(m.Record(), nullptr);
  EXPECT_EQ(gDiagModuleInstance, nullptr);
  EXPECT_EQ(RootBridgeCount, 0u);
  EXPECT_TRUE(m.Fw.Pool.empty());
  EXPECT_EQ(m.Manager.Output.size(), 3u);
}

TEST(StartUp, EachFailingStep) {
  const EFI_STATUS kPoolStatus = EFI_OUT_OF_RESOURCES;
  const struct {
    const char *Name;
    std::function<void(Machine &)> Break;
    EFI_STATUS Status;
    Lines ConOut, StdErr, Manager;
  } rows[] = {
      {"loaded image", [](Machine &m) { m.Fw.FailImageLookupFrom = 1; }, EFI_UNSUPPORTED,
       {u"Failed Loading EFI_LOADED_IMAGE_PROTOCOL\r\n"}, {kFailedEnvironment}, {}},
      {"no manager", [](Machine &m) { m.Fw.ManagerInterface = nullptr; }, EFI_NOT_FOUND,
       {u"Failed Loading EFI_UEFI_QVR_MANAGER_PROTOCOL\r\n"}, {kFailedEnvironment}, {}},
      {"utility library", [](Machine &m) { m.Fw.FailImageLookupFrom = 2; }, EFI_UNSUPPORTED, {},
       {u"Failed InitializeEfiUtilityLib()\r\n", kFailedEnvironment}, {}},
      {"PCI support library", [](Machine &m) { m.Fw.HasRootBridge = false; }, EFI_NOT_FOUND, {},
       {u"Failed InitializeEfiPciSupportLib()\r\n", kFailedEnvironment}, {}},
      {"installation", [](Machine &m) { m.Fw.InstallStatus = EFI_ACCESS_DENIED; }, EFI_ACCESS_DENIED, {}, {},
       {kSeparator, kStarting, u"Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Access Denied)\r\n",
        u"Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Access Denied)\r\n"}},
      {"no memory for the record",
       [](Machine &m) {
         // The record is the only allocation after the start line.
         m.Manager.OnOutput = [&m](const std::u16string &Line) {
           if (Line.rfind(u"Starting", 0) == 0) m.Fw.PoolExhausted = true;
         };
       },
       kPoolStatus, {}, {},
       {kSeparator, kStarting,
        u"Failed Allocating Buffer For EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Out of Resources)\r\n",
        u"Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Out of Resources)\r\n"}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    Machine m;
    row.Break(m);
    EXPECT_EQ(m.Load(), row.Status);
    EXPECT_EQ(m.Fw.ConOut.Events, row.ConOut);
    EXPECT_EQ(m.Fw.StdErr.Events, row.StdErr);
    EXPECT_EQ(m.Manager.Output, row.Manager);
    EXPECT_TRUE(m.Fw.Installed.empty());
    EXPECT_TRUE(m.Fw.Files.empty());
    EXPECT_EQ(RootBridgeCount, 0u);  // the PCI support was released
    EXPECT_TRUE(m.Fw.Pool.empty());
  }
}

TEST(StartUp, WithoutStdErrTheEarlyLinesGoToConOut) {
  Machine m;
  m.Fw.System.StdErr = nullptr;
  m.Fw.HasRootBridge = false;
  EXPECT_EQ(m.Load(), EFI_NOT_FOUND);
  EXPECT_EQ(m.Fw.ConOut.Events, (Lines{u"Failed InitializeEfiPciSupportLib()\r\n", kFailedEnvironment}));
}

TEST(StartUp, FailingUninstallKeepsTheModuleResident) {
  Machine m;
  ASSERT_EQ(m.Load(), EFI_SUCCESS);
  EFI_UEFI_DIAG_MODULE_PROTOCOL *record = m.Record();
  m.Fw.UninstallStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ(PallistorUnload(m.Fw.ImageHandle), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.Manager.Output.back(), u"Failed Uninstalling EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Access Denied)\r\n");
  EXPECT_EQ(m.Record(), record);
  EXPECT_EQ(m.Fw.Pool.count(record), 1u);
  EXPECT_EQ(RootBridgeCount, 1u);  // the PCI support stays in place

  m.Fw.UninstallStatus = EFI_SUCCESS;  // a later attempt starts over
  EXPECT_EQ(PallistorUnload(m.Fw.ImageHandle), EFI_SUCCESS);
  EXPECT_EQ(m.Record(), nullptr);
  EXPECT_EQ(RootBridgeCount, 0u);
  EXPECT_TRUE(m.Fw.Pool.empty());
}

TEST(ModuleShell, PoolHelpers) {
  Machine m;
  ASSERT_EQ(EfiInitializeDriverLib(m.Fw.ImageHandle, &m.Fw.System), EFI_SUCCESS);
  auto *zeroed = (UINT8 *)AllocZeroedBuffer(16);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<UINT8>(zeroed, zeroed + 16), std::vector<UINT8>(16, 0));
  EXPECT_EQ(m.Fw.Pool.at(zeroed), 16u);
  auto *copy = (CHAR16 *)AllocCopiedBuffer(2, u"");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy[0], 0);
  EXPECT_EQ(m.Fw.Pool.at(copy), 2u);
  const UINT8 bytes[] = {1, 2, 3};
  auto *copied = (UINT8 *)AllocCopiedBuffer(3, bytes);
  EXPECT_EQ(std::vector<UINT8>(copied, copied + 3), std::vector<UINT8>(bytes, bytes + 3));
  m.Fw.Boot.FreePool(zeroed);
  m.Fw.Boot.FreePool(copy);
  m.Fw.Boot.FreePool(copied);
  m.Fw.PoolExhausted = true;
  EXPECT_EQ(AllocZeroedBuffer(16), nullptr);
  EXPECT_EQ(AllocCopiedBuffer(3, bytes), nullptr);
}

TEST(ModuleInterface, NameAndVersion) {
  Machine m;
  ASSERT_EQ(m.Load(), EFI_SUCCESS);
  EFI_UEFI_DIAG_MODULE_PROTOCOL *record = m.Record();
  ASSERT_NE(record, nullptr);

  CHAR16 name[32];
  EXPECT_EQ(record->GetName(name, sizeof name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Pallistor");
  for (CHAR16 &c : name) c = u'#';
  EXPECT_EQ(record->GetName(name, 8), EFI_SUCCESS);  // as much as fits, terminated
  EXPECT_EQ(std::u16string(name), u"Pal");
  EXPECT_EQ(name[4], u'#');
  name[0] = u'#';
  EXPECT_EQ(record->GetName(name, 1), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(record->GetName(name, 0), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(name[0], u'#');
  EXPECT_EQ(record->GetName(nullptr, 64), EFI_INVALID_PARAMETER);

  UINT32 major = 0, minor = 0;
  CHAR16 *note = nullptr, *second = nullptr;
  EXPECT_EQ(record->GetVersion(&major, &minor, &note), EFI_SUCCESS);
  EXPECT_EQ(record->GetVersion(&major, &minor, &second), EFI_SUCCESS);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 2u);
  ASSERT_NE(note, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(note, second);  // a new text on every call, each the caller's
  EXPECT_EQ(note[0], 0);
  EXPECT_EQ(m.Fw.Pool.at(note), sizeof(CHAR16));
  m.Fw.Boot.FreePool(note);
  m.Fw.Boot.FreePool(second);

  UINT32 untouched = 77;
  CHAR16 *noNote = (CHAR16 *)&untouched;
  EXPECT_EQ(record->GetVersion(nullptr, &minor, &noNote), EFI_INVALID_PARAMETER);
  EXPECT_EQ(record->GetVersion(&untouched, nullptr, &noNote), EFI_INVALID_PARAMETER);
  EXPECT_EQ(record->GetVersion(&untouched, &untouched, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(noNote, (CHAR16 *)&untouched);

  m.Fw.PoolExhausted = true;
  note = (CHAR16 *)&untouched;
  EXPECT_EQ(record->GetVersion(&major, &minor, &note), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(note, nullptr);
  m.Fw.PoolExhausted = false;

  EXPECT_EQ(PallistorUnload(m.Fw.ImageHandle), EFI_SUCCESS);
  EXPECT_TRUE(m.Fw.Pool.empty());
}

}  // namespace
