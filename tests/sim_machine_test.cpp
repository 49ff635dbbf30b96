// The simulated machine answers the system requests with the system's byte layouts.
#include "tests/sim_fixture.h"

#include "devices/dock_identity.h"

#include <cctype>

using simtest::SimFixture;

namespace {

// Collects 16-bit little-endian characters from b, beginning at byte at and covering at most bytes
// bytes, and keeps the low byte of each. It stops at the first zero character, at the end of the
// range or at the end of b, whichever comes first, so a terminator inside the counted length does
// no harm and an odd last byte is ignored.
std::string Narrow(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t bytes) {
    std::string r;
    for (std::size_t i = at; i + 1 < at + bytes && i + 1 < b.size(); i += 2) {
        std::uint16_t c = LoadLe16(&b[i]);
        if (!c) break;
        r += static_cast<char>(c);
    }
    return r;
}

// Outcome of one control request. The out buffer keeps the size that was asked for and is not cut
// down to returned, so tests can index it at fixed offsets but must look at returned to learn how
// much was answered.
struct Io {
    bool ok = false;
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    std::vector<std::uint8_t> out;
};

// Sends one control request and gathers the results that tests compare. Empty input and a zero
// outSize become null pointers, as a caller of the system request would pass them.
Io Ctl(sim::Machine& m, hw::Handle h, std::uint32_t code, std::vector<std::uint8_t> in, std::uint32_t outSize) {
    Io r;
    // The buffer starts as 0xCC rather than zero, so a field the machine should set to zero but
    // leaves alone does not pass a zero check by accident.
    r.out.assign(outSize, 0xCC);
    // Clearing the last error first means that the code read after a failure belongs to this
    // request and not to an earlier one.
    m.SetLastError(0);
    r.ok = m.IoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<std::uint32_t>(in.size()),
                       outSize ? r.out.data() : nullptr, outSize, &r.returned);
    r.error = r.ok ? 0 : m.LastError();
    return r;
}

// Builds the four-byte input that the port requests take: Le32(2) gives the bytes 02 00 00 00.
std::vector<std::uint8_t> Le32(std::uint32_t v) {
    std::vector<std::uint8_t> r(4);
    StoreLe32(r.data(), v);
    return r;
}

}  // namespace

// ---- device interfaces, device nodes and their properties ----

TEST_F(SimFixture, EnumeratesInterfacesOfEveryClassWithPresentNodes) {
    Load();
    // Each row pairs an interface class with the number of present nodes expected and the class
    // GUID in the lower-case form that must appear in every device path of that class.
    struct Case {
        hw::Guid g;
        std::uint32_t count;
        const char* fragment;
    } cases[] = {
        {hw::kGuidDiskInterface, 4, "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
        {hw::kGuidCdRomInterface, 1, "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"},
        {hw::kGuidVolumeInterface, 4, "#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}"},
        {hw::kGuidUsbHostControllerInterface, 1, "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}"},
        {hw::kGuidUsbHubInterface, 2, "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"},
        {hw::kGuidUsbDeviceInterface, 2, "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
        {hw::kGuidHidInterface, 1, "#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
    };
    for (auto& c : cases) {
        hw::DevInfoSet set = m_.GetClassDevs(c.g, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
        ASSERT_NE(set, hw::kInvalidDevInfo);
        std::uint32_t n = 0;
        std::string path;
        hw::DevInst node = 0, infoNode = 0;
        // The index n doubles as the counter: the loop runs until the enumeration refuses an
        // index, so afterwards n is both the number of interfaces found and the first index past
        // the end.
        while (m_.EnumDeviceInterface(set, c.g, n, &path, &node)) {
            ASSERT_TRUE(m_.EnumDeviceInfo(set, n, &infoNode));
            EXPECT_EQ(node, infoNode) << "device info and interface of one index share the node";
            EXPECT_EQ(path.substr(0, 4), "\\\\?\\");
            EXPECT_NE(path.find(c.fragment), std::string::npos) << path;
            ++n;
        }
        // This has to be checked before the next call on the machine, because a further failing
        // call may set the last error again. It tells a normal end of the list from a real
        // failure.
        EXPECT_EQ(m_.LastError(), hw::kErrorNoMoreItems);
        EXPECT_FALSE(m_.EnumDeviceInfo(set, n, &infoNode));
        EXPECT_EQ(n, c.count) << hw::kGuidDiskInterface.Data1;
        m_.DestroyDeviceInfoList(set);
    }
}

// Walks the device tree in both directions: up from a disk to the USB device and down from the USB
// device to its first child and that child's sibling. The disk at interface index 0 has to be the
// first child and the one at index 1 the second.
TEST_F(SimFixture, DockNodeCarriesBothDisksAsChildren) {
    Load();
    hw::DevInst src = 0, tgt = 0, usb = 0;
    InterfacePath(hw::kGuidDiskInterface, 0, &src);
    InterfacePath(hw::kGuidDiskInterface, 1, &tgt);
    InterfacePath(hw::kGuidUsbDeviceInterface, 0, &usb);
    hw::DevInst parent = 0, child = 0, sibling = 0, none = 0;
    ASSERT_EQ(m_.GetParent(&parent, src), hw::kCrSuccess);
    EXPECT_EQ(parent, usb);
    ASSERT_EQ(m_.GetChild(&child, usb), hw::kCrSuccess);
    EXPECT_EQ(child, src);
    ASSERT_EQ(m_.GetSibling(&sibling, child), hw::kCrSuccess);
    EXPECT_EQ(sibling, tgt);
    // A missing sibling or child is reported as a missing node, which is how a caller walking the
    // tree recognises the end of a branch.
    EXPECT_EQ(m_.GetSibling(&none, tgt), hw::kCrNoSuchDevNode);
    EXPECT_EQ(m_.GetChild(&none, src), hw::kCrNoSuchDevNode);
    // The dock hangs below the controller's root hub, which hangs below the controller.
    hw::DevInst hub = 0, hc = 0, hcIf = 0;
    ASSERT_EQ(m_.GetParent(&hub, usb), hw::kCrSuccess);
    ASSERT_EQ(m_.GetParent(&hc, hub), hw::kCrSuccess);
    InterfacePath(hw::kGuidUsbHostControllerInterface, 0, &hcIf);
    EXPECT_EQ(hc, hcIf);

    std::uint32_t size = 0;
    // The reported size leaves out the terminating zero. The buffer therefore gets one character
    // more, and the string is cut back to size before the comparison, since a std::string that
    // still held the zero would be unequal.
    ASSERT_EQ(m_.GetDeviceIdSize(&size, usb), hw::kCrSuccess);
    std::string id(size + 1, '\0');
    ASSERT_EQ(m_.GetDeviceId(usb, &id[0], size + 1), hw::kCrSuccess);
    id.resize(size);
    EXPECT_EQ(id, "USB\\VID_152D&PID_2352\\DOCK01");
}

TEST_F(SimFixture, RegistryPropertiesAnswerSizeThenValue) {
    Load();
    hw::DevInst src = 0, usb = 0;
    InterfacePath(hw::kGuidDiskInterface, 0, &src);
    InterfacePath(hw::kGuidUsbDeviceInterface, 0, &usb);
    std::uint32_t type = 0, len = 0;
    // With a null buffer and a length of zero this is a size query: the call answers that the
    // buffer is too small, yet fills in the type and the length needed.
    ASSERT_EQ(m_.GetDevNodeRegistryProperty(src, hw::kCmDrpFriendlyName, &type, nullptr, &len), hw::kCrBufferSmall);
    EXPECT_EQ(type, hw::kRegSz);
    // The length includes the terminating zero: the 21 characters of the name give 22.
    EXPECT_EQ(len, std::string("WDC WD5000 USB Device").size() + 1);
    EXPECT_EQ(Property(src, hw::kCmDrpFriendlyName), "WDC WD5000 USB Device");
    EXPECT_EQ(Property(src, hw::kCmDrpDeviceDesc), "Disk drive");
    // The first 39 characters are the class GUID in braces, 38 characters, and the backslash. The
    // instance part after it is left unchecked.
    EXPECT_EQ(Property(src, hw::kCmDrpDriver).substr(0, 39), "{4D36E967-E325-11CE-BFC1-08002BE10318}\\");
    EXPECT_EQ(Property(usb, hw::kCmDrpDriver).substr(0, 39), "{36FC9E60-C465-11CF-8056-444553540000}\\");
    // A USB device has no friendly name.
    len = 0;
    // The length was put back to zero because it still held 22 from the first query. A property
    // the node lacks gives a different code from a buffer that is too small, so callers can tell
    // the two apart.
    EXPECT_EQ(m_.GetDevNodeRegistryProperty(usb, hw::kCmDrpFriendlyName, &type, nullptr, &len), hw::kCrNoSuchValue);
    EXPECT_EQ(m_.GetDevNodeRegistryProperty(0, hw::kCmDrpDriver, &type, nullptr, &len), hw::kCrInvalidDevNode);
}

// ---- disk requests ----

TEST_F(SimFixture, DeviceNumberAndScsiAddressLayouts) {
    Load();
    for (int n = 0; n < 4; ++n) {
        hw::Handle h = OpenRw(DiskPath(n));
        ASSERT_NE(h, hw::kInvalidHandle);
        // The answer is three 32-bit values: device type, device number and partition number.
        // Partition 0 stands for the whole disk.
        Io r = Ctl(m_, h, hw::kIoctlStorageGetDeviceNumber, {}, 12);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.returned, 12u);
        EXPECT_EQ(LoadLe32(&r.out[0]), 7u);  // disk device type
        EXPECT_EQ(LoadLe32(&r.out[4]), static_cast<std::uint32_t>(n));
        EXPECT_EQ(LoadLe32(&r.out[8]), 0u);
        // Eight bytes would hold the first two values, but the request fails as a whole instead of
        // answering in part.
        Io small = Ctl(m_, h, hw::kIoctlStorageGetDeviceNumber, {}, 8);
        EXPECT_FALSE(small.ok);
        EXPECT_EQ(small.error, hw::kErrorInsufficientBuffer);
        // The address begins with its own length of 8 in four bytes, followed by one byte each for
        // port, path, target and logical unit, which puts the logical unit at byte 7.
        Io a = Ctl(m_, h, hw::kIoctlScsiGetAddress, {}, 8);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(LoadLe32(&a.out[0]), 8u);
        if (n == 1) {
            EXPECT_EQ(a.out[7], 1) << "bay B disk is logical unit 1";
        }
        m_.Close(h);
    }
}

TEST_F(SimFixture, StorageDescriptorGrowsFromFortyBytes) {
    Load();
    hw::Handle h = OpenRw(DiskPath(0));
    std::vector<std::uint8_t> query(12, 0);  // property 0, standard query
    // Forty bytes cover only the fixed part of the descriptor. The request still succeeds, cut to
    // the room given, and the size field at byte 4 tells how much a second request must ask for.
    Io first = Ctl(m_, h, hw::kIoctlStorageQueryProperty, query, 40);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.returned, 40u);
    std::uint32_t size = LoadLe32(&first.out[4]);
    ASSERT_GT(size, 40u);
    Io full = Ctl(m_, h, hw::kIoctlStorageQueryProperty, query, size);
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.returned, size);
    const auto& d = full.out;
    EXPECT_EQ(LoadLe32(&d[0]), 40u);   // version
    EXPECT_EQ(d[8], 0);             // direct-access device
    EXPECT_EQ(d[10], 1);            // removable media
    EXPECT_EQ(LoadLe32(&d[28]), 7u);   // bus type USB
    // Bytes 12, 16 and 20 hold offsets from the start of the descriptor to zero-terminated texts.
    // An offset of 0 means that there is no text, so the lambda fits only fields known to be
    // present; with 0 it would read the version field as characters.
    auto text = [&](std::size_t at) { return std::string(reinterpret_cast<const char*>(&d[LoadLe32(&d[at])])); };
    // The texts keep the blank padding of the INQUIRY fields, 8 characters for the vendor, 16 for
    // the product and 4 for the revision, so code that compares names has to trim them.
    EXPECT_EQ(text(12), "WDC     ");
    EXPECT_EQ(text(16), "WD5000          ");
    EXPECT_EQ(text(20), "01.0");
    m_.Close(h);

    h = OpenRw(DiskPath(2));
    // This time 512 bytes are offered at once, which is more than the descriptor needs, and the
    // request succeeds without a size query first.
    Io ata = Ctl(m_, h, hw::kIoctlStorageQueryProperty, query, 512);
    ASSERT_TRUE(ata.ok);
    EXPECT_EQ(LoadLe32(&ata.out[28]), 0xBu);  // SATA
    EXPECT_EQ(ata.out[10], 0);
    EXPECT_EQ(LoadLe32(&ata.out[12]), 0u) << "an ATA disk has no vendor text";
    m_.Close(h);
}

TEST_F(SimFixture, GeometryLengthAndWritableFollowSectorSize) {
    Load();
    // Media type 11 is removable and 12 is fixed. The rows also cover the two special disks:
    // number 2 with 4096-byte sectors and number 3, which is write-protected.
    struct Case {
        int disk;
        std::uint32_t sectorSize;
        std::uint64_t sectors;
        bool writable;
        std::uint32_t media;
    } cases[] = {{0, 512, 16384, true, 11}, {1, 512, 20480, true, 11}, {2, 4096, 2048, true, 12}, {3, 512, 4096, false, 12}};
    for (auto& c : cases) {
        hw::Handle h = OpenRw(DiskPath(c.disk));
        Io g = Ctl(m_, h, hw::kIoctlDiskGetDriveGeometry, {}, 24);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.returned, 24u);
        // Cylinders are rounded down over 255 heads and 63 sectors, 16065 sectors each: 16384
        // sectors give 1 and 2048 sectors give 0. Cylinders multiplied back therefore do not give
        // the disk's size, which is why the length request exists beside this one.
        EXPECT_EQ(LoadLe64(&g.out[0]), c.sectors / (255 * 63));
        EXPECT_EQ(LoadLe32(&g.out[8]), c.media);
        EXPECT_EQ(LoadLe32(&g.out[12]), 255u);
        EXPECT_EQ(LoadLe32(&g.out[16]), 63u);
        EXPECT_EQ(LoadLe32(&g.out[20]), c.sectorSize);
        Io l = Ctl(m_, h, hw::kIoctlDiskGetLengthInfo, {}, 8);
        ASSERT_TRUE(l.ok);
        // The length is in bytes and depends on the disk's own sector size: 2048 sectors of 4096
        // bytes and 16384 sectors of 512 bytes both make 8388608.
        EXPECT_EQ(LoadLe64(&l.out[0]), c.sectors * c.sectorSize);
        // This request returns no data. Success or failure is itself the answer, and the error
        // code says that the reason is write protection.
        Io w = Ctl(m_, h, hw::kIoctlDiskIsWritable, {}, 0);
        EXPECT_EQ(w.ok, c.writable);
        if (!c.writable) {
            EXPECT_EQ(w.error, hw::kErrorWriteProtect);
        }
        m_.Close(h);
    }
}

TEST_F(SimFixture, DriveLayoutListsPartitionsAndAsksForRoom) {
    Load();
    hw::Handle h = OpenRw(DiskPath(0));
    // The answer is a header of 8 bytes and one 32-byte entry for each of the four table slots.
    // Room for two entries is refused even though the disk has just two partitions, because empty
    // slots are reported as well; the full answer takes 136 bytes.
    Io small = Ctl(m_, h, hw::kIoctlDiskGetDriveLayout, {}, 8 + 32 * 2);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.error, hw::kErrorInsufficientBuffer);
    Io r = Ctl(m_, h, hw::kIoctlDiskGetDriveLayout, {}, 8 + 32 * 4);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(LoadLe32(&r.out[0]), 4u);
    EXPECT_EQ(LoadLe32(&r.out[4]), 0x5EED1234u);
    const std::uint8_t* e0 = &r.out[8];
    // Start and length are in bytes, so sector 2048 appears as 1048576, while the field at 16
    // repeats the start as a count of sectors.
    EXPECT_EQ(LoadLe64(e0 + 0), 2048u * 512);
    EXPECT_EQ(LoadLe64(e0 + 8), 8192u * 512);
    EXPECT_EQ(LoadLe32(e0 + 16), 2048u);
    EXPECT_EQ(LoadLe32(e0 + 20), 1u);
    // Bytes 24 to 26 are the partition type, the boot flag and the flag for a recognised
    // partition.
    EXPECT_EQ(e0[24], 0x06);
    EXPECT_EQ(e0[25], 1);
    EXPECT_EQ(e0[26], 1);
    // The second entry begins at 8 + 32 = 40.
    const std::uint8_t* e1 = &r.out[40];
    EXPECT_EQ(LoadLe64(e1 + 0), 10240u * 512);
    EXPECT_EQ(LoadLe32(e1 + 20), 2u);
    EXPECT_EQ(r.out[8 + 64 + 24], 0) << "third entry empty";
    m_.Close(h);
}

// Sets a layout, then checks it three ways: in the raw bytes of the image file, in the machine's
// record of writes and through the matching get request. A layout that does not fit must leave the
// disk untouched.
TEST_F(SimFixture, SetDriveLayoutWritesOnlyTheTableSector) {
    Load();
    hw::Handle h = OpenRw(DiskPath(1));
    std::vector<std::uint8_t> layout(8 + 32 * 4, 0);
    StoreLe32(&layout[0], 4);
    StoreLe32(&layout[4], 0xCAFEF00D);
    // Fills table slot i of the layout in place. Start and count are given in sectors and stored
    // as byte values, least significant byte first, so start 2048 is stored as 1048576.
    auto entry = [&](int i, std::uint64_t start, std::uint64_t count, std::uint8_t type, bool boot) {
        std::uint8_t* e = &layout[8 + 32 * i];
        for (int k = 0; k < 8; ++k) e[k] = static_cast<std::uint8_t>((start * 512) >> (8 * k));
        for (int k = 0; k < 8; ++k) e[8 + k] = static_cast<std::uint8_t>((count * 512) >> (8 * k));
        e[24] = type;
        e[25] = boot ? 1 : 0;
        // Byte 27 marks the entry as one to be rewritten.
        e[27] = 1;
    };
    entry(0, 2048, 8192, 0x0C, true);
    // This partition ends at sector 10240 + 10240 = 20480, exactly the size of the disk, so the
    // largest layout that fits is the one accepted here.
    entry(1, 10240, 10240, 0x07, false);
    ASSERT_TRUE(Ctl(m_, h, hw::kIoctlDiskSetDriveLayout, layout, 0).ok);
    // The sector is read from the image file and not through the machine, so the test sees what
    // was really stored.
    auto mbr = simtest::ReadFileBytes(tgt_, 0, 512);
    EXPECT_EQ(LoadLe32(&mbr[440]), 0xCAFEF00Du);
    // The four table slots of 16 bytes begin at byte 446, the second at 462. In each, byte 0 is
    // the active flag, byte 4 the type, byte 8 the first sector and byte 12 the sector count, now
    // in sectors and not in bytes.
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[446 + 4], 0x0C);
    EXPECT_EQ(LoadLe32(&mbr[446 + 8]), 2048u);
    EXPECT_EQ(LoadLe32(&mbr[446 + 12]), 8192u);
    EXPECT_EQ(mbr[462 + 4], 0x07);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // The range is a first sector and a count: nothing but sector 0 may have been written. The
    // source recorded for the write also shows that it came from the layout request.
    EXPECT_TRUE(m_.WritesWithin("tgt", {{0, 1}}));
    ASSERT_EQ(m_.WritesTo("tgt").size(), 1u);
    EXPECT_EQ(m_.WritesTo("tgt")[0].source, sim::SimWrite::Layout);
    // Read back through the get request.
    Io r = Ctl(m_, h, hw::kIoctlDiskGetDriveLayout, {}, 8 + 32 * 4);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(LoadLe64(&r.out[40]), 10240u * 512);
    // A layout past the end of the disk is refused and writes nothing.
    m_.ClearAudit();
    // The record of writes was cleared just before, because the accepted layout would otherwise
    // count against the check that nothing is written. This entry would end at sector 30720 on a
    // disk of 20480.
    entry(1, 10240, 20480, 0x07, false);
    Io bad = Ctl(m_, h, hw::kIoctlDiskSetDriveLayout, layout, 0);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, hw::kErrorInvalidParameter);
    EXPECT_TRUE(m_.NeverWritten("tgt"));
    m_.Close(h);
}

TEST_F(SimFixture, AtaIdentifyThroughSmartAndMiniport) {
    Load();
    // SMART receive on the SATA disk: 16-byte status header, then 512 bytes.
    hw::Handle h = OpenRw(DiskPath(2));
    // The input is 32 bytes of parameters and one byte of data area. The buffer size comes first
    // and the drive registers begin at byte 4, which is why the indexes below are written as 4
    // plus the register number.
    std::vector<std::uint8_t> in(33, 0);
    StoreLe32(&in[0], 512);
    in[4 + 1] = 1;     // sector count
    in[4 + 2] = 1;     // sector number
    in[4 + 5] = 0xA0;  // drive/head
    in[4 + 6] = 0xEC;  // IDENTIFY DEVICE
    in[12] = 2;        // drive number
    Io r = Ctl(m_, h, hw::kSmartRcvDriveData, in, 16 + 512);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.returned, 528u);
    const std::uint8_t* id = &r.out[16];
    std::string model;
    // Words 27 to 46 hold the model name, two characters to a word with the first in the high
    // byte. Each pair is therefore swapped while it is read; without the swap the name would begin
    // with VKXE.
    for (int w = 27; w < 47; ++w) {
        model += static_cast<char>(id[2 * w + 1]);
        model += static_cast<char>(id[2 * w]);
    }
    EXPECT_EQ(model.substr(0, 11), "KVEX SSD 64");
    // Byte 510 is the signature that announces a checksum, and byte 511 is chosen so that all 512
    // bytes add up to zero modulo 256.
    std::uint8_t sum = 0;
    for (int i = 0; i < 512; ++i) sum = static_cast<std::uint8_t>(sum + id[i]);
    EXPECT_EQ(id[510], 0xA5);
    EXPECT_EQ(sum, 0);
    // Bit 12 of word 106 says that logical sectors are longer than 256 words. Only then do words
    // 117 and 118 hold the length, counted in words: 2048 for sectors of 4096 bytes.
    EXPECT_TRUE(LoadLe16(&id[106 * 2]) & (1 << 12));
    EXPECT_EQ(LoadLe32(&id[117 * 2]) * 2, 4096u) << "logical sector size in words";
    // Words 100 to 103 hold the number of sectors as a 64-bit value, counted in the disk's own
    // 4096-byte sectors.
    EXPECT_EQ(LoadLe64(&id[100 * 2]), 2048u);
    m_.Close(h);

    // The USB disk does not answer SMART.
    h = OpenRw(DiskPath(0));
    // The same input that the SATA disk answered is used again, so the refusal comes from the disk
    // and not from the request.
    EXPECT_FALSE(Ctl(m_, h, hw::kSmartRcvDriveData, in, 528).ok);
    m_.Close(h);

    // Miniport on the SCSI disk: 28-byte control header, registers, data after a 16-byte header.
    h = OpenRw(DiskPath(3));
    // The control header is followed by the same 33-byte parameter block as above, which puts the
    // command register at 28 + 4 + 6 = 38.
    std::vector<std::uint8_t> mp(28 + 33, 0);
    StoreLe32(&mp[0], 28);
    std::memcpy(&mp[4], "SCSIDISK", 8);
    StoreLe32(&mp[12], 1000);
    StoreLe32(&mp[16], 0x1B0501);
    // This length counts what follows the control header, not the header itself.
    StoreLe32(&mp[24], 33 + 512);
    mp[28 + 4 + 6] = 0xEC;
    Io m = Ctl(m_, h, hw::kIoctlScsiMiniport, mp, 28 + 16 + 512);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m.out[4]), 8), "SCSIDISK");
    // The identify data begins at 28 + 16 = 44, so the checksum signature of its byte 510 lies at
    // 554 of the output.
    EXPECT_EQ(m.out[44 + 510], 0xA5);
    m_.Close(h);
}

// ---- SCSI pass-through ----

TEST_F(SimFixture, PassThroughStandardCommands) {
    Load();
    hw::Handle h = OpenRw(DiskPath(0));
    // INQUIRY with room for 40 bytes. The standard part ends at byte 35; the four bytes after it
    // are where this dock's bridge puts its tag.
    auto inq = Scsi(h, {0x12, 0, 0, 0, 40, 0}, true, 40);
    ASSERT_TRUE(inq.ok);
    EXPECT_EQ(inq.status, 0);
    ASSERT_EQ(inq.transferred, 40u);
    // The count returned by the request covers the 80 bytes in front of the data area as well as
    // the data, while transferred counts the data alone.
    EXPECT_EQ(inq.returned, 80u + 40u);
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "WDC     ");
    EXPECT_EQ(std::string(inq.data.begin() + 36, inq.data.begin() + 40), "j352");

    auto cap = Scsi(h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8);
    ASSERT_EQ(cap.status, 0);
    ASSERT_EQ(cap.data.size(), 8u);
    // READ CAPACITY gives the number of the last block and not the number of blocks, so 16384
    // sectors are reported as 16383.
    EXPECT_EQ((cap.data[0] << 24) | (cap.data[1] << 16) | (cap.data[2] << 8) | cap.data[3], 16383);
    EXPECT_EQ((cap.data[6] << 8) | cap.data[7], 512);

    auto tur = Scsi(h, {0, 0, 0, 0, 0, 0}, true, 0);
    EXPECT_TRUE(tur.ok);
    EXPECT_EQ(tur.status, 0);

    auto bad = Scsi(h, {0xC7, 0, 0, 0, 0, 0}, true, 0);
    EXPECT_TRUE(bad.ok) << "the request goes through; the command fails";
    EXPECT_EQ(bad.status, 2);
    // Two results must be kept apart: ok tells whether the request reached the device, status
    // whether the command worked. Status 2 is check condition, and the sense bytes then give the
    // reason.
    ASSERT_GE(bad.sense.size(), 14u);
    EXPECT_EQ(bad.sense[2], 5);  // illegal request

    auto ms = Scsi(h, {0x1A, 0, 0x08, 0, 0xFF, 0}, true, 255);
    ASSERT_EQ(ms.status, 0);
    // The first byte is the length of the mode data without that byte itself, hence the added one.
    // The data is already cut to what was transferred, not the 255 bytes asked for.
    EXPECT_EQ(ms.data[0] + 1u, ms.data.size());
    // The page follows directly after the 4-byte header, so no block descriptor is sent. The mask
    // removes the two flag bits above the page code.
    EXPECT_EQ(ms.data[4] & 0x3F, 0x08);

    // A plain handle of this 32-bit machine takes only the 32-bit layout.
    auto wide = Scsi(h, {0x12, 0, 0, 0, 40, 0}, true, 40, {}, true);
    EXPECT_FALSE(wide.ok);
    m_.Close(h);

    // An ATA disk has no bridge tag.
    h = OpenRw(DiskPath(2));
    // The internal disk answers the full 40 bytes too, but with zeros where the dock has its tag.
    // Code that looks for the bridge must compare the tag and cannot go by the length.
    auto ata = Scsi(h, {0x12, 0, 0, 0, 40, 0}, true, 40);
    ASSERT_EQ(ata.status, 0);
    EXPECT_EQ(std::string(ata.data.begin() + 36, ata.data.begin() + 40), std::string(4, '\0'));
    m_.Close(h);
}

TEST_F(SimFixture, OpticalDriveAnswersModeSenseConfigurationAndMedia) {
    Load();
    std::string path = InterfacePath(hw::kGuidCdRomInterface, 0);
    hw::Handle h = OpenRw(path);
    ASSERT_NE(h, hw::kInvalidHandle);
    Io num = Ctl(m_, h, hw::kIoctlStorageGetDeviceNumber, {}, 12);
    ASSERT_TRUE(num.ok);
    EXPECT_EQ(LoadLe32(&num.out[0]), 2u);  // CD-ROM
    // The ten-byte form of MODE SENSE has an 8-byte header and a two-byte length that leaves out
    // its own two bytes. The page therefore starts at byte 8, and 2 is added in the length check.
    auto ms = Scsi(h, {0x5A, 0, 0x2A, 0, 0, 0, 0, 0x03, 0xFF, 0}, true, 1023);
    ASSERT_EQ(ms.status, 0);
    EXPECT_EQ((ms.data[0] << 8 | ms.data[1]) + 2u, ms.data.size());
    EXPECT_EQ(ms.data[8] & 0x3F, 0x2A);
    auto cfg = Scsi(h, {0x46, 0x02, 0, 0, 0, 0, 0, 0x04, 0x00, 0}, true, 1024);
    ASSERT_EQ(cfg.status, 0);
    // The configuration header begins with a big-endian length that does not count its own four
    // bytes. The bytes are turned round for LoadLe32 and 4 is added to get the whole answer.
    EXPECT_EQ(LoadLe32(std::vector<std::uint8_t>{cfg.data[3], cfg.data[2], cfg.data[1], cfg.data[0]}.data()) + 4, cfg.data.size());
    EXPECT_EQ(cfg.data[6] << 8 | cfg.data[7], 0x0010);
    EXPECT_EQ(cfg.data[8] << 8 | cfg.data[9], 0) << "first feature: the profile list";
    // Each profile takes four bytes, so a length of 8 means two of them.
    EXPECT_EQ(cfg.data[11], 8) << "two profiles";
    EXPECT_EQ(cfg.data[12] << 8 | cfg.data[13], 0x0010);
    auto cap = Scsi(h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8);
    // The last block is 63, so the disc has 64 blocks of 2048 bytes; a number this small fits in
    // the lowest byte.
    EXPECT_EQ(cap.data[3], 63);
    EXPECT_EQ(cap.data[6] << 8 | cap.data[7], 2048);
    Io geo = Ctl(m_, h, hw::kIoctlCdromGetDriveGeometry, {}, 24);
    ASSERT_TRUE(geo.ok);
    EXPECT_EQ(LoadLe32(&geo.out[20]), 2048u);

    // The drive handle stays open across the eject and the insert. While the disc is out, the
    // drive is still there but commands and volume queries that need a medium fail, and after the
    // insert the same handle works again.
    ASSERT_TRUE(m_.EjectMedia("dvd"));
    EXPECT_EQ(Scsi(h, {0, 0, 0, 0, 0, 0}, true, 0).status, 2);
    EXPECT_FALSE(Ctl(m_, h, hw::kIoctlCdromGetDriveGeometry, {}, 24).ok);
    hw::DiskFreeSpace space;
    EXPECT_FALSE(m_.FreeSpace("G:\\", &space));
    EXPECT_EQ(m_.LastError(), hw::kErrorNotReady);
    ASSERT_TRUE(m_.InsertMedia("dvd"));
    EXPECT_EQ(Scsi(h, {0, 0, 0, 0, 0, 0}, true, 0).status, 0);
    m_.Close(h);
}

// ---- the clone dock's bridge chip ----

TEST_F(SimFixture, BridgeAnswersVendorInformationBaysAndChipMemory) {
    Load();
    hw::Handle a = OpenRw(DiskPath(0)), b = OpenRw(DiskPath(1));
    auto info = Scsi(a, Cdb12({0xE0, 0xF4, 0xE7}), true, 12);
    ASSERT_EQ(info.status, 0);
    ASSERT_EQ(info.data.size(), 12u);
    // The answer begins with the second and third byte of the command that asked for it.
    EXPECT_EQ(info.data[0], 0xF4);
    EXPECT_EQ(info.data[1], 0xE7);
    // The same command with room for 16 bytes returns four bytes more, of which the last is
    // checked here.
    auto bayq = Scsi(a, Cdb12({0xE0, 0xF4, 0xE7}), true, 16);
    ASSERT_EQ(bayq.data.size(), 16u);
    EXPECT_EQ(bayq.data[15], 'X');
    auto bayA = Scsi(a, {0xFF, 0x04, 0x37, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, true, 4);
    ASSERT_EQ(bayA.data.size(), 4u);
    EXPECT_EQ(std::string(bayA.data.begin(), bayA.data.begin() + 2), "JM");
    EXPECT_EQ(bayA.data[3], 0);
    // The command bytes are the same as for the first disk; only the handle differs. The bridge
    // answers with the bay of the disk through which it was asked, 0 or 1 in the last byte.
    auto bayB = Scsi(b, {0xFF, 0x04, 0x37, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, true, 4);
    EXPECT_EQ(bayB.data[3], 1);
    auto mem = Scsi(a, {0xDF, 0x10, 0, 0, 2, 0, 0x72, 0x0B, 0, 0, 0, 0xFD}, true, 2);
    ASSERT_EQ(mem.status, 0);
    // Only the length is checked, not the contents of the chip memory.
    EXPECT_EQ(mem.data.size(), 2u);
    // The internal disk is no bridge.
    hw::Handle s = OpenRw(DiskPath(2));
    // The internal disk receives the command and rejects it with check condition.
    EXPECT_EQ(Scsi(s, Cdb12({0xE0, 0xF4, 0xE7}), true, 12).status, 2);
    m_.Close(a);
    m_.Close(b);
    m_.Close(s);
}

TEST_F(SimFixture, BridgeCopyMovesSectorsBetweenTheBayImages) {
    Load();
    hw::Handle a = OpenRw(DiskPath(0));
    // A bridge copy takes three commands in this order: 0x60 sets the source bay and sector, 0x61
    // the target bay and sector, and 0x62 starts the copy with a sector count. All three may go
    // through the handle of one disk, since the bridge serves both bays.
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x60, 0, 2048), false, 0).status, 0);
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x61, 1, 4096), false, 0).status, 0);
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x62, 0x3C, 3000), false, 0).status, 0);
    auto from = simtest::ReadFileBytes(src_, 2048ull * 512, 3000 * 512);
    auto to = simtest::ReadFileBytes(tgt_, 4096ull * 512, 3000 * 512);
    ASSERT_EQ(from.size(), 3000u * 512);
    EXPECT_TRUE(from == to);
    // Data sectors of the source image carry their own sector number in the first four bytes.
    // Target sector 4096 therefore has to hold 2048, which shows that the copy began at the right
    // place.
    EXPECT_EQ(LoadLe32(&to[0]), 2048u) << "source sector numbers travel with the data";
    EXPECT_EQ(simtest::ReadFileBytes(tgt_, 4095ull * 512, 512), std::vector<std::uint8_t>(512, 0)) << "sector before untouched";
    // The copy fills sectors 4096 to 7095, so 4095 and 7096 are the nearest ones that must still
    // be zero. Both edges are checked to catch a count that is off by one.
    EXPECT_EQ(simtest::ReadFileBytes(tgt_, 7096ull * 512, 512), std::vector<std::uint8_t>(512, 0)) << "sector after untouched";
    EXPECT_TRUE(m_.NeverWritten("src"));
    EXPECT_TRUE(m_.WritesWithin("tgt", {{4096, 3000}}));
    // The writes are recorded as made by the bridge, which sets them apart from writes the host
    // makes through a handle.
    for (auto& w : m_.WritesTo("tgt")) EXPECT_EQ(w.source, sim::SimWrite::Bridge);

    // A start without source and target set, or past the end, fails with check condition.
    EXPECT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x62, 0x3C, 1), false, 0).status, 2);
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x60, 0, 16000), false, 0).status, 0);
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x61, 1, 0), false, 0).status, 0);
    // The source would run from sector 16000 to 16999, but the disk has only 16384 sectors.
    EXPECT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x62, 0x3C, 1000), false, 0).status, 2);
    m_.Close(a);
}

TEST_F(SimFixture, BridgeCopyFaultFailsThenRecovers) {
    Load("fault bridge-copy dock=dock times=1\n");
    hw::Handle a = OpenRw(DiskPath(0));
    // Source and target are set anew on each call, so the second attempt depends only on the fault
    // being over and not on positions left from the failed one.
    auto copy = [&]() {
        Scsi(a, Sector48(0xFF, 0x04, 0x60, 0, 100), false, 0);
        Scsi(a, Sector48(0xFF, 0x04, 0x61, 1, 100), false, 0);
        return Scsi(a, Sector48(0xFF, 0x04, 0x62, 0x3C, 10), false, 0);
    };
    auto first = copy();
    EXPECT_EQ(first.status, 2);
    EXPECT_EQ(first.sense[2], 4);  // hardware error
    // The fault strikes before any sector is copied, so the target is still untouched. With
    // times=1 it is then used up, and the same copy works.
    EXPECT_TRUE(m_.NeverWritten("tgt"));
    EXPECT_EQ(copy().status, 0);
    EXPECT_TRUE(m_.WritesWithin("tgt", {{100, 10}}));
    m_.Close(a);
}

// A bay read that fails ends the copy as a real bridge ends it: the sectors before the unreadable
// one are on the target, the command ends with check condition, medium error, unrecovered read
// error and the failing source sector in the information field; nothing after it is written.
TEST_F(SimFixture, BridgeCopyOfAnUnreadableSourceSectorEndsWithAMediumError) {
    // The fault covers source sectors 2100 and 2101, which lie inside the 3000 sectors copied from
    // 2048 on.
    Load("fault unreadable disk=src first=2100 count=2\n");
    hw::Handle a = OpenRw(DiskPath(0));
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x60, 0, 2048), false, 0).status, 0);
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x61, 1, 4096), false, 0).status, 0);
    auto r = Scsi(a, Sector48(0xFF, 0x04, 0x62, 0x3C, 3000), false, 0);
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[0], 0xF0) << "fixed format, information valid";
    EXPECT_EQ(r.sense[2], 3) << "medium error";
    EXPECT_EQ(r.sense[12], 0x11) << "unrecovered read error";
    // Bytes 3 to 6 of the sense data are the information field, most significant byte first. It
    // names the sector on the source disk, not the position within the copy, so a caller resumes
    // from this number.
    EXPECT_EQ(LoadBe32(&r.sense[3]), 2100u);
    // From sector 2048 up to the bad one at 2100 there are 52 good sectors, which must have
    // arrived at target sectors 4096 to 4147.
    EXPECT_EQ(simtest::ReadFileBytes(tgt_, 4096ull * 512, 52 * 512), simtest::ReadFileBytes(src_, 2048ull * 512, 52 * 512));
    EXPECT_TRUE(m_.WritesWithin("tgt", {{4096, 52}})) << "nothing from the unreadable sector on";
    EXPECT_TRUE(m_.NeverWritten("src"));
    m_.Close(a);
}

// ---- volumes and drive letters ----

TEST_F(SimFixture, DriveLettersTypesAndVolumeFacts) {
    Load();
    // Bit 0 is drive A, so the bits 2, 4, 5 and 6 stand for C, E, F and G.
    EXPECT_EQ(m_.LogicalDrives(), (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6));
    struct Case {
        const char* root;
        std::uint32_t type;
        const char* label;
    } cases[] = {{"C:\\", hw::kDriveFixed, "SYSTEM"}, {"E:\\", hw::kDriveRemovable, "SOURCE"},
                 {"G:\\", hw::kDriveCdRom, "DVD"}, {"Q:\\", hw::kDriveNoRootDir, nullptr}};
    // A null label marks a root without a volume: the type query still has an answer for it, while
    // the volume query has to fail.
    for (auto& c : cases) {
        EXPECT_EQ(m_.DriveType(c.root), c.type) << c.root;
        hw::VolumeInformation info;
        EXPECT_EQ(m_.VolumeInfo(c.root, &info), c.label != nullptr);
        if (c.label) {
            EXPECT_EQ(info.Label, c.label);
        }
    }
    std::string target;
    // This query takes the letter with its colon but without the backslash that the root paths
    // above end with.
    ASSERT_TRUE(m_.QueryDosDeviceTarget("E:", &target));
    EXPECT_EQ(target, "\\Device\\HarddiskVolume2");
    hw::DiskFreeSpace space;
    ASSERT_TRUE(m_.FreeSpace("C:\\", &space));
    // The total is the size of the partition, 1792 sectors of 4096 bytes, and not that of the
    // disk, which has 2048 sectors.
    EXPECT_EQ(space.TotalBytes, 1792ull * 4096);
    EXPECT_EQ(space.FreeBytesAvailable, 1024u * 1024);
    EXPECT_EQ(m_.WindowsDirectory(), "C:\\WINDOWS");
}

TEST_F(SimFixture, VolumeRequestsMapOntoTheirPartition) {
    Load();
    hw::Handle v = OpenRw("\\\\.\\E:");
    ASSERT_NE(v, hw::kInvalidHandle);
    Io num = Ctl(m_, v, hw::kIoctlStorageGetDeviceNumber, {}, 12);
    ASSERT_TRUE(num.ok);
    // A volume handle reports the number of the disk below it and the partition it occupies. The
    // same request on a disk handle gives partition 0.
    EXPECT_EQ(LoadLe32(&num.out[4]), 0u);
    EXPECT_EQ(LoadLe32(&num.out[8]), 1u);
    Io ext = Ctl(m_, v, hw::kIoctlVolumeGetVolumeDiskExtents, {}, 32);
    ASSERT_TRUE(ext.ok);
    // The count at byte 0 is followed by four bytes of padding, then by 24 bytes for each extent:
    // disk number, start and length. One extent therefore needs exactly 32 bytes.
    EXPECT_EQ(LoadLe32(&ext.out[0]), 1u);
    EXPECT_EQ(LoadLe32(&ext.out[8]), 0u);
    EXPECT_EQ(LoadLe64(&ext.out[16]), 2048u * 512);
    EXPECT_EQ(LoadLe64(&ext.out[24]), 8192u * 512);
    Io pi = Ctl(m_, v, hw::kIoctlDiskGetPartitionInfo, {}, 32);
    ASSERT_TRUE(pi.ok);
    // The layout is that of one entry of the drive layout, with byte values for start and length
    // and the type at byte 24.
    EXPECT_EQ(LoadLe64(&pi.out[0]), 2048u * 512);
    EXPECT_EQ(LoadLe64(&pi.out[8]), 8192u * 512);
    EXPECT_EQ(pi.out[24], 0x06);
    Io name = Ctl(m_, v, hw::kIoctlMountdevQueryDeviceName, {}, 1028);
    ASSERT_TRUE(name.ok);
    // The first two bytes give the length of the name in bytes without a terminator: 23 characters
    // make 46.
    EXPECT_EQ(LoadLe16(&name.out[0]), 2 * std::string("\\Device\\HarddiskVolume2").size());
    EXPECT_EQ(Narrow(name.out, 2, LoadLe16(&name.out[0])), "\\Device\\HarddiskVolume2");
    // Four bytes hold the length but not the name, and the error says that more data is waiting,
    // so a caller can repeat the request with a larger buffer.
    Io shortName = Ctl(m_, v, hw::kIoctlMountdevQueryDeviceName, {}, 4);
    EXPECT_FALSE(shortName.ok);
    EXPECT_EQ(shortName.error, hw::kErrorMoreData);
    // Sector 0 of the volume is sector 2048 of the disk.
    std::vector<std::uint8_t> sector(512);
    std::uint32_t done = 0;
    ASSERT_TRUE(m_.ReadAt(v, 0, sector.data(), 512, &done));
    EXPECT_EQ(done, 512u);
    EXPECT_EQ(LoadLe32(sector.data()), 2048u);
    // The volume has sectors 0 to 8191. The next one exists on the disk as sector 10240, where the
    // second partition starts, so the refusal shows that a volume handle cannot reach beyond its
    // own partition.
    EXPECT_FALSE(m_.ReadAt(v, 8192ull * 512, sector.data(), 512, &done)) << "past the volume's end";
    m_.Close(v);
}

TEST_F(SimFixture, SpannedVolumeReportsTwoExtents) {
    // The image is made anew before Load reads its partition table, because the volume below needs
    // a partition on this disk: 1000 sectors from sector 64.
    simtest::MakeImage(scsi_, 512, 4096, {{0x07, 64, 1000}}, 0x33);
    Load("volume S on=src:2,big:1 fs=NTFS\n");
    hw::Handle v = OpenRw("\\\\.\\S:");
    ASSERT_NE(v, hw::kInvalidHandle);
    Io one = Ctl(m_, v, hw::kIoctlVolumeGetVolumeDiskExtents, {}, 32);
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.error, hw::kErrorMoreData);
    // Although the request fails for lack of room, the count is written. Two extents of 24 bytes
    // after the header of 8 make the 56 bytes used next.
    EXPECT_EQ(LoadLe32(&one.out[0]), 2u) << "the count tells how much room is needed";
    Io both = Ctl(m_, v, hw::kIoctlVolumeGetVolumeDiskExtents, {}, 8 + 2 * 24);
    ASSERT_TRUE(both.ok);
    EXPECT_EQ(LoadLe32(&both.out[8 + 24]), 3u) << "second extent on disk 3";
    EXPECT_EQ(LoadLe64(&both.out[8 + 24 + 8]), 64u * 512);
    EXPECT_EQ(LoadLe64(&both.out[8 + 24 + 16]), 1000u * 512);
    // A volume spread over two disks has no single partition and no single device number, so both
    // requests are refused instead of answering for the first extent.
    EXPECT_FALSE(Ctl(m_, v, hw::kIoctlDiskGetPartitionInfo, {}, 32).ok);
    EXPECT_FALSE(Ctl(m_, v, hw::kIoctlStorageGetDeviceNumber, {}, 12).ok);
    // A read across the seam takes the end of the first extent and the start of the second.
    std::vector<std::uint8_t> two(1024);
    // The first extent is 4096 sectors long and starts at disk sector 10240. The read covers
    // volume sectors 4095 and 4096, which are sector 14335 of disk 0 and sector 64 of disk 3.
    ASSERT_TRUE(m_.ReadAt(v, 4095ull * 512, two.data(), 1024, nullptr));
    EXPECT_EQ(LoadLe32(&two[0]), 10240u + 4095u);
    EXPECT_EQ(LoadLe32(&two[512]), 64u);
    m_.Close(v);
    // Extents must name existing partitions.
    sim::Machine other;
    std::string error;
    EXPECT_FALSE(other.LoadText(MachineText("volume T on=src:2,tgt:1\n"), dir_, &error));
    EXPECT_NE(error.find("no partition 1"), std::string::npos) << error;
}

// ---- USB controllers, hubs and ports ----

TEST_F(SimFixture, ControllerByNameGivesDriverKeyAndRootHub) {
    Load();
    hw::Handle hc = m_.Open("\\\\.\\HCD0", hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    ASSERT_NE(hc, hw::kInvalidHandle);
    // The machine has one controller. Callers try HCD0, HCD1 and so on, and a file that is not
    // found is the sign to stop.
    EXPECT_EQ(m_.Open("\\\\.\\HCD1", hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0), hw::kInvalidHandle);
    EXPECT_EQ(m_.LastError(), hw::kErrorFileNotFound);
    Io key = Ctl(m_, hc, hw::kIoctlGetHcdDriverKeyName, {}, 512);
    ASSERT_TRUE(key.ok);
    // The length in the first four bytes counts the whole answer including itself, so the name
    // takes returned - 4 bytes from byte 4 on.
    EXPECT_EQ(LoadLe32(&key.out[0]), key.returned);
    hw::DevInst hcNode = 0;
    InterfacePath(hw::kGuidUsbHostControllerInterface, 0, &hcNode);
    EXPECT_EQ(Narrow(key.out, 4, key.returned - 4), Property(hcNode, hw::kCmDrpDriver));
    // Six bytes hold the length and one character. The request succeeds with the name cut short,
    // and the length field still gives the full size for the second request.
    Io len = Ctl(m_, hc, hw::kIoctlUsbGetRootHubName, {}, 6);
    ASSERT_TRUE(len.ok);
    std::uint32_t full = LoadLe32(&len.out[0]);
    Io name = Ctl(m_, hc, hw::kIoctlUsbGetRootHubName, {}, full);
    ASSERT_TRUE(name.ok);
    std::string root = Narrow(name.out, 4, full - 4);
    EXPECT_EQ(root.substr(0, 15), "USB#ROOT_HUB20#");
    m_.Close(hc);

    // The hub name comes without a prefix, so the device prefix is put in front of it to make a
    // path that opens.
    hw::Handle hub = m_.Open("\\\\.\\" + root, hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    ASSERT_NE(hub, hw::kInvalidHandle);
    Io node = Ctl(m_, hub, hw::kIoctlUsbGetNodeInformation, {}, 76);
    ASSERT_TRUE(node.ok);
    EXPECT_EQ(node.returned, 76u);
    // The hub descriptor follows a node type of four bytes: its byte 1 is the descriptor type 0x29
    // for hubs and its byte 2 the number of ports.
    EXPECT_EQ(node.out[4 + 1], 0x29);
    EXPECT_EQ(node.out[4 + 2], 4);  // ports
    m_.Close(hub);
}

TEST_F(SimFixture, PortConnectionDescriptorsAndStrings) {
    Load();
    std::string root;
    {
        hw::Handle hc = m_.Open("\\\\.\\HCD0", hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
        Io name = Ctl(m_, hc, hw::kIoctlUsbGetRootHubName, {}, 512);
        root = Narrow(name.out, 4, name.returned - 4);
        m_.Close(hc);
    }
    hw::Handle hub = m_.Open("\\\\.\\" + root, hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    // The input names the port, counted from 1. The 365 bytes are a fixed part of 35 and room for
    // 30 pipes of 11 bytes each.
    Io c = Ctl(m_, hub, hw::kIoctlUsbGetNodeConnectionInformation, Le32(1), 365);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.returned, 365u);
    EXPECT_EQ(LoadLe32(&c.out[0]), 1u);
    // The device descriptor starts at byte 4 with its length of 18 and its type of 1, so vendor
    // and product lie at 4 + 8 and 4 + 10.
    EXPECT_EQ(c.out[4], 18);
    EXPECT_EQ(c.out[5], 1);
    EXPECT_EQ(LoadLe16(&c.out[4 + 8]), DockVendorId);
    EXPECT_EQ(LoadLe16(&c.out[4 + 10]), DockProductIdJm352);
    EXPECT_EQ(c.out[4 + 14], 1) << "manufacturer string index";
    EXPECT_EQ(c.out[24], 0) << "not a hub";
    EXPECT_EQ(LoadLe32(&c.out[27]), 2u) << "two bulk pipes";
    EXPECT_EQ(LoadLe32(&c.out[31]), 1u) << "connected";
    // The first pipe begins at byte 35 with its endpoint descriptor. The low two bits of the
    // attributes give the transfer type, and 2 is bulk.
    EXPECT_EQ(c.out[35 + 3] & 3, 2);
    EXPECT_EQ(LoadLe16(&c.out[35 + 4]), 512u) << "high-speed bulk packet";
    // Asking about an empty port is no error: the request succeeds and the connection status is 0.
    // Callers must read the status and not rely on success alone.
    Io empty = Ctl(m_, hub, hw::kIoctlUsbGetNodeConnectionInformation, Le32(4), 365);
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(LoadLe32(&empty.out[31]), 0u);
    Io hubPort = Ctl(m_, hub, hw::kIoctlUsbGetNodeConnectionInformation, Le32(2), 365);
    EXPECT_EQ(hubPort.out[24], 1) << "external hub on port 2";

    // Manufacturer string descriptor through the port.
    std::vector<std::uint8_t> req(12, 0);
    // The request is the port number followed by the 8-byte USB setup packet: read from the
    // device, get descriptor, then value, index and length, each with its low byte first.
    StoreLe32(&req[0], 1);
    req[4] = 0x80;
    req[5] = 0x06;
    req[6] = 1;     // index
    req[7] = 3;     // string
    req[8] = 0x09;  // language 0x0409
    req[9] = 0x04;
    req[10] = 255;
    Io s = Ctl(m_, hub, hw::kIoctlUsbGetDescriptorFromNodeConnection, req, 12 + 255);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.out[13], 3);
    // The descriptor is placed after the 12 bytes of the request, so its own length byte must
    // match the rest of the answer. Its first two bytes are length and type, which is why the text
    // starts at 14 and is two bytes shorter.
    EXPECT_EQ(s.out[12], s.returned - 12);
    EXPECT_EQ(Narrow(s.out, 14, s.out[12] - 2), DockManufacturer);

    // Driver key of the device on the port: length first, then the name; equals the node's.
    std::vector<std::uint8_t> idx = Le32(1);
    // Ten bytes hold the port number, the length and one character. As with the root hub name, the
    // short answer succeeds and tells the size needed.
    Io k1 = Ctl(m_, hub, hw::kIoctlUsbGetNodeConnectionDriverKeyName, idx, 10);
    ASSERT_TRUE(k1.ok);
    std::uint32_t need = LoadLe32(&k1.out[4]);
    EXPECT_GT(need, 10u);
    Io k2 = Ctl(m_, hub, hw::kIoctlUsbGetNodeConnectionDriverKeyName, idx, need);
    ASSERT_TRUE(k2.ok);
    hw::DevInst dock = 0;
    InterfacePath(hw::kGuidUsbDeviceInterface, 0, &dock);
    // This match is what lets a caller go from a hub port to the device node: the driver key is
    // the value that both sides know.
    EXPECT_EQ(Narrow(k2.out, 8, need - 8), Property(dock, hw::kCmDrpDriver));

    // Name of the hub on port 2, then the hub itself.
    Io hn = Ctl(m_, hub, hw::kIoctlUsbGetNodeConnectionName, Le32(2), 1024);
    ASSERT_TRUE(hn.ok);
    std::string hubName = Narrow(hn.out, 8, LoadLe32(&hn.out[4]) - 8);
    EXPECT_EQ(hubName.substr(0, 21), "USB#VID_05E3&PID_0608");
    Io none = Ctl(m_, hub, hw::kIoctlUsbGetNodeConnectionName, Le32(1), 1024);
    ASSERT_TRUE(none.ok);
    // Ten bytes are the two 32-bit fields and a lone terminating zero, an empty name. A device
    // that is no hub is thus reported by the length and not by a failure.
    EXPECT_EQ(LoadLe32(&none.out[4]), 10u) << "no hub on port 1";
    m_.Close(hub);
    hw::Handle ext = m_.Open("\\\\.\\" + hubName, hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    ASSERT_NE(ext, hw::kInvalidHandle);
    Io kb = Ctl(m_, ext, hw::kIoctlUsbGetNodeConnectionInformation, Le32(3), 365);
    ASSERT_TRUE(kb.ok);
    // Byte 23 is the low-speed flag of the connection.
    EXPECT_EQ(kb.out[23], 1) << "low-speed keyboard";
    m_.Close(ext);
}

// ---- HID ----

TEST_F(SimFixture, HidAttributesAndCapabilities) {
    Load();
    std::string path = InterfacePath(hw::kGuidHidInterface, 0);
    hw::Guid g;
    ASSERT_TRUE(m_.HidGetHidGuid(&g));
    EXPECT_TRUE(g == hw::kGuidHidInterface);
    hw::Handle h = m_.Open(path, hw::kGenericRead | hw::kGenericWrite, 3, hw::kOpenExisting, hw::kFileFlagOverlapped);
    ASSERT_NE(h, hw::kInvalidHandle);
    hw::HidAttributes a;
    ASSERT_TRUE(m_.HidGetAttributes(h, &a));
    EXPECT_EQ(a.VendorId, 0x046D);
    EXPECT_EQ(a.ProductId, 0xC31C);
    hw::HidPreparsed p = 0;
    ASSERT_TRUE(m_.HidGetPreparsedData(h, &p));
    hw::HidCaps caps;
    EXPECT_EQ(m_.HidGetCaps(p, &caps), hw::kHidpStatusSuccess);
    // Report lengths include one byte for the report ID: 8 bytes of keyboard data make 9 for
    // input, and 1 byte makes 2 for output.
    EXPECT_EQ(caps.InputReportByteLength, 9);
    EXPECT_EQ(caps.OutputReportByteLength, 2);
    EXPECT_TRUE(m_.HidFreePreparsedData(p));
    // The preparsed data has a lifetime of its own, apart from the device handle, which is still
    // open here. After it is freed its value must no longer be accepted.
    EXPECT_NE(m_.HidGetCaps(p, &caps), hw::kHidpStatusSuccess) << "freed data is gone";
    std::u16string text;
    ASSERT_TRUE(m_.HidGetProductString(h, &text));
    EXPECT_EQ(text, u"USB Keyboard");
    m_.Close(h);
}

// ---- access, driver gateway ----

TEST_F(SimFixture, DriverGatewayOpensTheNamedDeviceWithoutRawAccess) {
    // The machine's settings have to be in place before Load. They deny opening disks directly and
    // make the machine a 64-bit one.
    machineKeys_ = "raw-access=no windows64=yes";
    Load();
    std::string path = DiskPath(0);
    EXPECT_EQ(OpenRw(path), hw::kInvalidHandle);
    EXPECT_EQ(m_.LastError(), hw::kErrorAccessDenied);
    // The gateway opens even though raw access is denied, but the handle stands for no disk until
    // the open request below names one.
    hw::Handle g = OpenRw("\\\\.\\KVEXURPX");
    ASSERT_NE(g, hw::kInvalidHandle);
    std::string text = "\\DosDevices\\";
    // The first four characters, the path prefix, are replaced by \DosDevices\, and the rest goes
    // to upper case. The cast is needed because toupper is undefined for negative char values.
    for (char c : path.substr(4)) text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::uint8_t> wide;
    for (char c : text) {
        wide.push_back(static_cast<std::uint8_t>(c));
        wide.push_back(0);
    }
    // The copy is taken before the two zero bytes are added, so it differs from the valid name in
    // its missing terminator alone.
    std::vector<std::uint8_t> unterminated = wide;
    wide.push_back(0);
    wide.push_back(0);
    Io bad = Ctl(m_, g, hw::kIoctlKvexOpenDevice, unterminated, 0);
    EXPECT_FALSE(bad.ok) << "input without its terminating zero is refused";
    std::vector<std::uint8_t> elsewhere;
    for (char c : std::string("\\??\\C:\\WINDOWS\\X")) {
        elsewhere.push_back(static_cast<std::uint8_t>(c));
        elsewhere.push_back(0);
    }
    elsewhere.push_back(0);
    elsewhere.push_back(0);
    EXPECT_FALSE(Ctl(m_, g, hw::kIoctlKvexOpenDevice, elsewhere, 0).ok) << "only \\DosDevices\\ device names";
    ASSERT_TRUE(Ctl(m_, g, hw::kIoctlKvexOpenDevice, wide, 0).ok);
    std::vector<std::uint8_t> sector(512);
    // After the open request the gateway handle itself acts as the disk: reads and pass-through go
    // through it, and sector 2048 holds its own number as expected.
    ASSERT_TRUE(m_.ReadAt(g, 2048ull * 512, sector.data(), 512, nullptr));
    EXPECT_EQ(LoadLe32(sector.data()), 2048u);
    // On 64-bit Windows the driver expects the 64-bit pass-through layout.
    EXPECT_FALSE(Scsi(g, {0x12, 0, 0, 0, 40, 0}, true, 40).ok);
    // The last argument chooses the 64-bit layout. This is the reverse of a plain handle on the
    // 32-bit machine, where just the 32-bit layout is taken, so callers must pick the layout by
    // system and route.
    auto inq = Scsi(g, {0x12, 0, 0, 0, 40, 0}, true, 40, {}, true);
    ASSERT_TRUE(inq.ok);
    EXPECT_EQ(std::string(inq.data.begin() + 36, inq.data.begin() + 40), "j352");
    m_.Close(g);
}

TEST_F(SimFixture, DriverGatewayMissingWhenNotInstalled) {
    machineKeys_ = "driver=no";
    Load();
    EXPECT_EQ(OpenRw("\\\\.\\KVEXURPX"), hw::kInvalidHandle);
    // A driver that is not installed gives a different error from denied access, so a caller can
    // tell a missing gateway from a locked disk.
    EXPECT_EQ(m_.LastError(), hw::kErrorFileNotFound);
}

// ---- machine files ----

TEST_F(SimFixture, MachineFileErrorsNameTheLine) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"controller hc0\nusb d on=hc0:9 vendor=1\n", "2: usb needs on="},
        {"disk d image=missing.img\n", "does not exist"},
        {"controller hc0 colour=red\n", "unknown key 'colour'"},
        {"gadget g\n", "unknown line kind"},
        {"disk d image=x.img size=1M sector=777\n", "sector must be"},
        {"controller a\ncontroller a\n", "duplicate id"},
        {"fault unreadable disk=nobody first=1\n", "needs disk="},
        {"disk d image=\"" + dir_ + "\"\n", "not a regular file"},
    };
    // Each text gets a machine of its own, because a machine can be loaded once. Here a
    // characteristic part of the message is enough; the next test compares whole messages.
    for (auto& c : cases) {
        sim::Machine m;
        std::string error;
        EXPECT_FALSE(m.LoadText(c.text, dir_, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " -> " << error;
    }
}

// Every refusal of the loader, word for word, with the number of the line it refuses.
TEST_F(SimFixture, MachineFileErrorTexts) {
    // A valid disk line on an existing image, shared by many rows. Where it is complete, the fault
    // has to come from the line after it, which is why those rows expect the number 2 or 3. The
    // quotes keep a path with blanks in one piece.
    const std::string disk = "disk d image=\"" + src_ + "\"";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"disk\n", "1: 'disk' needs an id"},
        {"controller hc0 ports\n", "1: expected key=value, found 'ports'"},
        {"controller hc0 name=\"open\n", "1: unterminated quoted text"},
        {"machine windows=${KVEX_SIM_TEST_UNSET_VARIABLE}\n", "1: variable 'KVEX_SIM_TEST_UNSET_VARIABLE' is not set"},
        {"machine windows=${HOME\n", "1: unterminated ${"},
        {"controller hc0 ports=0\n", "1: bad ports"},
        {"controller hc0 vendor=xyz\n", "1: bad vendor"},
        {"controller hc0\nhub h on=hc0:5\n", "2: hub needs on=<controller or hub>:<port>"},
        {"controller hc0\nusb u on=hc0:1 speed=warp\n", "2: speed must be low, full, high or super"},
        {"controller hc0\nusb u on=hc0:1 memory=12\n", "2: memory is a list of address:byte in hexadecimal"},
        {"controller hc0\nusb u on=hc0:1 chip=0\n", "2: bad chip"},
        {"disk d on=nowhere image=x.img\n", "1: disk on= must be ata, sata, scsi, raid or a usb device id"},
        {"disk d\n", "1: disk needs image="},
        {disk + " bus=pci\n", "1: unknown bus 'pci'"},
        {disk + " bay=C\n", "1: bay must be A or B"},
        {disk + " lun=8\n", "1: bad lun"},
        {disk + " size=0\n", "1: bad size"},
        {"cdrom c on=nowhere\n", "1: cdrom on= must be ata or a usb device id"},
        {"cdrom c profiles=10,xyz\n", "1: bad profiles"},
        {"volume EF on=d:1\n", "1: a volume's id is its drive letter"},
        {disk + "\nvolume E on=d:1\nvolume e on=d:2\n", "3: letter already used"},
        {"volume E\n", "1: volume needs on=<disk>:<partition> or on=<cdrom>"},
        {"volume E on=nothing:1\n", "1: bad extent 'nothing:1'"},
        {disk + "\nvolume E on=d:7\n", "2: disk 'd' has no partition 7"},
        {disk + "\ncdrom c\nvolume E on=d:1,c\n", "3: a volume is on a cdrom or on disks, not both"},
        {disk + "\nvolume E on=d:1 type=tape\n", "2: unknown type 'tape'"},
        {disk + "\nvolume E on=d:1 free=lots\n", "2: bad free"},
        {"hid h on=nobody\n", "1: hid needs on=<usb device id>"},
        {"fault bridge-copy dock=nobody\n", "1: fault bridge-copy needs dock=<usb device id>"},
        {disk + "\nfault melt disk=d\n", "2: unknown fault kind 'melt'"},
        {disk + "\nfault unreadable disk=d first=1 count=0\n", "2: fault unreadable needs first= and count="},
        {disk + "\nfault transfer-limit disk=d bytes=0\n", "2: bad bytes"},
        {disk + "\nfault write-fail disk=d times=lots\n", "2: bad times"},
        {disk + "\nfault vanish disk=d after=soon\n", "2: bad after"},
        {"controller hc0\n\n# a comment\ncontroller hc1 colour=red\n", "4: unknown key 'colour'"},
    };
    // The whole text is compared, so a change of wording in the loader has to be made here too.
    // The last row shows that blank lines and comments count towards the line number.
    for (auto& c : cases) {
        sim::Machine m;
        std::string error;
        EXPECT_FALSE(m.LoadText(c.text, dir_, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(m.LoadText("controller hc0\n", dir_, &error)) << error;
    // The second text is valid in itself, so the refusal is due to the machine being loaded
    // already. The number 0 says that no line is at fault.
    EXPECT_FALSE(m.LoadText("controller hc1\n", dir_, &error));
    EXPECT_EQ(error, "0: this machine is already loaded");
}

TEST_F(SimFixture, SizedImageIsCreatedEmpty) {
    std::string path = dir_ + "/sim_created.img";
    // A file left by an earlier run has to go first, since an existing image is opened as it is
    // and its creation would not be tested.
    std::remove(path.c_str());
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(m.LoadText("disk d on=sata image=sim_created.img size=64s sector=4096\n", dir_, &error)) << error;
    // The suffix s counts sectors of the disk's own size, so 64s makes 262144 bytes. The read asks
    // for 1 MiB and is cut at the end of the file, which makes the size of the result the size of
    // the file.
    EXPECT_EQ(simtest::ReadFileBytes(path, 0, 1 << 20).size(), 64u * 4096);
    std::remove(path.c_str());
}

TEST_F(SimFixture, BadRequestsAreRefusedWithErrorCodes) {
    Load();
    hw::Handle disk = OpenRw(DiskPath(0));
    hw::Handle vol = OpenRw("\\\\.\\E:");
    // Each row sends one malformed or misplaced request and names the error expected. Some use a
    // correct request on the wrong kind of handle, such as a drive layout on a volume.
    struct Case {
        const char* what;
        hw::Handle h;
        std::uint32_t code;
        std::vector<std::uint8_t> in;
        std::uint32_t outSize;
        std::uint32_t error;
    } cases[] = {
        {"unknown request", disk, 0x12345678, {}, 64, hw::kErrorInvalidFunction},
        {"no handle", 0x99999, hw::kIoctlDiskGetDriveGeometry, {}, 24, hw::kErrorInvalidHandle},
        {"short query", disk, hw::kIoctlStorageQueryProperty, {0, 0}, 40, hw::kErrorInvalidParameter},
        {"layout on a volume", vol, hw::kIoctlDiskGetDriveLayout, {}, 512, hw::kErrorInvalidFunction},
        {"extents of a disk", disk, hw::kIoctlVolumeGetVolumeDiskExtents, {}, 64, hw::kErrorInvalidFunction},
        {"empty layout", disk, hw::kIoctlDiskSetDriveLayout, {0, 0, 0, 0, 0, 0, 0, 0}, 0, hw::kErrorInvalidParameter},
        {"pass-through without header", disk, hw::kIoctlScsiPassThrough, std::vector<std::uint8_t>(20, 0), 20, hw::kErrorInvalidParameter},
        {"gateway request on a disk", disk, hw::kIoctlKvexOpenDevice, {0, 0}, 0, hw::kErrorInvalidFunction},
        {"extents without room", vol, hw::kIoctlVolumeGetVolumeDiskExtents, {}, 0, hw::kErrorInsufficientBuffer},
    };
    for (auto& c : cases) {
        Io r = Ctl(m_, c.h, c.code, c.in, c.outSize);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        // These refusals also report zero bytes returned, so a caller that looks only at the count
        // does not take the untouched buffer for an answer.
        EXPECT_EQ(r.returned, 0u) << c.what;
    }
    // A pass-through whose data area lies outside the buffer is refused.
    std::vector<std::uint8_t> spt(44 + 4, 0);
    // A pass-through header of 44 bytes that asks for 4096 bytes of data at offset 80, while the
    // whole buffer is just 48 bytes long. Offset and length have to be checked against the buffer
    // before anything is copied.
    spt[0] = 44;
    spt[6] = 6;
    spt[8] = 1;
    StoreLe32(&spt[12], 4096);
    StoreLe32(&spt[20], 80);
    spt[28] = 0x12;
    Io outside = Ctl(m_, disk, hw::kIoctlScsiPassThrough, spt, 48);
    EXPECT_FALSE(outside.ok);
    EXPECT_EQ(outside.error, hw::kErrorInvalidParameter);
    // Null buffers and dead handles.
    EXPECT_FALSE(m_.ReadAt(disk, 0, nullptr, 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorInvalidParameter);
    EXPECT_FALSE(m_.WriteAt(disk, 0, nullptr, 512, nullptr));
    EXPECT_TRUE(m_.NeverWritten("src"));
    std::uint32_t got = 1;
    // The output size claims 64 bytes but the pointer is null, so the machine must refuse and not
    // trust the size.
    EXPECT_FALSE(m_.IoControl(vol, hw::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, nullptr, 64, &got));
    EXPECT_TRUE(m_.Close(disk));
    // Closing a handle twice fails the second time, and reading through it reports an invalid
    // handle.
    EXPECT_FALSE(m_.Close(disk));
    std::vector<std::uint8_t> b(512);
    EXPECT_FALSE(m_.ReadAt(disk, 0, b.data(), 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorInvalidHandle);
    EXPECT_FALSE(m_.EnumDeviceInfo(0x1234, 0, nullptr));
    // Device ID into a short buffer: truncated, never overrun.
    hw::DevInst node = 0;
    InterfacePath(hw::kGuidDiskInterface, 0, &node);
    // The call is told of 7 bytes only. The eighth holds a mark that must survive, which shows
    // that a cut-off ID stays within the length given.
    char id[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', '#'};
    EXPECT_EQ(m_.GetDeviceId(node, id, 7), hw::kCrBufferSmall);
    EXPECT_EQ(id[7], '#');
    m_.Close(vol);
    // Opening anything but a device of this machine fails.
    EXPECT_EQ(m_.Open("C:\\WINDOWS\\win.ini", hw::kGenericRead, 1, hw::kOpenExisting, 0), hw::kInvalidHandle);
    EXPECT_EQ(m_.Open("\\\\.\\PhysicalDrive9", hw::kGenericRead, 1, hw::kOpenExisting, 0), hw::kInvalidHandle);
    // Device names are matched without regard to case.
    EXPECT_NE(m_.Open("\\\\.\\physicaldrive1", hw::kGenericRead, 1, hw::kOpenExisting, 0), hw::kInvalidHandle);
}

// ---- images of any size ----

namespace {

// Reads eight bytes, most significant first. There is no bounds check, so the caller has to make
// sure that b holds at least at + 8 bytes.
std::uint64_t Be64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
}

// The bytes are widened to unsigned before the shift, because shifting an int byte of 0x80 or more
// by 24 would reach the sign bit. The answer 0xFFFFFFFF tested below is such a case.
std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// A data-in pass-through in the 32-bit layout (header 44, sense at 48, data at 80); the data or
// nothing when the command failed.
std::vector<std::uint8_t> DataIn(sim::Machine& m, hw::Handle h, const std::vector<std::uint8_t>& cdb, std::uint32_t length) {
    // One buffer serves as input and output, with at least 1024 bytes behind the 80 in front of
    // the data area.
    std::vector<std::uint8_t> buf(80 + std::max<std::uint32_t>(length, 1024), 0);
    buf[0] = 44;
    buf[6] = static_cast<std::uint8_t>(cdb.size());
    buf[7] = 24;
    buf[8] = 1;
    StoreLe32(&buf[12], length);
    StoreLe32(&buf[16], 10);
    // The offsets count from the start of the buffer: data at 80 and sense at 48, where 24 sense
    // bytes end at 72 and stay clear of the data. The command begins at 28, and the longest one of
    // 16 bytes ends exactly at the header's 44.
    StoreLe32(&buf[20], 80);
    StoreLe32(&buf[24], 48);
    std::memcpy(&buf[28], cdb.data(), cdb.size());
    std::uint32_t returned = 0;
    if (!m.IoControl(h, hw::kIoctlScsiPassThrough, buf.data(), static_cast<std::uint32_t>(buf.size()), buf.data(),
                     static_cast<std::uint32_t>(buf.size()), &returned) ||
        buf[2] != 0)
        return {};
    // The length field is read again after the call, because it then holds the number of bytes
    // really transferred.
    return std::vector<std::uint8_t>(buf.begin() + 80, buf.begin() + 80 + LoadLe32(&buf[12]));
}

}  // namespace

// Sparse images past 4 GiB and past 2^32 sectors: created by size=, opened again as existing
// files, sized, read and written at offsets that do not fit 32 bits, in both builds.
TEST_F(SimFixture, ImagesPastFourGiBAndTwoTiBAreSizedReadAndWritten) {
    // The rows pass the 32-bit limit in different places. On the 6 GiB image only byte offsets
    // exceed it; on the 3 TiB image with 512-byte sectors the sector numbers do too; with
    // 4096-byte sectors the numbers fit again while the offsets are beyond 2 TiB. The last sector
    // of each disk is included.
    struct Case {
        const char* name;
        const char* size;
        std::uint32_t sectorSize;
        std::uint64_t bytes;
        std::uint64_t sectors[3];  // sectors written and read back
    } cases[] = {
        {"six-gib", "6G", 512, 6ull << 30, {0, (5ull << 30) / 512 + 3, (6ull << 30) / 512 - 1}},
        {"three-tib", "3T", 512, 3ull << 40, {(1ull << 32) + 5, (5ull << 39) / 512, (3ull << 40) / 512 - 1}},
        {"three-tib-4k", "3T", 4096, 3ull << 40, {(1ull << 29) + 1, (5ull << 39) / 4096, (3ull << 40) / 4096 - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ + "/sim_large_" + c.name + ".img";
        std::remove(path.c_str());
        std::string line = std::string("controller hc0\nusb u on=hc0:1 vendor=1234 product=5678\n") + "disk d on=u image=\"" + path +
                           "\" sector=" + std::to_string(c.sectorSize) + " size=";
        for (int round = 0; round < 2; ++round) {
            // Round 0 creates the image; round 1 finds it as an existing file of that size.
            sim::Machine m;
            std::string error;
            // The second round asks for size=1 and still expects the full length, which shows that
            // the size of an existing file wins and that the image is not cut down.
            ASSERT_TRUE(m.LoadText(line + (round == 0 ? c.size : "1") + "\n", dir_, &error)) << error;
            hw::Handle h = m.Open("\\\\.\\PhysicalDrive0", hw::kGenericRead | hw::kGenericWrite, 3, hw::kOpenExisting, 0);
            ASSERT_NE(h, hw::kInvalidHandle);
            Io l = Ctl(m, h, hw::kIoctlDiskGetLengthInfo, {}, 8);
            ASSERT_TRUE(l.ok);
            EXPECT_EQ(LoadLe64(&l.out[0]), c.bytes);
            Io g = Ctl(m, h, hw::kIoctlDiskGetDriveGeometryEx, {}, 32);
            ASSERT_TRUE(g.ok);
            // The extended geometry places the disk's size in bytes behind the 24 bytes of plain
            // geometry.
            EXPECT_EQ(LoadLe64(&g.out[24]), c.bytes);
            std::vector<std::uint8_t> sector(c.sectorSize), back(c.sectorSize);
            for (std::uint64_t s : c.sectors) {
                SCOPED_TRACE(s);
                std::uint32_t done = 0;
                if (round == 0) {
                    std::memset(sector.data(), 0, sector.size());
                    // The sector carries its own number in the first eight bytes and a mark in its
                    // last byte, so a write to a wrapped offset or a transfer cut short shows up
                    // when it is read back.
                    for (int i = 0; i < 8; ++i) sector[i] = static_cast<std::uint8_t>(s >> (8 * i));
                    sector[c.sectorSize - 1] = 0xA5;
                    ASSERT_TRUE(m.WriteAt(h, s * c.sectorSize, sector.data(), c.sectorSize, &done));
                    EXPECT_EQ(done, c.sectorSize);
                }
                // In the second round nothing is written beforehand, so the data must have come
                // from the file that the first machine left behind.
                ASSERT_TRUE(m.ReadAt(h, s * c.sectorSize, back.data(), c.sectorSize, &done));
                EXPECT_EQ(LoadLe64(back.data()), s);
                EXPECT_EQ(back[c.sectorSize - 1], 0xA5);
            }
            // One sector past the end is refused, whatever the offset's width.
            std::uint32_t done = 0;
            EXPECT_FALSE(m.ReadAt(h, c.bytes, back.data(), c.sectorSize, &done));
            m.Close(h);
        }
        // The bytes sit at their 64-bit offsets in the file.
        for (std::uint64_t s : c.sectors) {
            // The file is read past the machine. A machine that cut offsets to 32 bits both when
            // writing and when reading would agree with itself but not with this check.
            auto bytes = simtest::ReadFileBytes(path, s * c.sectorSize, 8);
            ASSERT_EQ(bytes.size(), 8u);
            EXPECT_EQ(LoadLe64(bytes.data()), s);
        }
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.bytes);
        // Blocks are counted in units of 512 bytes. Less than 16 MiB may be allocated for an image
        // of up to 3 TiB, or the test would fill the disk it runs on.
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 16ull << 20) << "the image is not sparse";
#endif
        std::remove(path.c_str());
    }
}

// READ CAPACITY (10) answers 0xFFFFFFFF past 2^32 blocks; (16) gives the true last block.
TEST_F(SimFixture, ReadCapacitySixteenGivesTheSizePastTwoToThe32Blocks) {
    std::string path = dir_ + "/sim_capacity.img";
    // The 2 TiB row is the boundary: its last block is 4294967295, which is 0xFFFFFFFF as a true
    // number and also the value that sends a caller to the 16-byte command. The 1 TiB disk ends at
    // 2147483647 and fits the short form.
    struct Case {
        const char* size;
        std::uint64_t last;
        std::uint32_t last10;
    } cases[] = {
        {"2T", (2ull << 40) / 512 - 1, 0xFFFFFFFFu},  // exactly 2^32 blocks
        {"3T", (3ull << 40) / 512 - 1, 0xFFFFFFFFu},
        {"1T", (1ull << 40) / 512 - 1, std::uint32_t((1ull << 40) / 512 - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The rows share one path, and an existing image keeps its size, so the file of the row
        // before must be gone before the next is created.
        std::remove(path.c_str());
        {
            sim::Machine m;
            std::string error;
            ASSERT_TRUE(m.LoadText(std::string("controller hc0\nusb u on=hc0:1 vendor=1234 product=5678\ndisk d on=u image=\"") +
                                       path + "\" size=" + c.size + "\n",
                                   dir_, &error))
                << error;
            hw::Handle h = m.Open("\\\\.\\PhysicalDrive0", hw::kGenericRead | hw::kGenericWrite, 3, hw::kOpenExisting, 0);
            ASSERT_NE(h, hw::kInvalidHandle);
            auto ten = DataIn(m, h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
            ASSERT_EQ(ten.size(), 8u);
            EXPECT_EQ(Be32(ten, 0), c.last10);
            EXPECT_EQ(Be32(ten, 4), 512u);
            // The allocation length of 32 stands in byte 13 of this command. The answer starts
            // with the last block in eight bytes, followed by the block size in four, both most
            // significant byte first.
            auto sixteen = DataIn(m, h, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
            ASSERT_EQ(sixteen.size(), 32u);
            EXPECT_EQ(Be64(sixteen, 0), c.last);
            EXPECT_EQ(Be32(sixteen, 8), 512u);
            m.Close(h);
        }  // the machine closes the image before it is removed
        std::remove(path.c_str());
    }
}

// Sizes of the machine file: a T suffix; sizes that would wrap are refused.
TEST_F(SimFixture, SizesTakeTebibytesAndRefuseWrapping) {
    // The products do not fit 64 bits: 20000000T is about 2.2 times 10^19 against a limit of about
    // 1.8 times 10^19, and 36028797018963968s is 2^55 times 512, exactly 2^64, which would wrap to
    // 0. The row with a minus sign must not be read as a huge unsigned number.
    struct Case {
        const char* size;
        bool ok;
    } cases[] = {{"18446744073709551615K", false}, {"20000000T", false}, {"-1G", false}, {"36028797018963968s", false}};
    for (const Case& c : cases) {
        sim::Machine m;
        std::string error;
        std::string path = dir_ + "/sim_wrap.img";
        std::remove(path.c_str());
        EXPECT_EQ(m.LoadText(std::string("disk d on=sata image=\"") + path + "\" size=" + c.size + "\n", dir_, &error), c.ok)
            << c.size;
        if (!c.ok) {
            EXPECT_NE(error.find("bad size"), std::string::npos) << c.size << " -> " << error;
        }
        std::remove(path.c_str());
    }
}
