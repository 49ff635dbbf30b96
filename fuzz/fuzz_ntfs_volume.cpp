// A whole NTFS partition clone (metadata snapshot, MFT and attribute-list walks, mapping pairs,
// index roots and buffers, log-file reset, bitmap) from a real mkntfs image changed by the input.
// The input is a list of patches: a region (u8: which of the image's structures with a magic -
// FILE, INDX, RSTR, RCRD - or the boot sector), an offset in it (u16, below 4096), a length (u8)
// and the bytes. The base image is KVEX_FUZZ_NTFS_IMAGE (made by fuzz/make_images.sh).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/mem_storage.h"

namespace {

struct Base {
    std::vector<uint8_t> Image;
    std::vector<size_t> Regions;  // byte offsets of structures, the boot sector first
};

const Base& GetBase() {
    static Base* base = [] {
        auto* b = new Base;
        std::string path = fuzz::DataPath("KVEX_FUZZ_NTFS_IMAGE", "build/fuzz/images/ntfs.img");
        b->Image = ReadFileBytes(path);
        if (b->Image.size() < 65536 || b->Image.size() % 512) {
            std::fprintf(stderr, "fuzz_ntfs_volume: no base image at %s (run fuzz/make_images.sh)\n", path.c_str());
            std::exit(1);
        }
        b->Regions.push_back(0);
        for (size_t off = 512; off + 4 <= b->Image.size(); off += 512) {
            const uint8_t* p = b->Image.data() + off;
            if (!std::memcmp(p, "FILE", 4) || !std::memcmp(p, "INDX", 4) || !std::memcmp(p, "RSTR", 4) ||
                !std::memcmp(p, "RCRD", 4))
                b->Regions.push_back(off);
        }
        return b;
    }();
    return *base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Base& base = GetBase();
    const uint64_t sectors = base.Image.size() / 512;
    constexpr uint64_t kStart = 63;
    static clMemStorage source(kStart + sectors);
    static clMemStorage target(kStart + 2 * sectors);
    // The disks are made once; each input then undoes only what the one before changed: its
    // patches on the source and the sectors the clone wrote on the target.
    static std::vector<std::pair<size_t, size_t>> patched;
    static bool loaded = false;
    uint8_t* image = source.SectorData(kStart);
    if (!loaded) {
        std::memcpy(image, base.Image.data(), base.Image.size());
        loaded = true;
    }
    for (const auto& p : patched) std::memcpy(image + p.first, base.Image.data() + p.first, p.second);
    patched.clear();

    fuzz::Input in(data, size);
    uint8_t pick = 0;
    while (in.Remaining() >= 4) {
        const uint8_t region = in.U8();
        if (region == 0xFF) {  // the target size choice
            pick = in.U8();
            continue;
        }
        const size_t at = base.Regions[region % base.Regions.size()] + (in.U16() & 4095);
        std::vector<uint8_t> bytes = in.Bytes(in.U8());
        size_t n = 0;
        for (; n < bytes.size() && at + n < base.Image.size(); ++n) image[at + n] = bytes[n];
        if (n) patched.emplace_back(at, n);
    }
    static const uint64_t kTargets[] = {0, 1, 2, 3};
    uint64_t targetSectors = sectors;
    switch (kTargets[pick & 3]) {
        case 1: targetSectors = 2 * sectors; break;
        case 2: targetSectors = sectors * 3 / 4; break;
        case 3: targetSectors = sectors + 1; break;
        default: break;
    }
    fuzz::CloneVolume(source, target, kStart, sectors, targetSectors);
    fuzz::ZeroWritten(target);
    return 0;
}
