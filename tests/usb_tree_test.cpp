// The USB controller tree against the simulated machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/disk.h"
#include "devices/hid.h"
#include "devices/usb.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/support/test_env.h"
#include "winsupport/os.h"

namespace {

// The single '@' is a placeholder that Load replaces with the path of the disk image. h3 and late
// share port h1:3, and late starts out absent, so a test can swap a hub for a device on one port.
// hc1 is declared by-name=no, which leaves its interface as the only way to find it.
const char* kMachine =
    "machine windows=C:\\WINDOWS\n"
    "controller hc0 number=2 ports=4\n"
    "controller hc1 number=0 ports=2 by-name=no\n"
    "hub h1 on=hc0:1 ports=4\n"
    "hub h2 on=h1:2 ports=2\n"
    "usb dev on=h2:1 vendor=1234 product=5678 manufacturer=Maker product-name=Widget speed=high\n"
    "usb kbd on=hc0:2 vendor=046D product=C31C class=hid speed=low manufacturer=Keys product-name=Board\n"
    "hid k1 on=kbd\n"
    "hub h3 on=h1:3 ports=2\n"
    "usb late on=h1:3 vendor=2222 product=3333 present=no class=other\n"
    "disk ud on=dev image=@\n";

// Each test calls Load itself before touching hcis_. Members are destroyed in reverse order, so
// tree_ goes before proxy_, and proxy_ before the machine_ it points to.
class UsbTest : public ::testing::Test {
protected:
    void Load(const std::string& extra = std::string()) {
        std::string dir = TestPath("KVEX_WORK");
        if (dir.empty()) dir = ".";
        image_ = JoinPath(dir, "usb_tree_disk.img");
        {
            std::ofstream f(image_, std::ios::binary | std::ios::trunc);
            // Seeking to the last byte and writing one zero gives a file of exactly 8 MiB
            // (8,388,608 bytes) without writing the rest.
            f.seekp(8 * 1024 * 1024 - 1);
            f.put(0);
        }
        std::string text = std::string(kMachine) + extra;
        // find stops at the first '@', so neither kMachine nor the text before its disk line may
        // hold another one.
        text.replace(text.find('@'), 1, image_);
        std::string error;
        ASSERT_TRUE(machine_.LoadText(text, dir, &error)) << error;
        // The proxy goes in before the list exists, and the former hardware is kept so that
        // TearDown can put it back.
        previous_ = hw::SetHardware(&proxy_);
        ResetOsState();
        hcis_ = new clWinUsbHciList;
        tree_.AddList(hcis_);
    }
    void TearDown() override {
        // The tree is emptied while the proxy is still installed, so a hardware call made on the
        // way still reaches the simulated machine.
        tree_.Clear();
        hw::SetHardware(previous_);
        ResetOsState();
        std::remove(image_.c_str());
    }
    // Counts n steps from the head: 0 gives the first controller, and an index past the end gives
    // null.
    clUsbHci* Hci(int n) {
        clKvexObject* o = hcis_->First;
        while (o && n--) o = o->Next;
        return static_cast<clUsbHci*>(o);
    }
    // A null hub gives null instead of a crash, which lets the tests nest On calls and check only
    // the final result.
    static clWinUsbPort* Port(clUsbHub* hub, uint32_t number) {
        for (clKvexObject* o = hub ? hub->First : nullptr; o; o = o->Next)
            if (static_cast<clWinUsbPort*>(o)->PortNumber == number) return static_cast<clWinUsbPort*>(o);
        return nullptr;
    }
    // Null covers four cases alike: no hub, no such port, nothing present on the port, or a
    // present object that is not a T. Asking for a hub and asking for a device therefore tell the
    // two apart.
    template <class T>
    static T* On(clUsbHub* hub, uint32_t number) {
        clWinUsbPort* p = Port(hub, number);
        return p ? dynamic_cast<T*>(p->PresentDevice()) : nullptr;
    }

    sim::Machine machine_;
    ProxyHardware proxy_{&machine_};
    hw::IHardware* previous_ = nullptr;
    clDeviceTree tree_;
    clWinUsbHciList* hcis_ = nullptr;
    std::string image_;
};

}  // namespace

TEST_F(UsbTest, ControllerFoundByNameAndInterfaceIsOneObject) {
    Load();
    hcis_->Enumerate();
    // hc0 can be reached by name and by interface, so a count of 2 shows that both finds ended in
    // one object.
    ASSERT_EQ(Count(hcis_), 2);
    clUsbHci* byName = Hci(0);
    // The machine text gives hc0 number=2, and the object reports 3. A controller known only by
    // its interface reports -1.
    EXPECT_EQ(byName->DeviceNumber, 3);
    ASSERT_NE(byName->Path, nullptr);
    EXPECT_NE(std::string(byName->Path).find("PCI#VEN_"), std::string::npos);
    EXPECT_NE(byName->DevNode, 0u);
    EXPECT_NE(byName->GetDriverKey(), nullptr);
    clUsbHci* onlyInterface = Hci(1);
    EXPECT_EQ(onlyInterface->DeviceNumber, -1);
    EXPECT_NE(onlyInterface->RootHub, nullptr);

    hcis_->ListChanged = false;
    // A second enumeration has to match the existing objects instead of appending new ones.
    hcis_->Enumerate();
    EXPECT_EQ(Count(hcis_), 2);
}

TEST_F(UsbTest, TreeHubsDevicesAndStrings) {
    Load();
    hcis_->Enumerate();
    clUsbHub* root = Hci(0)->RootHub;
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->IsRootHub);
    // The root hub has one child per port, used or not: hc0 has four ports, but only 1 and 2 are
    // occupied.
    EXPECT_EQ(Count(root), 4);
    clWinUsbHub* h1 = On<clWinUsbHub>(root, 1);
    ASSERT_NE(h1, nullptr);
    clWinUsbHub* h2 = On<clWinUsbHub>(h1, 2);
    ASSERT_NE(h2, nullptr);
    // The location joins the controller's DeviceNumber with the port numbers on the way down:
    // controller 3, root port 1, then port 2 of h1.
    EXPECT_EQ(h2->GetLocation(), "3-1-2");
    EXPECT_EQ(h2->GetController(), Hci(0));
    clUsbDevice* dev = On<clUsbDevice>(h2, 1);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->GetManufacturer(), "Maker");
    EXPECT_STREQ(dev->GetProduct(), "Widget");
    EXPECT_TRUE(dev->ProductEquals("Widget"));
    EXPECT_FALSE(dev->ProductEquals("widget"));
    EXPECT_EQ(dev->UsbVersion, 0x200);
    const uint8_t* descriptor = dev->GetDeviceDescriptor();
    ASSERT_NE(descriptor, nullptr);
    // Bytes 8 and 9 of a device descriptor hold the vendor id, low byte first: 0x34 | 0x12 << 8 is
    // 0x1234.
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, 0x1234);
    clUsbDevice* kbd = On<clUsbDevice>(root, 2);
    ASSERT_NE(kbd, nullptr);
    // Called for its effect only; UsbVersion is checked after the descriptor has been read. Low
    // speed gives 0x100 here, high speed 0x200.
    kbd->GetDeviceDescriptor();
    EXPECT_EQ(kbd->UsbVersion, 0x100);
    EXPECT_EQ(hcis_->FindByDevNode(dev->DevNode), dev);
    ASSERT_NE(dev->Path, nullptr);
    EXPECT_EQ(hcis_->FindByPath(dev->Path), dev);

    // Refreshing without a change keeps every object.
    hcis_->RefreshList();
    EXPECT_EQ(On<clUsbDevice>(h2, 1), dev);
    EXPECT_FALSE(dev->Removed);
}

TEST_F(UsbTest, HubWhoseParentIsNotYetKnownIsPlacedInALaterPass) {
    Load();
    // Hand the hub interfaces out in reverse order: children before their parents.
    proxy_.mapIndex = [](const hw::Guid& g, uint32_t i, uint32_t* mapped) {
        const uint32_t n = 5;  // two root hubs and three external hubs
        // Index 0 maps to 4 and index 4 to 0. From 5 on nothing is mapped, so the enumeration can
        // still run off its end.
        if (g != hw::kGuidUsbHubInterface || i >= n) return false;
        *mapped = n - 1 - i;
        return true;
    };
    int passes = 0;
    // Count hub-interface enumerations through a wrapper.
    class CountingProxy : public ProxyHardware {
    public:
        CountingProxy(hw::IHardware* t, int* n) : ProxyHardware(t), n_(n) {}
        hw::DevInfoSet GetClassDevs(const hw::Guid& g, std::uint32_t f) override {
            // Each pass over the hubs opens the hub interface class once, so this count is the
            // number of passes.
            if (g == hw::kGuidUsbHubInterface) ++*n_;
            return ProxyHardware::GetClassDevs(g, f);
        }
        int* n_;
    } counter(&proxy_, &passes);
    // The counter sits on top of proxy_, so the reversed order stays in effect beneath it.
    hw::SetHardware(&counter);
    hcis_->Enumerate();
    // The exact count fails both when a nested hub is given up too early and when the loop scans
    // more often than needed.
    EXPECT_EQ(passes, 3);
    clWinUsbHub* h1 = On<clWinUsbHub>(Hci(0)->RootHub, 1);
    ASSERT_NE(h1, nullptr);
    clWinUsbHub* h2 = On<clWinUsbHub>(h1, 2);
    ASSERT_NE(h2, nullptr);
    EXPECT_NE(h2->GetDriverKey(), nullptr);
    EXPECT_NE(On<clUsbDevice>(h2, 1), nullptr);
    // counter is a local object, so proxy_ must be back in place before it goes out of scope and
    // TearDown clears the tree.
    hw::SetHardware(&proxy_);
}

TEST_F(UsbTest, PortWhoseHubBecomesADeviceDropsTheOldObject) {
    Load();
    hcis_->Enumerate();
    clWinUsbHub* h1 = On<clWinUsbHub>(Hci(0)->RootHub, 1);
    ASSERT_NE(h1, nullptr);
    clWinUsbHub* h3 = On<clWinUsbHub>(h1, 3);
    ASSERT_NE(h3, nullptr);
    // h3 has to leave before late arrives, because both use port h1:3.
    ASSERT_TRUE(machine_.Unplug("h3"));
    ASSERT_TRUE(machine_.Plug("late"));
    // The port is read again (its hub reported a change): it now holds a device, not a hub.
    EXPECT_TRUE(Port(h1, 3)->ReadConnection());
    // Replacement takes two refreshes: the first marks the hub removed and leaves the port empty,
    // the second creates the device. h3 is read after both, so a removed object must stay
    // allocated.
    hcis_->RefreshList();
    EXPECT_TRUE(h3->Removed);
    EXPECT_EQ(On<clUsbDevice>(h1, 3), nullptr);  // the old object is dropped first
    hcis_->RefreshList();
    clUsbDevice* late = On<clUsbDevice>(h1, 3);
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(h3->Removed);
    EXPECT_EQ(late->GetDeviceDescriptor()[8], 0x22);
    // Only one present object on the port.
    int present = 0;
    // The port's list also holds removed objects, so only those without the Removed flag are
    // counted.
    for (clDevice* d = Port(h1, 3)->FirstDevice(); d; d = clDeviceList::NextDevice(d)) present += d->Removed ? 0 : 1;
    EXPECT_EQ(present, 1);
}

TEST_F(UsbTest, DisksAndHidsAttachToTheirUsbDevices) {
    Load();
    clNtDiskList* disks = new clNtDiskList;
    clWinHidList* hids = new clWinHidList;
    tree_.AddList(disks);
    tree_.AddList(hids);
    tree_.EnumerateAll();
    // Linking matches disks and HIDs with USB devices, so it has to follow the enumeration that
    // fills all three lists.
    tree_.CrossLink();
    clUsbHub* root = Hci(0)->RootHub;
    clUsbDevice* dev = On<clUsbDevice>(On<clWinUsbHub>(On<clWinUsbHub>(root, 1), 2), 1);
    clUsbDevice* kbd = On<clUsbDevice>(root, 2);
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(kbd, nullptr);
    clDisk* disk = disks->FirstDisk();
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->BusType, kBusUsb);
    EXPECT_EQ(disk->GetUsbDevice(), dev);
    clHid* hid = static_cast<clHid*>(hids->First);
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(hid->HidUsbDevice, kbd);
    EXPECT_EQ(hid->HidVendorId, 0x046D);
    EXPECT_EQ(hid->HidProductId, 0xC31C);

    // The USB device goes: its disk and HID follow through Detach.
    uint32_t h2Node = On<clWinUsbHub>(On<clWinUsbHub>(root, 1), 2)->DevNode;
    uint32_t kbdNode = kbd->DevNode;
    // Only the hub is unplugged and marked; dev hangs on h2:1, so the refresh has to carry the
    // removal down to it.
    ASSERT_TRUE(machine_.Unplug("h2"));
    ASSERT_TRUE(machine_.Unplug("kbd"));
    // What the removal messages do: the named objects are marked removed.
    tree_.MarkRemovedByDevNode(h2Node);
    tree_.MarkRemovedByDevNode(kbdNode);
    hcis_->RefreshList();
    EXPECT_TRUE(dev->Removed);
    EXPECT_TRUE(kbd->Removed);
    // Disk and HID learn of the loss only here, when linking finds their USB device removed.
    tree_.CrossLink();
    EXPECT_TRUE(disk->Removed);
    EXPECT_EQ(disk->GetUsbDevice(), nullptr);
    EXPECT_TRUE(hid->Removed);
}

TEST_F(UsbTest, StringDescriptorsWithBadLengths) {
    Load();
    hcis_->Enumerate();
    clUsbDevice* dev = On<clUsbDevice>(On<clWinUsbHub>(On<clWinUsbHub>(Hci(0)->RootHub, 1), 2), 1);
    ASSERT_NE(dev, nullptr);
    // An answer is a length byte, a type byte (3 for a string) and UTF-16 units, low byte first.
    // Length 6 is 2 header bytes plus two characters; length 5 leaves 3 bytes, which is no whole
    // number of units. A null expected value means that the answer must be rejected.
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        const char* expected;
    } cases[] = {
        {"length 2 is empty", {2, 3}, ""},
        {"two characters", {6, 3, 'O', 0, 'K', 0}, "OK"},
        {"longer than the answer", {40, 3, 'O', 0, 'K', 0}, nullptr},
        {"odd length", {5, 3, 'O', 0, 'K'}, nullptr},
        {"not a string", {6, 2, 'O', 0, 'K', 0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void* in, uint32_t, void* out, uint32_t outSize,
                                 uint32_t* returned, bool* result) {
            if (code != hw::kIoctlUsbGetDescriptorFromNodeConnection) return false;
            const uint8_t* req = static_cast<const uint8_t*>(in);
            // The request starts with a 4-byte port index and an 8-byte setup packet. Byte 7 is
            // the high byte of wValue, which carries the descriptor type.
            if (req[7] != 3) return false;  // string descriptors only
            uint8_t* o = static_cast<uint8_t*>(out);
            // The 12 request bytes come back ahead of the descriptor. memmove is used because
            // input and output may be the same buffer.
            std::memmove(o, req, 12);
            std::memcpy(o + 12, c.answer.data(), c.answer.size());
            *returned = uint32_t(12 + c.answer.size());
            (void)outSize;
            *result = true;
            return true;
        };
        // The device keeps strings it has read, so both are freed and cleared to make GetProduct
        // send a new request for each case.
        std::free(dev->Product);
        dev->Product = nullptr;
        std::free(dev->Manufacturer);
        dev->Manufacturer = nullptr;
        const char* product = dev->GetProduct();
        if (c.expected) {
            ASSERT_NE(product, nullptr);
            EXPECT_STREQ(product, c.expected);
        } else {
            EXPECT_EQ(product, nullptr);
        }
    }
}
