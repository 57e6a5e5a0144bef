// The keys that describe a device: what its configuration ROM says, whether it is powered,
// the defaults a description need not write, and the values that are refused.
#include <gtest/gtest.h>

#include "platform/host/Firmware.h"
#include "platform/host/machine/DescribedMachine.h"
#include "platform/host/node/RemoteNode.h"

namespace {

std::string WithDevices(const std::string &Devices) {
  return R"({"rootBridges": [{"functions": [{"device": 1, "ohci": {"devices": [)" + Devices + "]}}]}]}";
}

TEST(DeviceKeys, DescribeTheNodeAndItsRom) {
  host::Firmware Fw;
  std::string Error;
  auto M = host::DescribedMachine::FromJson(
      WithDevices(R"({"port": 0, "ports": 2, "guid": "0x0800460000000001", "vendorId": "0x080046",
                      "vendorName": "Acme", "modelId": 7, "modelName": "Disk", "nodeCapabilities": "0x0083C0",
                      "units": [{"specifierId": "0x00609E", "version": "0x010483"}], "irmCapable": true,
                      "maxRec": 10, "devices": [{"port": 1}]},
                     {"port": 1, "powered": false}, {"port": 2, "linkActive": false})"),
      Fw, &Error);
  ASSERT_NE(M, nullptr) << Error;
  host::Bus1394 &Bus = M->Bus().Cables();
  const host::Bus1394::NodeId Local = M->Bus().NodeOf(*M->Controllers()[0]);
  ASSERT_EQ(Bus.NodeCount(), 5u);
  // Nodes in the order described: the disk, the device behind it, the unpowered one, the last.
  const host::NodeIdentity &Disk = Bus.Device(1)->Identity();
  EXPECT_EQ(Disk.Guid, 0x0800460000000001ull);
  EXPECT_EQ(Disk.VendorId, 0x080046u);
  EXPECT_EQ(Disk.VendorName, "Acme");
  EXPECT_EQ(Disk.ModelId, 7u);
  EXPECT_EQ(Disk.ModelName, "Disk");
  ASSERT_EQ(Disk.Units.size(), 1u);
  EXPECT_EQ(Disk.Units[0].SpecifierId, 0x00609Eu);
  EXPECT_EQ(Disk.Units[0].Version, 0x010483u);
  EXPECT_TRUE(Disk.IrmCapable);
  EXPECT_TRUE(Bus.Phy(1).Contender()) << "a resource manager contends";
  EXPECT_EQ(Bus.Device(1)->ConfigRom()[2] >> 12 & 0xF, 10u);
  // The defaults: a node with names, no units, a GUID of its own.
  const host::NodeIdentity &Plain = Bus.Device(2)->Identity();
  EXPECT_EQ(Plain.VendorName, "Pallistor");
  EXPECT_TRUE(Plain.Units.empty());
  EXPECT_FALSE(Plain.IrmCapable);
  EXPECT_NE(Plain.Guid, Bus.Device(4)->Identity().Guid);
  // Unpowered: connected without bias, and not on the bus.
  EXPECT_FALSE(Bus.Powered(3));
  EXPECT_TRUE(Bus.Phy(Local).Connected(1));
  EXPECT_FALSE(Bus.Phy(Local).Bias(1));
  EXPECT_EQ(Bus.ComputeSelfIdPhase(Local).NodesInPhyIdOrder.size(), 4u);
  // A sleeping link: LCtrl clear.
  EXPECT_FALSE(Bus.Phy(4).LinkActiveControl());
  EXPECT_TRUE(Bus.Phy(2).LinkActiveControl());
}

TEST(DeviceKeys, ValuesThatCannotBeAreRefused) {
  const std::string At = "rootBridges[0].functions[0].ohci.devices[0]";
  const struct {
    const char *Device;
    std::string Line;
  } Cases[] = {
      {R"({"vendorId": "0x1000000"})", At + ".vendorId: \"0x1000000\" is out of range 0 to 0xFFFFFF"},
      {R"({"units": [{"specifierId": 1, "versions": 2}]})",
       At + ".units[0].versions: unknown key; the keys here are specifierId, version"},
      {R"({"modelName": 5})", At + ".modelName: 5 is not a text"},
      {R"({"vendorName": "tab\there"})", At + ".vendorName: \"tab\\there\" is not printable ASCII alone"},
      {R"({"maxRec": 0})", At + ".maxRec: 0 is out of range 1 to 13"},
      {R"({"powered": "no"})", At + ".powered: \"no\" is not true or false"},
      {R"({"ports": 17})", At + ".ports: 17 is out of range 1 to 16"},
      {R"({"units": [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
                     {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
                     {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
                     {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}]})",
       At + ": a configuration ROM holds at most 1024 bytes"},
      {R"({"corruptionNode": 1})",
       At + ".corruptionNode: unknown key; the keys here are port, ports, devices, powered, linkActive, guid, vendorId, "
            "vendorName, modelId, modelName, nodeCapabilities, units, irmCapable, maxRec"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Device);
    host::Firmware Fw;
    std::string Error;
    EXPECT_EQ(host::DescribedMachine::FromJson(WithDevices(C.Device), Fw, &Error), nullptr);
    EXPECT_EQ(Error, C.Line);
  }
  // The corruption keys belong to the controller's faults, with their ranges.
  for (const auto &[Faults, Line] :
       {std::pair<const char *, const char *>{R"({"corruptionNode": 63})",
                                              "rootBridges[0].functions[0].ohci.faults.corruptionNode: 63 is out of "
                                              "range 0 to 62"},
        {R"({"corruptionPacket": 3})",
         "rootBridges[0].functions[0].ohci.faults.corruptionPacket: 3 is out of range 0 to 2"}}) {
    host::Firmware Fw;
    std::string Error;
    const std::string Json =
        std::string(R"({"rootBridges": [{"functions": [{"device": 1, "ohci": {"faults": )") + Faults + "}}]}]}";
    EXPECT_EQ(host::DescribedMachine::FromJson(Json, Fw, &Error), nullptr);
    EXPECT_EQ(Error, Line);
  }
}

}  // namespace
