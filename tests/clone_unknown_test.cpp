/*
 * Runs the sector by sector clone of one partition between two memory disks and checks the bytes,
 * the write log and the progress figures. The fixture fills the disks with different contents, and
 * MakeProcess joins a reader, a writer and a progress step into a process. Each test then calls
 * CreateClone, Prepare and, where Prepare is to succeed, Execute, in that order, and ends with
 * Release. The first sector of the target partition is the thread through the tests: it gets its
 * real contents with the last write, so a cancelled or failed run leaves it zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "clone/clone_process.h"
#include "tests/support/mem_storage.h"

namespace {

struct Receiver : clBadSectorReceiver {
    int Marks = 0;
    void MarkBadSectors() override { ++Marks; }
};

// Stands in for a device that copies by itself: it moves one 512-byte sector at a time, answers
// false at the first failed transfer and reports progress once, after the last sector.
struct Dock : clCloneHost {
    bool CanCopyInDock(clStorage*, clStorage*) override { return true; }
    bool CopyInDock(clStorage* source, clStorage* target, uint64_t s, uint64_t t, uint64_t count,
                    clStep* step) override {
        std::vector<uint8_t> buf(512);
        for (uint64_t i = 0; i < count; ++i) {
            if (!source->ReadSectors(s + i, buf.data(), 1) || !target->WriteSectors(t + i, buf.data(), 1)) return false;
        }
        return StepRead(step, int64_t(count * 512));
    }
};

// An exFAT-like source partition at 2048 of 6000 sectors, its target at 4096.
class UnknownCloneTest : public ::testing::Test {
protected:
    // The two starts differ, so a mix-up of source and target offsets shows. Both disks go on
    // after the partition (it ends at 8048 of 12000 and at 10096 of 16000), which makes stray
    // writes visible.
    static constexpr uint64_t kSourceStart = 2048, kTargetStart = 4096, kSectors = 6000;

    void SetUp() override {
        source = std::make_unique<clMemStorage>(12000);
        target = std::make_unique<clMemStorage>(16000);
        source->FillPattern(0, 12000, 11);
        target->Fill(0, 16000, 0xCC);
        // Has to follow FillPattern, which would overwrite the boot sector.
        auto boot = MakeBootSector();
        std::memcpy(&boot[3], "EXFAT   ", 8);
        std::memcpy(source->SectorData(kSourceStart), boot.data(), 512);
    }

    clReplikonProcess* MakeProcess(uint64_t targetSectors = kSectors) {
        auto* p = new clReplikonProcess();
        auto* r = new clCloneDiskDriveRead();
        r->SetSource(source.get(), kSourceStart, kSectors);
        r->SourceEntry = &receiver;
        auto* w = new clFixedDiskDriveWrite();
        w->SetTarget(target.get(), kTargetStart, targetSectors);
        p->Source = r;
        p->Target = w;
        p->Step = &step;
        // Links the step to the root: totals set on the step also appear in the root, and a Stop
        // on the root ends the copy.
        step.Parent = &root;
        return p;
    }

    // Deletes the clone before the process that created it. The disks, steps and receiver belong
    // to the fixture and outlive both.
    void Release(clReplikonProcess* p, clCustomDriveClone* clone) {
        delete clone;
        p->DestroyProcess();
    }

    std::unique_ptr<clMemStorage> source, target;
    clStep root;
    clDriveCopyStep step;
    Receiver receiver;
};

TEST_F(UnknownCloneTest, CopiesEverySectorAndTheBootSectorLast) {
    clReplikonProcess* p = MakeProcess();
    clCustomDriveClone* clone = p->CreateClone();
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->Prepare(), crOk);
    EXPECT_EQ(step.ReadTotal, int64_t(kSectors * 512));
    EXPECT_EQ(step.WriteTotal, int64_t(kSectors * 512));
    EXPECT_EQ(root.ReadTotal, int64_t(kSectors * 512));
    // Clusters of 64 sectors, rounded up: 6000 / 64 is 93.75, so 94 are planned.
    EXPECT_EQ(p->Target->PlannedClusters, (kSectors + 63) / 64);
    ASSERT_EQ(clone->Execute(), crOk);
    EXPECT_EQ(target->Bytes(kTargetStart, kSectors), source->Bytes(kSourceStart, kSectors));
    ASSERT_FALSE(target->Log.empty());
    EXPECT_EQ(target->Log.back().First, kTargetStart) << "the boot sector is written last";
    EXPECT_EQ(target->Log.back().Count, 1u);
    EXPECT_TRUE(target->WritesInside({{kTargetStart, kSectors}}));
    EXPECT_TRUE(source->NeverWritten());
    EXPECT_FLOAT_EQ(step.GetPercent(), 100.0f);
    EXPECT_EQ(target->SectorData(kTargetStart + kSectors)[0], 0xCC) << "nothing beyond the partition";
    Release(p, clone);
}

TEST_F(UnknownCloneTest, DeviceCopyGivesTheSameBytes) {
    Dock dock;
    clReplikonProcess* p = MakeProcess();
    p->Host = &dock;
    clCustomDriveClone* clone = p->CreateClone();
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->Prepare(), crOk);
    ASSERT_EQ(clone->Execute(), crOk);
    EXPECT_EQ(target->Bytes(kTargetStart, kSectors), source->Bytes(kSourceStart, kSectors));
    EXPECT_TRUE(target->WritesInside({{kTargetStart, kSectors}}));
    Release(p, clone);
}

TEST_F(UnknownCloneTest, EmptySourceIsInvalid) {
    clReplikonProcess* p = MakeProcess();
    clCustomDriveClone* clone = p->CreateClone();
    ASSERT_NE(clone, nullptr);
    // Cleared after CreateClone, so it is Prepare that meets the empty layout.
    p->Source->Layout.TotalSectors = 0;
    EXPECT_EQ(clone->Prepare(), crInvalid);
    Release(p, clone);
}

TEST_F(UnknownCloneTest, SmallerTargetPartitionFailsBeforeWriting) {
    clReplikonProcess* p = MakeProcess(kSectors - 1);
    clCustomDriveClone* clone = p->CreateClone();
    ASSERT_NE(clone, nullptr);
    // One sector too few, 5999 for 6000, is already refused by Prepare, since a sector copy cannot
    // shrink a partition.
    EXPECT_EQ(clone->Prepare(), crWriteFailed);
    EXPECT_TRUE(target->NeverWritten());
    Release(p, clone);
}

struct Canceller {
    clStep* Root;
    int Reads = 0;
};
void CancelOnThirdRead(clMemStorage*, void* context) {
    auto* c = static_cast<Canceller*>(context);
    if (++c->Reads == 3) c->Root->Stop();
}

TEST_F(UnknownCloneTest, CancelLeavesAZeroFirstSector) {
    clReplikonProcess* p = MakeProcess();
    clCustomDriveClone* clone = p->CreateClone();
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->Prepare(), crOk);
    // Hooked in after Prepare, so that only transfers made by Execute count towards the third.
    Canceller c{&root};
    source->BeforeTransfer = &CancelOnThirdRead;
    source->BeforeTransferContext = &c;
    EXPECT_EQ(clone->Execute(), crCancelled);
    EXPECT_EQ(target->Bytes(kTargetStart, 1), std::vector<uint8_t>(512, 0));
    // The first piece (its size follows the partition's) is copied but for its first sector.
    const uint32_t piece = uint32_t(CopyPieceBytesFor(kSectors * 512) / 512);
    // With a piece of one sector the comparison below would compare nothing.
    ASSERT_GT(piece, 1u);
    EXPECT_EQ(target->Bytes(kTargetStart + 1, piece - 1), source->Bytes(kSourceStart + 1, piece - 1))
        << "first piece copied";
    Release(p, clone);
}

TEST_F(UnknownCloneTest, BadSectorIsZeroOnTargetAndFlagged) {
    source->BadSectors = {kSourceStart + 3000};
    clReplikonProcess* p = MakeProcess();
    clCustomDriveClone* clone = p->CreateClone();
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->Prepare(), crOk);
    ASSERT_EQ(clone->Execute(), crOk);
    // Zeros, neither the 0xCC that was there before nor stale buffer contents; the next line shows
    // that only this sector is lost.
    EXPECT_EQ(target->Bytes(kTargetStart + 3000, 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(target->Bytes(kTargetStart + 3001, 100), source->Bytes(kSourceStart + 3001, 100));
    EXPECT_EQ(receiver.Marks, 1);
    EXPECT_TRUE(static_cast<clCloneDiskDriveRead*>(p->Source)->BadSectors);
    Release(p, clone);
}

TEST_F(UnknownCloneTest, VanishedSourceEndsWithReadFailure) {
    clReplikonProcess* p = MakeProcess();
    clCustomDriveClone* clone = p->CreateClone();
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->Prepare(), crOk);
    source->FailAllReads = true;
    EXPECT_EQ(clone->Execute(), crReadFailed);
    // A source that answers no read at all is a failure of the clone, not a bad sector to mark.
    EXPECT_EQ(receiver.Marks, 0);
    EXPECT_EQ(target->Bytes(kTargetStart, 1), std::vector<uint8_t>(512, 0));
    Release(p, clone);
}

}  // namespace
