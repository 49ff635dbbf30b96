// The simulated machine's extended drive-layout requests: GUID partition tables read from the
// image (primary, else backup), MBR and blank disks, and tables written by the set request.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hw/drive_layout_ex.h"
#include "platform/hw/gpt.h"
#include "platform/hw/hardware.h"
#include "sim/machine.h"
#include "tests/sim_fixture.h"
#include "tests/support/host_shell.h"
#include "platform/base/bytes.h"

namespace {

using hw::DriveLayoutEx;
using hw::GptEntry;
using hw::Guid;

// Writes disk images with a GPT, an MBR or no table, loads them into a simulated machine and
// compares the answers to layout, geometry and partition requests with the table put in. PcEntries
// is the common reference: PutGpt stores it in an image, GptLayoutOf turns it into a set request,
// and ExpectPcLayout checks a decoded answer against it. Images are prepared first and then
// loaded; Reset closes them again before outside tools read them or the files are deleted. Results
// of set requests are checked three ways: by the get request, by the machine's record of writes,
// and by the bytes in the file.
const Guid kDiskId = {0x5EED0001, 0x0203, 0x0405, {6, 7, 8, 9, 10, 11, 12, 13}};

// The number shows up in the first field and in the last byte, so PartId(1) is
// C0DE0001-1111-2222-0303-040405050601. The sgdisk test spells out the same GUIDs as text.
Guid PartId(std::uint32_t n) { return Guid{0xC0DE0000u + n, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, static_cast<std::uint8_t>(n)}}; }

// Five entries as a Windows PC carries them, placed in MiB steps.
std::vector<GptEntry> PcEntries(std::uint32_t ss) {
    // Sectors per MiB: 2048 for 512-byte sectors, 256 for 4096-byte ones. Placing entries in MiB
    // gives both sizes the same byte offsets.
    const std::uint64_t mib = (1u << 20) / ss;
    struct E {
        Guid type;
        std::uint64_t startMib, mibs, attributes;
        const char16_t* name;
    };
    // The entries follow each other without gaps from 1 MiB to 11 MiB. The recovery entry covers
    // two special cases, an empty name and attributes with bits 0 and 63 set.
    const E table[] = {
        {hw::kGptTypeEfiSystem, 1, 2, 0, u"EFI system partition"},
        {hw::kGptTypeMicrosoftReserved, 3, 1, 0, u"Microsoft reserved partition"},
        {hw::kGptTypeBasicData, 4, 4, 0, u"Basic data partition"},
        {hw::kGptTypeRecovery, 8, 1, 0x8000000000000001ull, u""},
        {hw::kGptTypeLinuxData, 9, 2, 0, u"root"},
    };
    std::vector<GptEntry> r;
    std::uint32_t n = 1;
    for (const E& e : table) {
        GptEntry g;
        g.TypeGuid = e.type;
        g.UniqueGuid = PartId(n++);
        g.FirstLba = e.startMib * mib;
        // The last sector is inclusive. With 512-byte sectors the first entry runs from 2048 to (1
        // + 2) * 2048 - 1 = 6143.
        g.LastLba = (e.startMib + e.mibs) * mib - 1;
        g.Attributes = e.attributes;
        g.Name = e.name;
        r.push_back(g);
    }
    return r;
}

// Overwrites bytes in place or extends the file; the mode needs an existing file and keeps the
// rest of it. A failed assertion leaves this function only, so the caller goes on with the test
// marked as failed.
void PutBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
#ifdef _WIN32
    ASSERT_EQ(0, _fseeki64(f, static_cast<long long>(offset), SEEK_SET));
#else
    ASSERT_EQ(0, fseeko(f, static_cast<off_t>(offset), SEEK_SET));
#endif
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
}

// A zero image of `sectors` sectors.
void BlankImage(const std::string& path, std::uint32_t ss, std::uint64_t sectors) {
    // Opening for writing cuts an existing file to nothing, which removes the table of an earlier
    // case.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fclose(f);
    // One zero byte at the last position gives the file its full size; the gap before it reads as
    // zeros. For 32768 sectors of 512 bytes that byte is at 16777215. `sectors` must not be 0.
    PutBytes(path, sectors * ss - 1, {0});
}

// Places the table in three pieces: the protective MBR in sector 0, header and array from sector
// 1, and the backup from its entry array on, with its header in the last sector.
void PutGpt(const std::string& path, std::uint32_t ss, std::uint64_t sectors, const std::vector<GptEntry>& entries) {
    hw::GptImage t;
    ASSERT_TRUE(hw::BuildGpt(kDiskId, entries, sectors, ss, hw::kGptEntryCount, &t));
    PutBytes(path, 0, t.Mbr);
    PutBytes(path, ss, t.Primary);
    PutBytes(path, t.Placement.BackupEntryLba * ss, t.Backup);
}

#ifndef _WIN32
// The tools' own check of a table: sgdisk -v for 512-byte sectors; fdisk's verify with -b 4096
// for 4096-byte sectors (sgdisk takes 512 for every plain file).
::testing::AssertionResult ToolsFindNoProblem(const std::string& image, std::uint32_t ss) {
    // fdisk is driven through its prompts: v verifies, q leaves without writing.
    const std::string check = ss == 512 ? "sgdisk -v '" + image + "' 2>&1" : "printf 'v\\nq\\n' | fdisk -b 4096 '" + image + "' 2>&1";
    std::string v = hosttest::Capture(check);
    // The verdict comes from the printed text, and the whole output goes into the failure message.
    if (v.find(ss == 512 ? "No problems found" : "No errors detected") == std::string::npos)
        return ::testing::AssertionFailure() << check << ":\n" << v;
    return ::testing::AssertionSuccess();
}
#endif

// Outcome of one control request; `error` is 0 on success, and `out` keeps its full size even if
// fewer bytes were returned.
struct Io {
    bool ok = false;
    std::uint32_t error = 0;
    std::uint32_t returned = 0;
    std::vector<std::uint8_t> out;
};

// Holds one machine at a time and replaces it for each case, so a single test can run many disks.
// Disk 0 is the source and disk 1 the target.
class SimGptTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (auto& c : tag) if (c == '/') c = '_';
        src_ = simtest::WorkDir() + "/simgpt_src_" + tag + ".img";
        tgt_ = simtest::WorkDir() + "/simgpt_tgt_" + tag + ".img";
    }
    void TearDown() override {
        // The machine has to let go of its images before they are removed.
        Reset();
        std::remove(src_.c_str());
        std::remove(tgt_.c_str());
    }
    // The dock with the source in bay A and the target in bay B, each with its sector size.
    void Load(std::uint32_t srcSector, std::uint32_t tgtSector, const std::string& extra = std::string()) {
        std::string text = "controller hc0 ports=4\n"
                           "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\"\n"
                           "disk src on=dock bay=A image=\"" + src_ + "\" sector=" + std::to_string(srcSector) + "\n"
                           "disk tgt on=dock bay=B image=\"" + tgt_ + "\" sector=" + std::to_string(tgtSector) + "\n" + extra;
        // Loading starts from a new machine, so neither disks nor recorded writes carry over from
        // the last case.
        Reset();
        std::string error;
        ASSERT_TRUE(m_->LoadText(text, simtest::WorkDir(), &error)) << error;
        hw::SetHardware(m_.get());
    }
    // Disk numbers follow the order of the disk lines in the machine text. Without `write` the
    // handle has read access only, which the access-denied check uses.
    hw::Handle Open(int disk, bool write = true) {
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk);
        return m_->Open(path, hw::kGenericRead | (write ? std::uint32_t(hw::kGenericWrite) : 0u), hw::kFileShareRead | hw::kFileShareWrite,
                       hw::kOpenExisting, 0);
    }
    Io Ctl(hw::Handle h, std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outSize) {
        Io r;
        // The filler makes bytes that the request did not write stand out from real zeros.
        r.out.assign(outSize, 0xCC);
        // Clears the last error, so an error read after a failure belongs to this request.
        m_->SetLastError(0);
        // Empty buffers are passed as null with size 0, as for a request without input or output.
        r.ok = m_->IoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<std::uint32_t>(in.size()),
                            outSize ? r.out.data() : nullptr, outSize, &r.returned);
        r.error = r.ok ? 0 : m_->LastError();
        return r;
    }
    bool GetLayout(int disk, DriveLayoutEx* layout) {
        hw::Handle h = Open(disk, false);
        // 64 KiB is ample: a full table of 128 entries takes 48 + 128 * 144 = 18480 bytes.
        Io r = Ctl(h, hw::kIoctlDiskGetDriveLayoutEx, {}, 64 * 1024);
        m_->Close(h);
        EXPECT_TRUE(r.ok) << r.error;
        // The answer has to be a 48-byte head plus whole entries of 144 bytes. Five entries give
        // 768: (768 - 48) / 144 = 5, which leads back to 768.
        EXPECT_EQ(hw::DriveLayoutExSize((r.returned - 48) / 144), r.returned);
        return r.ok && hw::DecodeDriveLayoutEx(r.out.data(), r.returned, layout);
    }
    // Returns the raw outcome without checking it, because many callers expect a refusal and
    // compare the error.
    Io SetLayout(int disk, const DriveLayoutEx& layout, bool write = true) {
        hw::Handle h = Open(disk, write);
        Io r = Ctl(h, hw::kIoctlDiskSetDriveLayoutEx, hw::EncodeDriveLayoutEx(layout), 0);
        m_->Close(h);
        return r;
    }

    // A new machine (the old one closes its images).
    void Reset() {
        // Detaches the global pointer first, since the next line destroys the machine it may refer
        // to.
        hw::SetHardware(nullptr);
        m_.reset(new sim::Machine());
    }

    // Held by pointer so that Reset can swap machines within a test; it is never null.
    std::unique_ptr<sim::Machine> m_{new sim::Machine()};
    std::string src_, tgt_;
};

// Compares a decoded GPT answer with the entries in `want`, turning sector numbers into the byte
// offsets that the answer uses. The disk GUID is left to the callers.
void ExpectPcLayout(const DriveLayoutEx& l, std::uint32_t ss, std::uint64_t sectors, const std::vector<GptEntry>& want,
                    const char* what) {
    ASSERT_EQ(hw::kPartitionStyleGpt, l.PartitionStyle) << what;
    // The array holds 128 entries of 128 bytes, 16384 in all: 32 sectors of 512 or 4 sectors of
    // 4096.
    const std::uint64_t arraySectors = 16384 / ss;
    // Usable space starts after the MBR, the header and the array: (2 + 32) * 512 = 17408, or (2 +
    // 4) * 4096 = 24576.
    EXPECT_EQ((2 + arraySectors) * ss, l.StartingUsableOffset) << what;
    // Two arrays, two headers and the MBR are not usable. Of 32768 sectors of 512 bytes, 32768 -
    // 64 - 3 = 32701 remain.
    EXPECT_EQ((sectors - 2 * arraySectors - 3) * ss, l.UsableLength) << what;
    EXPECT_EQ(128u, l.MaxPartitionCount) << what;
    // Stops here on a wrong count, because the loop indexes the answer by the expected entries.
    ASSERT_EQ(want.size(), l.Partitions.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const hw::PartitionInfoEx& p = l.Partitions[i];
        EXPECT_EQ(hw::kPartitionStyleGpt, p.PartitionStyle) << what << " " << i;
        // Partition numbers start at 1, in the order of the array.
        EXPECT_EQ(i + 1, p.PartitionNumber) << what;
        EXPECT_EQ(want[i].FirstLba * ss, p.StartingOffset) << what << " " << i;
        // Both ends belong to the partition, hence the added 1.
        EXPECT_EQ((want[i].LastLba - want[i].FirstLba + 1) * ss, p.PartitionLength) << what << " " << i;
        EXPECT_EQ(want[i].TypeGuid, p.GptPartitionType) << what << " " << i;
        EXPECT_EQ(want[i].UniqueGuid, p.GptPartitionId) << what << " " << i;
        EXPECT_EQ(want[i].Attributes, p.Attributes) << what << " " << i;
        EXPECT_TRUE(want[i].Name == p.Name) << what << " " << i;
    }
}

// The get request on disks as users have them: the answer's style, entries and the backup flag.
TEST_F(SimGptTest, GetLayoutAnswersTheDisksTable) {
    struct Case {
        const char* what;
        std::uint32_t ss;
        std::uint64_t sectors;
        enum { Gpt, Mbr, Blank } table;
        std::vector<std::uint64_t> damage;  // byte offsets to invert after writing the table
        std::uint32_t style;                // expected answer
        bool fromBackup;                    // the window's "read from the backup" (the disk layer reads it itself)
        std::string faults = std::string(); // fault lines of the source disk
    };
    // Both give a disk of 16 MiB.
    const std::uint64_t s512 = 32768, s4k = 4096;
    // Damage at 512 + 16 hits the checksum field of the primary header. Damage at 2 * 4096 + 130
    // hits the second 128-byte entry of the primary array, which its checksum covers. With the
    // backup header damaged as well, just the protective MBR is left and the disk answers as MBR.
    // Sector 5 lies inside the primary array, sectors 2 to 33, so an unreadable sector has to lead
    // to the backup just as damaged bytes do.
    const std::vector<Case> cases = {
        {"512-byte sectors", 512, s512, Case::Gpt, {}, hw::kPartitionStyleGpt, false},
        {"4096-byte sectors", 4096, s4k, Case::Gpt, {}, hw::kPartitionStyleGpt, false},
        {"damaged primary header", 512, s512, Case::Gpt, {512 + 16}, hw::kPartitionStyleGpt, true},
        {"damaged primary array, 4096", 4096, s4k, Case::Gpt, {2 * 4096 + 130}, hw::kPartitionStyleGpt, true},
        {"both tables damaged", 512, s512, Case::Gpt, {512 + 16, (s512 - 1) * 512 + 16}, hw::kPartitionStyleMbr, false},
        {"MBR disk", 512, s512, Case::Mbr, {}, hw::kPartitionStyleMbr, false},
        {"blank disk", 4096, s4k, Case::Blank, {}, hw::kPartitionStyleRaw, false},
        {"unreadable primary array sector", 512, s512, Case::Gpt, {}, hw::kPartitionStyleGpt, true,
         "fault unreadable disk=src first=5 count=1\n"},
        {"host transfer limit of one sector", 4096, s4k, Case::Gpt, {}, hw::kPartitionStyleGpt, false,
         "fault transfer-limit disk=src bytes=4096\n"},
    };
    for (const Case& c : cases) {
        BlankImage(src_, c.ss, c.sectors);
        BlankImage(tgt_, 512, 2048);
        if (c.table == Case::Gpt) PutGpt(src_, c.ss, c.sectors, PcEntries(c.ss));
        if (c.table == Case::Mbr) {
            // A single entry of type 07 in the first slot at 446, from sector 2048 with 4096
            // sectors; the other three slots stay zero.
            std::vector<std::uint8_t> mbr(512, 0);
            StoreLe32(&mbr[440], 0xABCD1234);
            mbr[446 + 4] = 0x07;
            StoreLe32(&mbr[446 + 8], 2048);
            StoreLe32(&mbr[446 + 12], 4096);
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
            PutBytes(src_, 0, mbr);
        }
        for (std::uint64_t at : c.damage) {
            std::vector<std::uint8_t> b = simtest::ReadFileBytes(src_, at, 1);
            ASSERT_EQ(1u, b.size());
            // Inverting the bits changes the byte whatever its value was, which a fixed value
            // could not promise.
            PutBytes(src_, at, {static_cast<std::uint8_t>(b[0] ^ 0xFF)});
        }
        Reset();
        Load(c.ss, 512, c.faults);
        DriveLayoutEx l;
        ASSERT_TRUE(GetLayout(0, &l)) << c.what;
        ASSERT_EQ(c.style, l.PartitionStyle) << c.what;
        if (c.style == hw::kPartitionStyleGpt) {
            ExpectPcLayout(l, c.ss, c.sectors, PcEntries(c.ss), c.what);
            EXPECT_EQ(kDiskId, l.DiskId) << c.what;
            // The flag travels outside the system answer: the disk layer reads the headers itself,
            // through positioned reads of the disk (one sector each, within any transfer limit).
            hw::GptDisk gpt;
            hw::Handle disk = Open(0, false);
            auto read = [&](std::uint64_t lba, std::uint32_t count, void* buffer) {
                // Goes sector by sector so that the case with a limit of 4096 bytes per transfer
                // can pass. The first failing sector fails the whole read, which is how ReadGpt
                // learns of the unreadable array.
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::uint32_t done = 0;
                    if (!m_->ReadAt(disk, (lba + i) * c.ss, static_cast<std::uint8_t*>(buffer) + std::size_t(i) * c.ss, c.ss, &done))
                        return false;
                }
                return true;
            };
            ASSERT_TRUE(hw::ReadGpt(read, c.sectors, c.ss, &gpt)) << c.what;
            m_->Close(disk);
            EXPECT_EQ(c.fromBackup, gpt.FromBackup) << c.what;
        } else if (c.style == hw::kPartitionStyleMbr) {
            // An MBR answer lists four entries, with unused slots as type 0.
            ASSERT_EQ(4u, l.Partitions.size()) << c.what;
            if (c.table == Case::Mbr) {
                EXPECT_EQ(0xABCD1234u, l.Signature) << c.what;
                EXPECT_EQ(0x07, l.Partitions[0].PartitionType) << c.what;
                EXPECT_EQ(2048u * 512, l.Partitions[0].StartingOffset) << c.what;
                EXPECT_TRUE(l.Partitions[0].RecognizedPartition) << c.what;
            } else {
                // The damaged GPT disk still has its protective MBR, so that entry is what the
                // answer shows.
                EXPECT_EQ(hw::kMbrTypeProtective, l.Partitions[0].PartitionType) << c.what << ": only the protective entry";
            }
            EXPECT_EQ(0, l.Partitions[1].PartitionType) << c.what;
        } else {
            // A blank disk is reported as raw, without empty entries.
            EXPECT_EQ(0u, l.Partitions.size()) << c.what;
        }
        // Geometry-ex's partition information names the same style (and the disk GUID for GPT).
        hw::Handle h = Open(0, false);
        // Geometry and disk size fill the first 32 bytes. The partition information follows with
        // its size at 32, style at 36 and, for GPT, the 16-byte disk GUID at 40, which ends at 56.
        Io g = Ctl(h, hw::kIoctlDiskGetDriveGeometryEx, {}, 56);
        m_->Close(h);
        ASSERT_TRUE(g.ok) << c.what;
        EXPECT_EQ(c.style, LoadLe32(&g.out[36])) << c.what;
        if (c.style == hw::kPartitionStyleGpt) {
            EXPECT_EQ(kDiskId, hw::GetGuid(&g.out[40])) << c.what;
        }
        // Closes the images before the next case rewrites them.
        Reset();
    }
}

TEST_F(SimGptTest, GetLayoutAsksForRoomAndVolumesLieOnGptEntries) {
    const std::uint64_t sectors = 32768;
    BlankImage(src_, 512, sectors);
    BlankImage(tgt_, 512, 2048);
    PutGpt(src_, 512, sectors, PcEntries(512));
    Load(512, 512, "volume E on=src:1 fs=FAT32\nvolume F on=src:3 fs=NTFS\n");
    hw::Handle h = Open(0, false);
    // Room for five entries: 48 + 720 = 768 bytes.
    const std::uint32_t whole = 48 + 5 * 144;
    // No size below the whole gets a partial answer: nothing at all, the head alone, and one byte
    // too few fail alike with 0 bytes returned.
    for (std::uint32_t size : {0u, 48u, whole - 1}) {
        Io r = Ctl(h, hw::kIoctlDiskGetDriveLayoutEx, {}, size);
        EXPECT_FALSE(r.ok) << size;
        EXPECT_EQ(hw::kErrorInsufficientBuffer, r.error) << size;
        EXPECT_EQ(0u, r.returned) << size;
    }
    Io r = Ctl(h, hw::kIoctlDiskGetDriveLayoutEx, {}, whole);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(whole, r.returned);
    m_->Close(h);
    // A volume's partition information is its GPT entry's place.
    hw::Handle v = m_->Open("\\\\.\\F:", hw::kGenericRead, hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
    ASSERT_NE(hw::kInvalidHandle, v);
    Io p = Ctl(v, hw::kIoctlDiskGetPartitionInfo, {}, 32);
    ASSERT_TRUE(p.ok);
    // F: lies on the third entry, which starts at 4 MiB and is 4 MiB long. The answer has the
    // start at 0, the length at 8 and the partition number at 20.
    EXPECT_EQ(4u << 20, LoadLe64(&p.out[0]));
    EXPECT_EQ(4u << 20, LoadLe64(&p.out[8]));
    EXPECT_EQ(3u, LoadLe32(&p.out[20]));
    m_->Close(v);
    // A machine file naming a partition the GPT lacks is refused.
    sim::Machine other;
    std::string error;
    // The image has five entries, so partition 6 must fail the load. This second machine is never
    // made the global hardware.
    EXPECT_FALSE(other.LoadText("controller hc0\nusb d on=hc0:1\ndisk s on=d image=\"" + src_ + "\"\nvolume E on=s:6\n",
                                simtest::WorkDir(), &error));
    // The message has to name the missing partition, not merely report a failure.
    EXPECT_NE(std::string::npos, error.find("no partition 6")) << error;
}

// Partition-info-ex of volumes on GPT entries and of the whole disk.
TEST_F(SimGptTest, PartitionInfoExOfVolumesAndDisks) {
    const std::uint64_t sectors = 4096;
    BlankImage(src_, 4096, sectors);
    BlankImage(tgt_, 512, 2048);
    PutGpt(src_, 4096, sectors, PcEntries(4096));
    Load(4096, 512, "volume E on=src:1 fs=FAT32\nvolume F on=src:4 fs=NTFS\n");
    struct Case {
        const char* path;
        std::uint32_t style;
        std::uint64_t offset, length;
        std::uint32_t number;
        std::size_t entry;  // PcEntries index for GPT volumes
    };
    // The offsets come from PcEntries: entry 1 covers 1 to 3 MiB and entry 4 covers 8 to 9 MiB.
    // The whole disk answers with offset 0, its full 16 MiB and number 0; SIZE_MAX marks that
    // there is no entry to compare.
    const Case cases[] = {
        {"\\\\.\\E:", hw::kPartitionStyleGpt, 1u << 20, 2u << 20, 1, 0},
        {"\\\\.\\F:", hw::kPartitionStyleGpt, 8u << 20, 1u << 20, 4, 3},
        {"\\\\.\\PhysicalDrive0", hw::kPartitionStyleGpt, 0, sectors * 4096, 0, SIZE_MAX},
    };
    for (const Case& c : cases) {
        hw::Handle h = m_->Open(c.path, hw::kGenericRead, hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
        ASSERT_NE(hw::kInvalidHandle, h) << c.path;
        // One byte less than the 144 bytes of a single entry.
        Io small = Ctl(h, hw::kIoctlDiskGetPartitionInfoEx, {}, 143);
        EXPECT_EQ(hw::kErrorInsufficientBuffer, small.error) << c.path;
        Io r = Ctl(h, hw::kIoctlDiskGetPartitionInfoEx, {}, 144);
        m_->Close(h);
        ASSERT_TRUE(r.ok) << c.path;
        ASSERT_EQ(144u, r.returned);
        // Puts a 48-byte layout head with an entry count of 1 at offset 4 before the answer, so
        // the layout decoder can read a lone entry. The style checked below is the entry's own,
        // not the one in this head.
        std::vector<std::uint8_t> bytes(48, 0);
        StoreLe32(&bytes[4], 1);
        bytes.insert(bytes.end(), r.out.begin(), r.out.end());
        DriveLayoutEx one;
        ASSERT_TRUE(hw::DecodeDriveLayoutEx(bytes.data(), bytes.size(), &one));
        const hw::PartitionInfoEx& p = one.Partitions[0];
        EXPECT_EQ(c.style, p.PartitionStyle) << c.path;
        EXPECT_EQ(c.offset, p.StartingOffset) << c.path;
        EXPECT_EQ(c.length, p.PartitionLength) << c.path;
        EXPECT_EQ(c.number, p.PartitionNumber) << c.path;
        // The whole disk has no entry, so its GUIDs and attributes are not compared.
        if (c.entry != SIZE_MAX) {
            EXPECT_EQ(PcEntries(4096)[c.entry].TypeGuid, p.GptPartitionType) << c.path;
            EXPECT_EQ(PcEntries(4096)[c.entry].UniqueGuid, p.GptPartitionId) << c.path;
            EXPECT_EQ(PcEntries(4096)[c.entry].Attributes, p.Attributes) << c.path;
        }
    }
}

// Builds the set request that should produce exactly these entries. It checks nothing, so the
// refusal cases can pass broken entries through it.
DriveLayoutEx GptLayoutOf(const std::vector<GptEntry>& entries, std::uint32_t ss) {
    DriveLayoutEx l;
    l.PartitionStyle = hw::kPartitionStyleGpt;
    l.DiskId = kDiskId;
    l.MaxPartitionCount = 128;
    std::uint32_t n = 1;
    for (const GptEntry& e : entries) {
        hw::PartitionInfoEx p;
        p.PartitionStyle = hw::kPartitionStyleGpt;
        // Requests count in bytes. The first entry, sectors 2048 to 6143 of 512 bytes, becomes
        // offset 1 MiB and length 4096 * 512 = 2 MiB.
        p.StartingOffset = e.FirstLba * ss;
        p.PartitionLength = (e.LastLba - e.FirstLba + 1) * ss;
        p.PartitionNumber = n++;
        p.RewritePartition = true;
        p.GptPartitionType = e.TypeGuid;
        p.GptPartitionId = e.UniqueGuid;
        p.Attributes = e.Attributes;
        p.Name = e.Name;
        l.Partitions.push_back(p);
    }
    return l;
}

// The set request writes the protective MBR, both tables with their CRCs and nothing else, as
// table writes; the get request reads the same table back.
TEST_F(SimGptTest, SetLayoutWritesBothTablesAndNothingElse) {
    for (std::uint32_t ss : {512u, 4096u}) {
        // Both make a disk of 32 MiB.
        const std::uint64_t sectors = ss == 512 ? 65536 : 8192;
        const std::uint64_t arraySectors = 16384 / ss;
        // Load describes two disks, so the source needs an image even though this test must never
        // write to it.
        BlankImage(src_, 512, 2048);
        BlankImage(tgt_, ss, sectors);
        Reset();
        Load(512, ss);
        Io r = SetLayout(1, GptLayoutOf(PcEntries(ss), ss));
        ASSERT_TRUE(r.ok) << ss << " error " << r.error;
        // With 512-byte sectors the allowed ranges are 0 to 33 at the front and 33 sectors from
        // 65536 - 1 - 32 = 65503 at the end. A write into the space between them fails the check.
        EXPECT_TRUE(m_->WritesWithin("tgt", {{0, 2 + arraySectors}, {sectors - 1 - arraySectors, arraySectors + 1}})) << ss;
        EXPECT_EQ(3u, m_->WritesTo("tgt").size()) << ss;
        // The record separates writes made by the layout request from those a program sends
        // through a handle.
        for (const sim::SimWrite& w : m_->WritesTo("tgt")) EXPECT_EQ(sim::SimWrite::Layout, w.source) << ss;
        EXPECT_TRUE(m_->NeverWritten("src")) << ss;
        DriveLayoutEx l;
        ASSERT_TRUE(GetLayout(1, &l));
        ExpectPcLayout(l, ss, sectors, PcEntries(ss), ss == 512 ? "set 512" : "set 4096");
#ifndef _WIN32
        // The machine closes the image first, so the outside tool sees the finished file.
        Reset();
        EXPECT_TRUE(ToolsFindNoProblem(tgt_, ss));
#endif
    }
}

// Clearing and switching styles, and requests that must be refused without a write.
TEST_F(SimGptTest, SetLayoutClearsSwitchesAndRefuses) {
    const std::uint64_t sectors = 32768;
    // Gives each step a target with the five-entry GPT and a new machine. PutGpt writes to the
    // file directly, so the machine's record of writes starts out empty.
    auto fresh = [&](std::string extra = std::string()) {
        BlankImage(src_, 512, 2048);
        BlankImage(tgt_, 512, sectors);
        PutGpt(tgt_, 512, sectors, PcEntries(512));
        Reset();
        Load(512, 512, extra);
    };
    // An empty GPT: the disk stays GPT with no entries (the clear step on a GPT target).
    fresh();
    // An empty list with GPT style still has the disk GUID, which must survive the request.
    DriveLayoutEx empty = GptLayoutOf({}, 512);
    ASSERT_TRUE(SetLayout(1, empty).ok);
    DriveLayoutEx l;
    ASSERT_TRUE(GetLayout(1, &l));
    EXPECT_EQ(hw::kPartitionStyleGpt, l.PartitionStyle);
    EXPECT_EQ(0u, l.Partitions.size());
    EXPECT_EQ(kDiskId, l.DiskId);

    // RAW: the protective MBR and both headers are zeroed; nothing else is written.
    fresh();
    // Left at its defaults, a layout asks for the raw style.
    DriveLayoutEx raw;
    ASSERT_TRUE(SetLayout(1, raw).ok);
    // Sectors 0 and 1 hold the MBR and the primary header, the last sector the backup header. The
    // entry arrays stay on the disk, but no header refers to them any more.
    EXPECT_TRUE(m_->WritesWithin("tgt", {{0, 2}, {sectors - 1, 1}}));
    EXPECT_EQ(3u, m_->WritesTo("tgt").size());
    ASSERT_TRUE(GetLayout(1, &l));
    EXPECT_EQ(hw::kPartitionStyleRaw, l.PartitionStyle);
    for (std::uint64_t lba : {std::uint64_t(0), std::uint64_t(1), sectors - 1})
        EXPECT_EQ(std::vector<std::uint8_t>(512, 0), simtest::ReadFileBytes(tgt_, lba * 512, 512)) << lba;

    // MBR style on a GPT disk: the MBR table, and the stale GPT headers zeroed.
    fresh();
    DriveLayoutEx mbr;
    mbr.PartitionStyle = hw::kPartitionStyleMbr;
    mbr.Signature = 0x0BADCAFE;
    // The three slots left at their defaults are the unused entries. This layout serves again
    // below, on a disk without a GPT and cut down to three entries.
    mbr.Partitions.resize(4);
    mbr.Partitions[0].PartitionStyle = hw::kPartitionStyleMbr;
    mbr.Partitions[0].StartingOffset = 2048 * 512;
    mbr.Partitions[0].PartitionLength = 4096 * 512;
    mbr.Partitions[0].PartitionType = 0x07;
    mbr.Partitions[0].RewritePartition = true;
    ASSERT_TRUE(SetLayout(1, mbr).ok);
    EXPECT_TRUE(m_->WritesWithin("tgt", {{0, 2}, {sectors - 1, 1}}));
    ASSERT_TRUE(GetLayout(1, &l));
    ASSERT_EQ(hw::kPartitionStyleMbr, l.PartitionStyle);
    EXPECT_EQ(0x0BADCAFEu, l.Signature);
    ASSERT_EQ(4u, l.Partitions.size());
    EXPECT_EQ(0x07, l.Partitions[0].PartitionType);
    EXPECT_EQ(2048u * 512, l.Partitions[0].StartingOffset);
    // Sector 1 held the primary header; if it stayed, the old GPT could still be found behind the
    // new MBR.
    EXPECT_EQ(std::vector<std::uint8_t>(512, 0), simtest::ReadFileBytes(tgt_, 512, 512));

    // MBR style on an MBR disk leaves sector 1 and the last sector alone even when they hold
    // the header signature (they may be partition data).
    BlankImage(src_, 512, 2048);
    BlankImage(tgt_, 512, sectors);
    std::vector<std::uint8_t> data(512, 0x5A);
    // The signature alone must not count as a GPT: this image has no protective MBR in sector 0.
    std::memcpy(data.data(), "EFI PART", 8);
    PutBytes(tgt_, 512, data);
    PutBytes(tgt_, (sectors - 1) * 512, data);
    Reset();
    Load(512, 512);
    ASSERT_TRUE(SetLayout(1, mbr).ok);
    // Sector 0 is the one permitted write here, unlike on the GPT disk above.
    EXPECT_TRUE(m_->WritesWithin("tgt", {{0, 1}}));
    EXPECT_EQ(data, simtest::ReadFileBytes(tgt_, (sectors - 1) * 512, 512));

    // MBR entries come in groups of four, as in the legacy request.
    fresh();
    DriveLayoutEx three = mbr;
    three.Partitions.resize(3);
    EXPECT_EQ(hw::kErrorInvalidParameter, SetLayout(1, three).error);
    EXPECT_TRUE(m_->NeverWritten("tgt"));

    struct Refusal {
        const char* what;
        std::uint32_t error;
    };
    std::vector<GptEntry> overlap = PcEntries(512);
    // The second entry now starts at 6143, the last sector of the first one, so they share a
    // single sector.
    overlap[1].FirstLba = overlap[0].LastLba;
    std::vector<GptEntry> pastEnd = PcEntries(512);
    // Sector 32766 is the last one of the backup array, which starts at 32768 - 1 - 32 = 32735;
    // the last usable sector is 32734.
    pastEnd[4].LastLba = sectors - 2;
    std::vector<GptEntry> noId = PcEntries(512);
    noId[2].UniqueGuid = Guid();
    DriveLayoutEx noDisk = GptLayoutOf(PcEntries(512), 512);
    noDisk.DiskId = Guid();
    DriveLayoutEx unaligned = GptLayoutOf(PcEntries(512), 512);
    // 100 bytes past a sector start cannot be expressed as a sector number.
    unaligned.Partitions[0].StartingOffset += 100;
    DriveLayoutEx tooMany = GptLayoutOf(PcEntries(512), 512);
    // About a million entries of 128 bytes would need 128 MiB, more than the 16 MiB disk has.
    tooMany.MaxPartitionCount = 1u << 20;
    const std::vector<std::pair<Refusal, DriveLayoutEx>> refusals = {
        {{"overlapping entries", hw::kErrorInvalidParameter}, GptLayoutOf(overlap, 512)},
        {{"entry in the backup array", hw::kErrorInvalidParameter}, GptLayoutOf(pastEnd, 512)},
        {{"null partition GUID", hw::kErrorInvalidParameter}, GptLayoutOf(noId, 512)},
        {{"null disk GUID", hw::kErrorInvalidParameter}, noDisk},
        {{"offset not on a sector", hw::kErrorInvalidParameter}, unaligned},
        {{"entry array too large", hw::kErrorInvalidParameter}, tooMany},
    };
    for (const auto& c : refusals) {
        fresh();
        // The first 64 sectors take in the MBR, the header and the whole primary array, so the
        // file itself confirms what the record of writes says.
        std::vector<std::uint8_t> before = simtest::ReadFileBytes(tgt_, 0, 64 * 512);
        Io r = SetLayout(1, c.second);
        EXPECT_FALSE(r.ok) << c.first.what;
        EXPECT_EQ(c.first.error, r.error) << c.first.what;
        EXPECT_TRUE(m_->NeverWritten("tgt")) << c.first.what;
        EXPECT_EQ(before, simtest::ReadFileBytes(tgt_, 0, 64 * 512)) << c.first.what;
    }
    // Bytes too short for what they announce, a handle without write access, a write-protected disk.
    fresh();
    std::vector<std::uint8_t> cut = hw::EncodeDriveLayoutEx(GptLayoutOf(PcEntries(512), 512));
    // Even a single missing byte at the end must refuse the request as a whole.
    cut.resize(cut.size() - 1);
    hw::Handle h = Open(1);
    Io r = Ctl(h, hw::kIoctlDiskSetDriveLayoutEx, cut, 0);
    m_->Close(h);
    EXPECT_EQ(hw::kErrorInvalidParameter, r.error);
    // The request is well formed; the read-only handle is the reason for the refusal.
    EXPECT_EQ(hw::kErrorAccessDenied, SetLayout(1, GptLayoutOf(PcEntries(512), 512), false).error);
    EXPECT_TRUE(m_->NeverWritten("tgt"));
    BlankImage(src_, 512, 2048);
    BlankImage(tgt_, 512, sectors);
    std::string error;
    Reset();
    // Uses its own machine text, because the one in Load describes a writable target. Disk t is
    // the second disk line and so still number 1.
    ASSERT_TRUE(m_->LoadText("controller hc0\nusb d on=hc0:1\ndisk s on=d image=\"" + src_ + "\"\ndisk t on=d image=\"" + tgt_ +
                                "\" writable=no\n",
                            simtest::WorkDir(), &error))
        << error;
    EXPECT_EQ(hw::kErrorWriteProtect, SetLayout(1, GptLayoutOf(PcEntries(512), 512)).error);
    EXPECT_TRUE(m_->NeverWritten("t"));
}

// A 3 TiB sparse disk (past 2^32 sectors): the table's positions and the protective MBR's
// clamped length, an entry past the 2 TiB mark, for both sector sizes.
TEST_F(SimGptTest, TablesPastTwoTebibytes) {
    for (std::uint32_t ss : {512u, 4096u}) {
        // The file must not exist, so that loading with size=3T starts from a new image and not
        // from one an earlier run left.
        std::remove(tgt_.c_str());
        BlankImage(src_, 512, 2048);
        // 3 TiB are 6442450944 sectors of 512 bytes, more than 32 bits can count, but 805306368
        // sectors of 4096 bytes, which still fit.
        const std::uint64_t sectors = (3ull << 40) / ss, mib = (1u << 20) / ss;
        Reset();
        std::string error;
        ASSERT_TRUE(m_->LoadText("controller hc0\nusb d on=hc0:1\ndisk s on=d image=\"" + src_ + "\"\ndisk t on=d image=\"" +
                                     tgt_ + "\" size=3T sector=" + std::to_string(ss) + "\n",
                                 simtest::WorkDir(), &error))
            << error;
        std::vector<GptEntry> e = PcEntries(ss);
        // With 512-byte sectors the start, 5368709120, is itself beyond 32 bits, so a cut-off
        // sector number would show in the comparison.
        e[4].FirstLba = (5ull << 39) / ss;              // 2.5 TiB
        e[4].LastLba = sectors - 1 - 16384 / ss - 1 - mib;  // up to 1 MiB before the backup array
        ASSERT_TRUE(SetLayout(1, GptLayoutOf(e, ss)).ok) << ss;
        DriveLayoutEx l;
        ASSERT_TRUE(GetLayout(1, &l));
        ExpectPcLayout(l, ss, sectors, e, ss == 512 ? "3 TiB, 512" : "3 TiB, 4096");
        std::vector<std::uint8_t> mbr = simtest::ReadFileBytes(tgt_, 0, 512);
        ASSERT_EQ(512u, mbr.size());
        // The MBR has 32 bits for the length. The disk of 512-byte sectors gets the maximum
        // 0xFFFFFFFF; the one of 4096-byte sectors gets its true 805306367.
        EXPECT_EQ(sectors - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(sectors - 1), LoadLe32(&mbr[446 + 12])) << ss;
        // Reads the signature of the backup header in the last sector, close to 3 TiB into the
        // file.
        std::vector<std::uint8_t> backup = simtest::ReadFileBytes(tgt_, (sectors - 1) * ss, 8);
        EXPECT_EQ(std::string("EFI PART"), std::string(backup.begin(), backup.end())) << ss;
        Reset();
#ifndef _WIN32
        EXPECT_TRUE(ToolsFindNoProblem(tgt_, ss));
#endif
        // The next sector size needs a new file, not the table just written.
        std::remove(tgt_.c_str());
    }
}

#ifndef _WIN32
// A table written by sgdisk reads the same through the simulator.
TEST_F(SimGptTest, GetLayoutReadsSgdisksTable) {
    const std::uint64_t sectors = 32768;
    BlankImage(src_, 512, sectors);
    BlankImage(tgt_, 512, 2048);
    // The sizes and GUIDs repeat PcEntries and kDiskId in sgdisk's notation. A start of 0 takes
    // the next free place, so the partitions follow each other from sector 2048 as in the table,
    // and attribute bits 0 and 63 make up the recovery entry's value.
    ASSERT_EQ(0, hosttest::Shell(std::string("sgdisk -U 5EED0001-0203-0405-0607-08090A0B0C0D"
                              " -n 1:2048:+2M -t 1:EF00 -c 1:'EFI system partition' -u 1:C0DE0001-1111-2222-0303-040405050601"
                              " -n 2:0:+1M -t 2:0C01 -c 2:'Microsoft reserved partition' -u 2:C0DE0002-1111-2222-0303-040405050602"
                              " -n 3:0:+4M -t 3:0700 -c 3:'Basic data partition' -u 3:C0DE0003-1111-2222-0303-040405050603"
                              " -n 4:0:+1M -t 4:2700 -u 4:C0DE0004-1111-2222-0303-040405050604 -A 4:set:0 -A 4:set:63"
                              " -n 5:0:+2M -t 5:8300 -c 5:root -u 5:C0DE0005-1111-2222-0303-040405050605 " +
                              src_ + " >/dev/null")));
    // Loaded after sgdisk has finished, so the simulator reads a table that its own code had no
    // part in.
    Load(512, 512);
    DriveLayoutEx l;
    ASSERT_TRUE(GetLayout(0, &l));
    ExpectPcLayout(l, 512, sectors, PcEntries(512), "sgdisk");
    EXPECT_EQ(kDiskId, l.DiskId);
}
#endif

}  // namespace
