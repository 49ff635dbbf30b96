/*
 * Copies a partition sector by sector without interpreting its file system. Prepare has to run
 * first: it gives both sides the same flat cluster size, refuses a target that is too small and
 * adds the byte totals to the step. Execute then copies the data between the process's Begin and
 * End, and writes the boot sector only once that copy has succeeded.
 */
#include <cstdlib>
#include <cstring>

#include "clone/clone_process.h"

namespace {
constexpr uint32_t kFlatClusterBytes = 32768;
}

int clUnknownDriveClone::Prepare() {
    clReplikonProcess* p = Process;
    if (!p || !p->Source || !p->Target || p->Source->Layout.TotalSectors == 0) return crInvalid;
    FsLayout& source = p->Source->Layout;
    FsLayout& target = p->Target->Layout;
    // The upper bound on the target's sector size keeps perCluster at 1 or more, so the division
    // for the planned clusters has no zero divisor.
    if (source.BytesPerSector == 0 || target.BytesPerSector == 0 || target.BytesPerSector > kFlatClusterBytes)
        return crInvalid;
    ClearLayoutKeepSize(source);
    ClearLayoutKeepSize(target);
    source.ClusterBytes = kFlatClusterBytes;
    target.ClusterBytes = kFlatClusterBytes;
    p->Source->MaxCluster = 0;
    const uint64_t perCluster = kFlatClusterBytes / target.BytesPerSector;
    // Rounded up so that a partial last cluster counts: 1,000,001 sectors of 512 bytes at 64 per
    // cluster give 15,626.
    const uint64_t planned = DivCeil(target.TotalSectors, perCluster);
    p->Target->PlannedClusters = planned > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(planned);

    // Every sector of the source has to fit into the target partition.
    const uint64_t bytes = source.TotalSectors * source.BytesPerSector;
    // Compared in target sectors, since sector sizes may differ: 1,001 sectors of 512 bytes need
    // 126 of 4096.
    if (DivCeil(bytes, target.BytesPerSector) > target.TotalSectors) return crWriteFailed;

    if (!p->Target->Prepare()) return crCancelled;
    if (!p->Target->TestWrite()) return crWriteFailed;
    StepAddReadTotal(p->Step, int64_t(bytes));
    StepAddWriteTotal(p->Step, int64_t(bytes));
    return crOk;
}

int clUnknownDriveClone::Execute() {
    clReplikonProcess* p = Process;
    if (!p || !p->Source) return crInvalid;
    if (!p->Target || p->Source->Layout.ClusterBytes != p->Target->Layout.ClusterBytes) return crWriteFailed;
    p->Begin();
    if (!p->Buffer) {
        // End also closes a snapshot, so every return after Begin passes through it.
        p->End();
        return crNoMemory;
    }
    StepStart(p->Step);
    const FsLayout& source = p->Source->Layout;
    int result = p->CopySectors(0, 0, source.TotalSectors * source.BytesPerSector);
    if (result == crOk) {
        // The source's first sector, as read when the clone was chosen, goes last, in a buffer
        // of the target's sector size.
        const uint32_t targetBytes = p->Target->Layout.BytesPerSector;
        uint8_t* boot = static_cast<uint8_t*>(std::calloc(1, targetBytes));
        if (!boot || !p->Source->BootSector) {
            result = boot ? crReadFailed : crNoMemory;
        } else {
            uint32_t copy = p->Source->BootSectorBytes < targetBytes ? p->Source->BootSectorBytes : targetBytes;
            std::memcpy(boot, p->Source->BootSector, copy);
            // A larger target sector also holds the source sectors after the first one.
            const uint32_t sourceBytes = p->Source->Layout.BytesPerSector;
            // With 512-byte source and 4096-byte target sectors and 512 bytes held, this reads
            // source sectors 1 to 7 behind them.
            if (copy < targetBytes && sourceBytes != 0 && copy % sourceBytes == 0 &&
                !p->Source->ReadVolumeSectors(copy / sourceBytes, boot + copy, (targetBytes - copy) / sourceBytes))
                result = crReadFailed;
            if (result == crOk && !p->WriteBootSectors(boot, 1)) result = crWriteFailed;
        }
        std::free(boot);
        if (result == crOk) StepFinish(p->Step);
    }
    p->End();
    return result;
}
