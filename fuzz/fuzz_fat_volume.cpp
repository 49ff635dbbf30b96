// A whole FAT partition clone from a source volume given by the input: boot sector, layout
// loading, FAT checks, directory walks with long names, cluster chains. The input is the start of
// the volume (zero-padded to 256 KiB); the last input byte picks the target size.
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "tests/support/mem_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kStart = 1, kSectors = 512;
    static const uint64_t kTargets[] = {512, 1024, 300, 4200};
    static clMemStorage source(kStart + kSectors + 1);
    static clMemStorage target(kStart + 4200 + 1);
    const size_t bytes = size < kSectors * 512 ? size : kSectors * 512;
    std::memset(source.Data.data(), 0, source.Data.size());
    std::memcpy(source.SectorData(kStart), data, bytes);
    const uint64_t targetSectors = kTargets[size ? data[size - 1] & 3 : 0];
    fuzz::CloneVolume(source, target, kStart, kSectors, targetSectors);
    fuzz::ZeroWritten(target);
    return 0;
}
