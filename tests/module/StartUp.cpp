// Module start-up and unload on the recording firmware: the banner, every failing step,
// the installed record, unload (also failing), the pool helpers, name and version.
#include <cstring>

#include "diaglib/DiagTestTable.h"
#include "efiutil/Memory.h"
#include "module/DiagModule.h"
#include "module/ModuleShell.h"
#include "pci/PciSupportInternal.h"
#include "platform/host/pci/PciFabric.h"
#include "tests/diaglib/Fixture.h"

namespace {

using Lines = std::vector<std::u16string>;

const std::u16string kBuild(gPallistorBuildDateTime, gPallistorBuildDateTime + std::strlen(gPallistorBuildDateTime));
const std::u16string kSeparator = std::u16string(59, u'=') + u"\r\n";
const std::u16string kStarting = u"Starting Pallistor.qvr version 1.02 built " + kBuild + u"\r\n";
const std::u16string kComplete = u"Pallistor QVR Initialization Complete\r\n";
const std::u16string kFailedEnvironment = u"Failed Initializing Environment\r\n";

// A firmware with the manager, a volume, the loaded image and one PCI root bridge,
// ready for the entry point.
struct Machine {
  host::Firmware Fw;
  host::TempDir Dir{"module-"};
  host::FileVolume Volume{Fw, Dir.Path()};
  host::LoadedImage Image{Fw, Volume.DeviceHandle()};
  std::unique_ptr<host::Manager> Manager = std::make_unique<host::Manager>(Fw);
  host::PciFabric Fabric;
  size_t BlocksBefore = 0;

  explicit Machine(bool RootBridge = true) {
    if (RootBridge) Fabric.AddRootBridge();
    EXPECT_EQ(Fabric.Install(Fw), EFI_SUCCESS);
    BlocksBefore = Fw.Pool().LiveBlocks();
  }
  ~Machine() {
    Fabric.Remove();
    EXPECT_TRUE(Fw.Violations().Empty()) << Fw.Violations().Joined();
  }
  EFI_STATUS Load() { return PallistorEntryPoint(Image.Handle(), Fw.SystemTable()); }
  EFI_UEFI_DIAG_MODULE_PROTOCOL *Record() {
    return (EFI_UEFI_DIAG_MODULE_PROTOCOL *)Fw.Handles().Interface(Image.Handle(), EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID);
  }
  Lines ManagerLines() const { return Manager ? diagtest::ManagerOutput(*Manager) : Lines{}; }
  bool PoolAsBefore() { return Fw.Pool().LiveBlocks() == BlocksBefore; }
  bool Live(const void *Block) { return Fw.Pool().IsLive((uintptr_t)Block, 1); }
};

TEST(StartUp, BannerRecordAndUnload) {
  Machine m;
  ASSERT_EQ(m.Load(), EFI_SUCCESS);
  EXPECT_EQ(m.ManagerLines(), (Lines{kSeparator, kStarting, kComplete}));
  EXPECT_EQ(std::u16string(gDiagModuleDescriptor.Version), u"1.02 built " + kBuild);
  EXPECT_TRUE(m.Fw.ConOut().Events().empty());
  EXPECT_TRUE(m.Fw.StdErr().Events().empty());
  EXPECT_FALSE(std::filesystem::exists(m.Dir.Path() / "EFI"));  // with the manager, nothing reaches the log
  EXPECT_EQ(m.Image.Unload(), &PallistorUnload);
  EXPECT_EQ(gLoadedImage, m.Image.Protocol());
  EXPECT_EQ(gManager, m.Manager->Protocol());
  EXPECT_EQ(RootBridgeCount, 1u);

  EFI_UEFI_DIAG_MODULE_PROTOCOL *record = m.Record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record, gDiagModuleInstance);
  EXPECT_EQ(record->GetTestRunTime, &QvrGetTestRunTime);
  EXPECT_EQ(record->GetName, &QvrGetName);
  EXPECT_EQ(record->GetVersion, &QvrGetVersion);
  EXPECT_EQ(record->RunTest, &QvrRunTest);
  EXPECT_TRUE(m.Live(record));

  EXPECT_EQ(m.Image.Unload()(m.Image.Handle()), EFI_SUCCESS);
  EXPECT_EQ(m.Record(), nullptr);
  EXPECT_EQ(gDiagModuleInstance, nullptr);
  EXPECT_EQ(RootBridgeCount, 0u);
  EXPECT_TRUE(m.PoolAsBefore());
  EXPECT_EQ(m.ManagerLines().size(), 3u);
}

TEST(StartUp, EachFailingStep) {
  const std::u16string kInstallDenied = u"Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Access Denied)\r\n";
  const struct {
    const char *Name;
    bool RootBridge;
    std::function<void(Machine &)> Break;
    EFI_STATUS Status;
    Lines ConOut, StdErr, Manager;
  } rows[] = {
      {"loaded image", true,
       [](Machine &m) {
         m.Fw.Faults().Fail(host::Service::HandleProtocol, EFI_UNSUPPORTED, 0, 1, EFI_LOADED_IMAGE_PROTOCOL_GUID);
       },
       EFI_UNSUPPORTED, {u"Failed Loading EFI_LOADED_IMAGE_PROTOCOL\r\n"}, {kFailedEnvironment}, {}},
      {"no manager", true, [](Machine &m) { m.Manager.reset(); }, EFI_NOT_FOUND,
       {u"Failed Loading EFI_UEFI_QVR_MANAGER_PROTOCOL\r\n"}, {kFailedEnvironment}, {}},
      {"utility library", true,
       [](Machine &m) {
         // The second look at the loaded image is the debug log's.
         m.Fw.Faults().Fail(host::Service::HandleProtocol, EFI_DEVICE_ERROR, 1, 1, EFI_LOADED_IMAGE_PROTOCOL_GUID);
       },
       EFI_DEVICE_ERROR, {}, {u"Failed InitializeEfiUtilityLib()\r\n", kFailedEnvironment}, {}},
      {"PCI support library", false, [](Machine &) {}, EFI_NOT_FOUND, {},
       {u"Failed InitializeEfiPciSupportLib()\r\n", kFailedEnvironment}, {}},
      {"installation", true,
       [](Machine &m) {
         m.Fw.Faults().Fail(host::Service::InstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED);
       },
       EFI_ACCESS_DENIED, {}, {}, {kSeparator, kStarting, kInstallDenied, kInstallDenied}},
      {"no memory for the record", true,
       [](Machine &m) {
         // The record is the only allocation after the start line.
         m.Manager->SetListener([&m](const host::Manager::Event &E) {
           if (E.Text.rfind(u"Starting", 0) == 0) m.Fw.Pool().FailNthAllocation(1, true);
         });
       },
       EFI_OUT_OF_RESOURCES, {}, {},
       {kSeparator, kStarting,
        u"Failed Allocating Buffer For EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Out of Resources)\r\n",
        u"Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Out of Resources)\r\n"}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    Machine m(row.RootBridge);
    row.Break(m);
    EXPECT_EQ(m.Load(), row.Status);
    m.Fw.Pool().FailNthAllocation(0);
    EXPECT_EQ(diagtest::Events(m.Fw.ConOut()), row.ConOut);
    EXPECT_EQ(diagtest::Events(m.Fw.StdErr()), row.StdErr);
    EXPECT_EQ(m.ManagerLines(), row.Manager);
    EXPECT_EQ(m.Record(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(m.Dir.Path() / "EFI"));  // the log received nothing
    EXPECT_EQ(RootBridgeCount, 0u);  // the PCI support was released
    EXPECT_TRUE(m.PoolAsBefore());
  }
}

TEST(StartUp, WithoutStdErrTheEarlyLinesGoToConOut) {
  Machine m(false);
  m.Fw.SetStdErrPresent(false);
  EXPECT_EQ(m.Load(), EFI_NOT_FOUND);
  EXPECT_EQ(diagtest::Events(m.Fw.ConOut()), (Lines{u"Failed InitializeEfiPciSupportLib()\r\n", kFailedEnvironment}));
}

TEST(StartUp, FailingUninstallKeepsTheModuleResident) {
  Machine m;
  ASSERT_EQ(m.Load(), EFI_SUCCESS);
  EFI_UEFI_DIAG_MODULE_PROTOCOL *record = m.Record();
  m.Fw.Faults().Fail(host::Service::UninstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED);
  EXPECT_EQ(PallistorUnload(m.Image.Handle()), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.ManagerLines().back(),
            u"Failed Uninstalling EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (Access Denied)\r\n");
  EXPECT_EQ(m.Record(), record);
  EXPECT_TRUE(m.Live(record));
  EXPECT_EQ(RootBridgeCount, 1u);  // the PCI support stays in place

  // A later attempt starts over.
  EXPECT_EQ(PallistorUnload(m.Image.Handle()), EFI_SUCCESS);
  EXPECT_EQ(m.Record(), nullptr);
  EXPECT_EQ(RootBridgeCount, 0u);
  EXPECT_TRUE(m.PoolAsBefore());
}

TEST(ModuleShell, PoolHelpers) {
  Machine m;
  ASSERT_EQ(EfiInitializeDriverLib(m.Image.Handle(), m.Fw.SystemTable()), EFI_SUCCESS);
  auto *zeroed = (UINT8 *)AllocZeroedBuffer(16);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<UINT8>(zeroed, zeroed + 16), std::vector<UINT8>(16, 0));
  EXPECT_TRUE(m.Fw.Pool().IsLive((uintptr_t)zeroed, 16));
  auto *copy = (CHAR16 *)AllocCopiedBuffer(2, u"");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy[0], 0);
  EXPECT_TRUE(m.Fw.Pool().IsLive((uintptr_t)copy, 2));
  const UINT8 bytes[] = {1, 2, 3};
  auto *copied = (UINT8 *)AllocCopiedBuffer(3, bytes);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(std::vector<UINT8>(copied, copied + 3), std::vector<UINT8>(bytes, bytes + 3));
  m.Fw.BootServices()->FreePool(zeroed);
  m.Fw.BootServices()->FreePool(copy);
  m.Fw.BootServices()->FreePool(copied);
  m.Fw.Pool().FailNthAllocation(1, true);
  EXPECT_EQ(AllocZeroedBuffer(16), nullptr);
  EXPECT_EQ(AllocCopiedBuffer(3, bytes), nullptr);
  m.Fw.Pool().FailNthAllocation(0);
  EXPECT_TRUE(m.PoolAsBefore());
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
  EXPECT_EQ(m.Fw.Pool().Find((uintptr_t)note)->Size, sizeof(CHAR16));
  m.Fw.BootServices()->FreePool(note);
  m.Fw.BootServices()->FreePool(second);

  UINT32 untouched = 77;
  CHAR16 *noNote = (CHAR16 *)&untouched;
  EXPECT_EQ(record->GetVersion(nullptr, &minor, &noNote), EFI_INVALID_PARAMETER);
  EXPECT_EQ(record->GetVersion(&untouched, nullptr, &noNote), EFI_INVALID_PARAMETER);
  EXPECT_EQ(record->GetVersion(&untouched, &untouched, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(noNote, (CHAR16 *)&untouched);

  m.Fw.Pool().FailNthAllocation(1);
  note = (CHAR16 *)&untouched;
  EXPECT_EQ(record->GetVersion(&major, &minor, &note), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(note, nullptr);

  EXPECT_EQ(PallistorUnload(m.Image.Handle()), EFI_SUCCESS);
  EXPECT_TRUE(m.PoolAsBefore());
}

}  // namespace
