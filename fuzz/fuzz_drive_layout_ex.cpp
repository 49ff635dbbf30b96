// Extended drive-layout answers and GUID partition tables from the input. Input: a selector byte
// (even: layout bytes follow; odd: a disk follows), then for a disk its sector count (u32),
// sector-size choice (u8) and records of a sector number (u32, the first record is sector 0) and
// one sector of bytes.
#include "fuzz/support/fuzz_support.h"
#include "platform/hw/drive_layout_ex.h"
#include "platform/hw/gpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    if ((in.U8() & 1) == 0) {
        hw::DriveLayoutEx layout;
        if (!hw::DecodeDriveLayoutEx(in.Here(), in.Remaining(), &layout)) return 0;
        fuzz::Check(hw::DriveLayoutExSize(layout.Partitions.size()) <= in.Remaining(), "entries lie in the bytes");
        std::vector<uint8_t> once = hw::EncodeDriveLayoutEx(layout);
        hw::DriveLayoutEx again;
        fuzz::Check(hw::DecodeDriveLayoutEx(once.data(), once.size(), &again), "an encoded layout decodes");
        fuzz::Check(hw::EncodeDriveLayoutEx(again) == once, "encode and decode are stable");
        std::vector<hw::GptEntry> entries;
        if (layout.PartitionStyle == hw::kPartitionStyleGpt && hw::GptEntriesOfLayout(layout, 512, &entries)) {
            hw::GptImage image;
            if (hw::BuildGpt(layout.DiskId, entries, 1u << 20, 512, hw::kGptEntryCount, &image))
                fuzz::Check(image.Primary.size() == 33 * 512 && image.Backup.size() == 33 * 512, "table sizes");
        }
        return 0;
    }
    uint64_t sectors = in.U32();
    static const uint32_t kSizes[] = {512, 4096};
    uint32_t sectorSize = kSizes[in.U8() & 1];
    fuzz::SparseDisk disk(sectors, sectorSize);
    int first = 1;
    while (in.Remaining() >= 4) {
        uint64_t at = first ? 0 : in.U32();
        first = 0;
        disk.Put(at, in.Block(sectorSize));
    }
    auto read = [&disk](uint64_t lba, uint32_t count, void* buffer) { return disk.ReadSectors(lba, buffer, count); };
    hw::GptDisk gpt;
    if (!hw::ReadGpt(read, sectors, sectorSize, &gpt)) return 0;
    fuzz::Check(gpt.PrimaryValid || gpt.BackupValid, "a table came from a sound header");
    fuzz::Check(gpt.FromBackup == !gpt.PrimaryValid, "the backup is used only for a damaged primary");
    for (const hw::GptEntry& e : gpt.Entries)
        fuzz::Check(e.FirstLba <= e.LastLba && e.LastLba < sectors, "entries lie within the disk");
    hw::DriveLayoutEx layout = hw::GptLayout(gpt, sectorSize);
    std::vector<uint8_t> bytes = hw::EncodeDriveLayoutEx(layout);
    hw::DriveLayoutEx back;
    fuzz::Check(hw::DecodeDriveLayoutEx(bytes.data(), bytes.size(), &back), "the layout answer decodes");
    return 0;
}
