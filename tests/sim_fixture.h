// Small machines for the simulator's own tests: image files with a hand-made partition table.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hw/hardware.h"
#include "sim/machine.h"
#include "platform/base/bytes.h"

namespace simtest {

// Builds five small disk images on file, describes a machine that uses them in the simulator's
// text format, and gives tests short calls into that machine. A test's path is SetUp (images named
// after the test), then Load (text to machine, machine to global hardware), then handles,
// interface paths or SCSI requests on m_. Nothing is loaded until the test calls Load, so
// machineKeys_ has to be filled before it. TearDown detaches the machine from the global hardware
// pointer and deletes the images. MakeImage and ReadFileBytes go to the image files directly, so a
// test can compare what the machine reports with the bytes on disk.
inline std::string WorkDir() {
    const char* w = std::getenv("KVEX_WORK");
    std::string dir = (w && *w) ? w : ".";
    return dir;
}

// One MBR entry for MakeImage; start and count are in sectors of the image's own size, not in
// bytes.
struct Part {
    std::uint8_t type;
    std::uint32_t start, count;
};

// Writes an image of `sectors` sectors; with parts, sector 0 holds an MBR (signature 0x5EED1234).
inline void MakeImage(const std::string& path, std::uint32_t sectorSize, std::uint32_t sectors, const std::vector<Part>& parts,
                      std::uint8_t fill = 0) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<std::uint8_t> s(sectorSize, fill);
    for (std::uint32_t i = 0; i < sectors; ++i) {
        // A non-zero fill makes sectors tell themselves apart: with 0x11, sector 5 reads 05 00 00
        // 00 11 11 and so on. A zero fill leaves plain zero sectors without numbers.
        if (fill) {
            s.assign(sectorSize, fill);
            StoreLe32(s.data(), i);  // sector number at its start
        }
        if (i == 0 && !parts.empty()) {
            std::vector<std::uint8_t> mbr(sectorSize, 0);
            StoreLe32(&mbr[440], 0x5EED1234);
            // The MBR table has four 16-byte slots from offset 446, so a fifth part is ignored.
            // Slot 1 starts at 446 + 16 = 462, with its type at 466, start at 470 and count at
            // 474. The first slot alone gets the active flag 0x80.
            for (std::size_t k = 0; k < parts.size() && k < 4; ++k) {
                std::uint8_t* e = &mbr[446 + 16 * k];
                e[0] = k == 0 ? 0x80 : 0;
                e[4] = parts[k].type;
                StoreLe32(e + 8, parts[k].start);
                StoreLe32(e + 12, parts[k].count);
            }
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
            std::fwrite(mbr.data(), 1, mbr.size(), f);
        } else {
            std::fwrite(s.data(), 1, s.size(), f);
        }
    }
    std::fclose(f);
}

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset, std::size_t size) {
    std::vector<std::uint8_t> r(size);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
#ifdef _WIN32
    // Offsets need 64 bits because images can be larger than 4 GiB.
    bool at = _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    bool at = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    std::size_t n = at ? std::fread(r.data(), 1, size, f) : 0;
    std::fclose(f);
    // A failed seek gives an empty result and a read past the end a short one, so callers see a
    // missing range by its size.
    r.resize(n);
    return r;
}

// Writes `bytes` into an existing image file at `offset`.
inline void WriteFileBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
#ifdef _WIN32
    ASSERT_EQ(_fseeki64(f, static_cast<long long>(offset), SEEK_SET), 0);
#else
    ASSERT_EQ(fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
#endif
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// A disk of `sectors` 512-byte sectors with one partition of random bytes (from `seed`) behind an
// exFAT boot sector: the clone copies it sector by sector.
inline void MakeRandomExfatDisk(const std::string& path, std::uint32_t sectors, std::uint32_t start,
                                std::uint32_t count, unsigned seed) {
    MakeImage(path, 512, sectors, {{0x07, start, count}});
    std::vector<std::uint8_t> data(std::size_t(count) * 512);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = std::uint8_t(x);
    }
    std::memset(data.data(), 0, 512);
    data[0] = 0xEB, data[1] = 0x76, data[2] = 0x90;
    std::memcpy(&data[3], "EXFAT   ", 8);
    data[510] = 0x55, data[511] = 0xAA;
    WriteFileBytes(path, std::uint64_t(start) * 512, data);
}

// A machine with one USB controller, the clone dock (two bays), an internal ATA disk with 4096-byte
// sectors, a SCSI disk, a DVD drive and a HID keyboard on an external hub.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = WorkDir();
        std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterized tests contain slashes, which would be taken as directories in the
        // file name.
        for (auto& c : tag) if (c == '/') c = '_';
        src_ = dir_ + "/sim_src_" + tag + ".img";
        tgt_ = dir_ + "/sim_tgt_" + tag + ".img";
        sys_ = dir_ + "/sim_sys_" + tag + ".img";
        scsi_ = dir_ + "/sim_scsi_" + tag + ".img";
        iso_ = dir_ + "/sim_dvd_" + tag + ".iso";
        // The two source partitions touch: 2048 + 8192 = 10240, where the second starts. The
        // 4096-byte disk has its partition at sector 256, which is 1 MiB, and it ends with the
        // disk at 256 + 1792 = 2048.
        MakeImage(src_, 512, 16384, {{0x06, 2048, 8192}, {0x07, 10240, 4096}}, 0x11);
        MakeImage(tgt_, 512, 20480, {});
        MakeImage(sys_, 4096, 2048, {{0x07, 256, 1792}});
        MakeImage(scsi_, 512, 4096, {});
        MakeImage(iso_, 2048, 64, {}, 0x22);
    }
    void TearDown() override {
        // Done while m_ still exists, so the global pointer is not left on a destroyed machine.
        hw::SetHardware(nullptr);
        for (auto* p : {&src_, &tgt_, &sys_, &scsi_, &iso_}) std::remove(p->c_str());
    }

    // Disks are numbered in the order of their lines: src 0, tgt 1, sys 2, big 3. Tests rely on
    // these numbers, so new disks belong in `extra`, which comes last.
    std::string MachineText(const std::string& extra = std::string()) const {
        return "machine windows=C:\\WINDOWS " + machineKeys_ + "\n"
               "controller hc0 ports=4\n"
               "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" product-name=\"Replikon Dock\" serial=DOCK01\n"
               "disk src on=dock bay=A image=\"" + src_ + "\" vendor=WDC product=\"WD5000\" revision=01.0\n"
               "disk tgt on=dock bay=B image=\"" + tgt_ + "\" vendor=ST product=\"ST1000\" revision=02.0\n"
               "disk sys on=sata image=\"" + sys_ + "\" sector=4096 model=\"KVEX SSD 64\" serial=SYS0001 revision=FW1\n"
               "disk big on=scsi image=\"" + scsi_ + "\" vendor=SEAGATE product=ST336 writable=no\n"
               "cdrom dvd on=ata image=\"" + iso_ + "\" profiles=0010,0008 current=0010\n"
               "hub hub1 on=hc0:2 ports=4\n"
               "usb kbd on=hub1:3 vendor=046D product=C31C class=hid speed=low manufacturer=Logi product-name=\"USB Keyboard\"\n"
               "hid kbdhid on=kbd input=9 output=2\n"
               "volume C on=sys:1 label=SYSTEM fs=NTFS free=1M\n"
               "volume E on=src:1 label=SOURCE fs=FAT16\n"
               "volume F on=src:2 label=DATA fs=NTFS\n"
               "volume G on=dvd fs=CDFS label=DVD\n" +
               extra;
    }

    void Load(const std::string& extra = std::string()) {
        std::string error;
        // A text that does not load ends Load here, before the machine becomes the global
        // hardware.
        ASSERT_TRUE(m_.LoadText(MachineText(extra), dir_, &error)) << error;
        hw::SetHardware(&m_);
    }

    hw::Handle OpenRw(const std::string& path) {
        return m_.Open(path, hw::kGenericRead | hw::kGenericWrite, hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
    }

    // Detail path of the n-th interface of a class (empty when absent).
    std::string InterfacePath(const hw::Guid& g, std::uint32_t index, hw::DevInst* node = nullptr) {
        hw::DevInfoSet set = m_.GetClassDevs(g, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
        std::string path;
        if (!m_.EnumDeviceInterface(set, g, index, &path, node)) path.clear();
        m_.DestroyDeviceInfoList(set);
        return path;
    }

    // Path of the disk with a given number (interface order follows the machine file).
    std::string DiskPath(int n) { return InterfacePath(hw::kGuidDiskInterface, static_cast<std::uint32_t>(n)); }

    // Asks twice: a null buffer first yields the length, then a string of that length is filled.
    // The two bracketed texts tell a property that is absent from one whose second read failed.
    std::string Property(hw::DevInst node, std::uint32_t prop) {
        std::uint32_t type = 0, len = 0;
        if (m_.GetDevNodeRegistryProperty(node, prop, &type, nullptr, &len) != hw::kCrBufferSmall) return "<none>";
        std::string v(len, '\0');
        if (m_.GetDevNodeRegistryProperty(node, prop, &type, &v[0], &len) != hw::kCrSuccess) return "<fail>";
        // The reported length counts the terminating zero, which is cut off here; length 0 gives
        // an empty string.
        v.resize(len ? len - 1 : 0);
        return v;
    }

    // SCSI pass-through in the 32-bit layout (header 44, sense at 48, data at 80).
    struct ScsiResult {
        bool ok = false;
        std::uint8_t status = 0xFF;
        std::uint32_t transferred = 0;
        std::uint32_t returned = 0;
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> sense;
    };
    ScsiResult Scsi(hw::Handle h, std::vector<std::uint8_t> cdb, bool in, std::uint32_t length,
                    const std::vector<std::uint8_t>& out = {}, bool wide = false) {
        // The 64-bit layout has wider offset fields, which moves the command block from 28 to 36
        // and the header's end from 44 to 56.
        const std::uint32_t header = wide ? 56 : 44, senseAt = wide ? 56 : 48, dataAt = wide ? 88 : 80;
        // Leaves at least 1024 data bytes even for a request of length 0.
        std::vector<std::uint8_t> buf(dataAt + std::max<std::uint32_t>(length, 1024), 0);
        buf[0] = static_cast<std::uint8_t>(header);
        buf[6] = static_cast<std::uint8_t>(cdb.size());
        buf[7] = 24;
        buf[8] = in ? 1 : 0;
        StoreLe32(&buf[12], length);
        StoreLe32(&buf[16], 10);
        if (wide) {
            StoreLe32(&buf[24], dataAt);
            StoreLe32(&buf[32], senseAt);
        } else {
            StoreLe32(&buf[20], dataAt);
            StoreLe32(&buf[24], senseAt);
        }
        std::memcpy(&buf[wide ? 36 : 28], cdb.data(), cdb.size());
        if (!out.empty()) std::memcpy(&buf[dataAt], out.data(), out.size());
        ScsiResult r;
        r.ok = m_.IoControl(h, hw::kIoctlScsiPassThrough, buf.data(), static_cast<std::uint32_t>(buf.size()), buf.data(),
                            static_cast<std::uint32_t>(buf.size()), &r.returned);
        // The buffer went in zeroed, so a call that leaves it untouched reads back as status 0
        // with the full length transferred; look at `ok` first.
        r.status = buf[2];
        r.transferred = LoadLe32(&buf[12]);
        if (in) r.data.assign(buf.begin() + dataAt, buf.begin() + dataAt + r.transferred);
        r.sense.assign(buf.begin() + senseAt, buf.begin() + senseAt + buf[7]);
        return r;
    }

    // Pads a command with zeros to 12 bytes; a longer one is cut to 12.
    static std::vector<std::uint8_t> Cdb12(std::initializer_list<std::uint8_t> head) {
        std::vector<std::uint8_t> c(head);
        c.resize(12, 0);
        return c;
    }
    // Puts the low 48 bits of v, lowest byte first, at bytes 4 to 9: 0x123456 becomes 56 34 12 00
    // 00 00. Two zero bytes complete the twelve.
    static std::vector<std::uint8_t> Sector48(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t bay, std::uint64_t v) {
        std::vector<std::uint8_t> r = {a, b, c, bay};
        for (int i = 0; i < 6; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        r.resize(12, 0);
        return r;
    }

    sim::Machine m_;
    std::string machineKeys_;
    std::string dir_, src_, tgt_, sys_, scsi_, iso_;
};

}  // namespace simtest
