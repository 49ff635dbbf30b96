/*
 * Gives fuzz runs a disk kept as a map of sectors, a check that aborts, a data path lookup and a
 * whole clone run between two memory disks. CloneVolume ties the engine together: it builds
 * reader, writer and step, runs Prepare and then Execute, and ends with the checks on the disks'
 * logs. ZeroWritten reads the same log, so it has to run before the next CloneVolume clears it.
 */
#include "fuzz/support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

bool SparseDisk::ReadSectors(uint64_t first, void* buffer, uint32_t count) {
    ++Reads;
    // Once first is below Sectors the subtraction cannot wrap, whereas first + count could near
    // 2^64.
    if (count == 0 || first >= Sectors || count > Sectors - first) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        auto it = Data.find(first + i);
        if (it == Data.end())
            std::memset(out + size_t(i) * Size, 0, Size);
        else
            std::memcpy(out + size_t(i) * Size, it->second.data(), Size);
    }
    return true;
}

bool SparseDisk::WriteSectors(uint64_t first, const void* buffer, uint32_t count) {
    ++Writes;
    if (count == 0 || first >= Sectors || count > Sectors - first) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) Data[first + i].assign(in + size_t(i) * Size, in + size_t(i + 1) * Size);
    return true;
}

void SparseDisk::Put(uint64_t sector, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> s(bytes);
    // Short data is padded with zeros and long data is cut, so the stored sector has the Size
    // bytes that ReadSectors copies without looking.
    s.resize(Size, 0);
    Data[sector] = s;
}

void Check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

std::string DataPath(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    if (v && *v) return v;
    return fallback;
}

}  // namespace fuzz

#include "clone/clone_process.h"
#include "clone/drive_stream.h"
#include "clone/engine_hooks.h"
#include "platform/hw/hardware.h"
#include "sim/machine.h"
#include "tests/support/mem_storage.h"

namespace fuzz {

int CloneVolume(clMemStorage& source, clMemStorage& target, uint64_t start, uint64_t sourceSectors,
                uint64_t targetSectors) {
    // An empty simulated machine and no engine pauses: the retry and clean-FAT waits cost nothing.
    static sim::Machine* machine = [] {
        auto* m = new sim::Machine;
        hw::SetHardware(m);
        SetEngineSleep([](uint32_t) {});
        return m;
    }();
    (void)machine;
    // The checks at the end must see the transfers of this run alone.
    source.Log.clear();
    target.Log.clear();
    auto* process = new clReplikonProcess();
    auto* reader = new clCloneDiskDriveRead();
    reader->SetSource(&source, start, sourceSectors);
    reader->WaitForCleanFat = true;  // as for a mounted source; the wait costs nothing here
    auto* writer = new clFixedDiskDriveWrite();
    writer->SetTarget(&target, start, targetSectors);
    process->Source = reader;
    process->Target = writer;
    clStep root;
    clDriveCopyStep step;
    step.Parent = &root;
    process->Step = &step;
    // Stays -1 when CreateClone gives no clone; Execute runs only after Prepare answers crOk.
    int result = -1;
    clCustomDriveClone* clone = process->CreateClone();
    if (clone) {
        result = clone->Prepare();
        if (result == crOk) result = clone->Execute();
        delete clone;
    }
    process->DestroyProcess();
    Check(source.NeverWritten(), "the source is never written");
    Check(target.WritesInside({{start, targetSectors}}), "target writes stay inside the partition");
    return result;
}

void ZeroWritten(clMemStorage& disk) {
    for (const MemTransfer& t : disk.Log) {
        if (!t.Write || t.First >= disk.SectorCount) continue;
        // Cuts a write that runs past the end: with 100 sectors, First 90 and Count 20 leave 10 to
        // clear.
        const uint64_t count = t.Count < disk.SectorCount - t.First ? t.Count : disk.SectorCount - t.First;
        std::memset(disk.SectorData(t.First), 0, size_t(count * disk.SectorSize));
    }
}

}  // namespace fuzz
