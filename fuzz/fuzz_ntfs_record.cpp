// NTFS structures one at a time: a file record (fixups, attribute walk, resident values, file
// names, mapping pairs), an index buffer with its entries, and log-file pages. Input: a selector
// byte (0 record, 1 index buffer, 2 log pages; bit 2 a 4 KiB record) and the structure.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clone/ntfs_clone.h"
#include "clone/ntfs_records.h"
#include "fuzz/support/fuzz_support.h"

namespace {

void WalkRecord(std::vector<uint8_t>& rec) {
    const uint32_t size = uint32_t(rec.size());
    if (!CheckFileRecord(rec.data(), size)) return;
    (void)GetReference(rec.data(), 5, 0);
    uint32_t offset = FirstAttributeOffset(rec.data());
    for (int guard = 0; guard < 4096; ++guard) {
        AttrWalkResult r = CheckAttributeAt(rec.data(), offset);
        if (r != awAttribute) break;
        const uint8_t* attr = rec.data() + offset;
        const uint32_t length = AttrLength(attr);
        fuzz::Check(length != 0 && offset + length <= RecordUsed(rec.data()) && RecordUsed(rec.data()) <= size,
                    "a checked attribute lies inside the used part");
        (void)AttrType(attr);
        (void)AttrName(attr);
        if (AttrNonResident(attr)) {
            (void)AttrLowestVcn(attr);
            (void)AttrHighestVcn(attr);
            (void)AttrAllocatedSize(attr);
            int status = 0;
            // A small volume too: every allocated run of a decoded list lies inside it.
            const uint64_t volumeClusters = 0x10000;
            ExtentList* small = DecodeRuns(attr, status, volumeClusters);
            if (small) {
                for (uint32_t i = 0; i < small->RunCount; ++i) {
                    const ExtentRun& r = small->Runs()[i];
                    fuzz::Check(r.Lcn == kSparseLcn ||
                                    (r.Lcn < volumeClusters && r.Clusters <= volumeClusters - r.Lcn),
                                "a decoded run lies inside the volume");
                }
                FreeExtentList(small);
            }
            ExtentList* runs = DecodeRuns(attr, status);
            if (runs) {
                // The decoded runs encode again into a copy of the attribute with room to spare.
                std::vector<uint8_t> copy(attr, attr + length);
                copy.resize(length + 4096, 0);
                (void)EncodedRunsBytes(runs);
                (void)EncodeRuns(runs, copy.data(), uint32_t(copy.size()));
                FreeExtentList(runs);
            }
        } else {
            const uint32_t valueLength = AttrValueLength(attr);
            const uint8_t* value = AttrValue(attr);
            fuzz::Check(value >= attr && value + valueLength <= attr + length, "resident value inside its attribute");
            if (AttrType(attr) == atFileName && valueLength >= 66) (void)LoadLe64(value);
        }
        offset += length;
    }
    std::vector<uint8_t> copy(rec);
    (void)ApplyFixups(copy.data(), size);
    AttributeKey key = MakeKey(atData);
    (void)FindAttribute(rec.data(), key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t selector = in.U8();
    switch (selector & 3) {
        case 0: {
            std::vector<uint8_t> rec = in.Block((selector & 4) ? 4096 : 1024);
            WalkRecord(rec);
            break;
        }
        case 1: {
            std::vector<uint8_t> buf = in.Block((selector & 4) ? 2048 : 4096);
            (void)CheckIndexBuffer(buf.data(), uint32_t(buf.size()));
            break;
        }
        default: {
            // Log pages: the size is a whole number of 4 KiB pages, at least two.
            std::vector<uint8_t> log = in.Bytes(in.Remaining());
            log.resize(((log.size() + 4095) / 4096 + 2) * 4096, 0);
            (void)clNtfsDriveFoldersClone::ResetLogFile(log.data(), log.size());
            break;
        }
    }
    return 0;
}
