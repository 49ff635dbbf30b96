// Disk health: the SMART answer decoders on sound, short and garbled answers, and the read of both
// dock disks over the simulated bridge (healthy, pending sectors, failing status, a bridge that does
// not pass the commands, one that takes only the 12-byte form, one that keeps the registers).
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/disk.h"
#include "devices/disk_health.h"
#include "devices/scsi.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/support/test_env.h"
#include "winsupport/os.h"

namespace {

// A SMART data block with the given (id, flags, current, raw) entries and a sound checksum.
struct Attr {
    uint8_t id;
    // Little-endian in the block. Bit 0 marks a pre-failure attribute, which the threshold test
    // relies on: 0x33 and 0x0F have it set, 0x32 and 0x22 do not.
    uint16_t flags;
    uint8_t current;
    // Only the low 48 bits reach the block, since DataBlock writes six raw bytes.
    uint64_t raw;
};
// Lays the entries out from offset 2 in steps of 12 bytes, in the order given and without merging
// duplicates, so a test can place the same id twice. Bytes that no entry covers stay zero.
std::vector<uint8_t> DataBlock(const std::vector<Attr>& attrs) {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0x10;
    size_t at = 2;
    for (const Attr& a : attrs) {
        b[at] = a.id;
        b[at + 1] = uint8_t(a.flags);
        b[at + 2] = uint8_t(a.flags >> 8);
        b[at + 3] = a.current;
        // The worst value repeats the current one, as no test here tells them apart.
        b[at + 4] = a.current;
        // Low byte first: 0x123456789A is stored as 9A 78 56 34 12 00.
        for (int i = 0; i < 6; ++i) b[at + 5 + i] = uint8_t(a.raw >> (8 * i));
        at += 12;
    }
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = uint8_t(sum + b[i]);
    // Makes all 512 bytes add up to 0 modulo 256. A sum of 0x30 gives 0xD0, and a sum of 0 gives
    // 0x100, which the cast turns into 0.
    b[511] = uint8_t(0x100 - sum);
    return b;
}
// Takes pairs of id and threshold and uses the same 12-byte steps and checksum as DataBlock, so
// the decoder can match both tables by id.
std::vector<uint8_t> ThresholdBlock(const std::vector<std::pair<uint8_t, uint8_t>>& t) {
    std::vector<uint8_t> b(512, 0);
    size_t at = 2;
    for (auto& e : t) {
        b[at] = e.first;
        b[at + 1] = e.second;
        at += 12;
    }
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = uint8_t(sum + b[i]);
    b[511] = uint8_t(0x100 - sum);
    return b;
}

TEST(DiskHealthDecode, SmartDataTable) {
    const std::vector<uint8_t> healthy = DataBlock({{1, 0x0F, 100, 0}, {5, 0x33, 100, 0}, {196, 0x32, 100, 0},
                                                    {197, 0x32, 100, 0}, {198, 0x30, 100, 0}, {9, 0x32, 90, 12345}});
    const std::vector<uint8_t> pending = DataBlock({{5, 0x33, 100, 3}, {197, 0x32, 100, 0x0000123456789AULL},
                                                    {198, 0x30, 100, 7}});
    std::vector<uint8_t> badSum = pending;
    // Byte 100 lies behind the three entries, which end at byte 37. The attributes stay intact and
    // only the checksum can give the change away.
    badSum[100] ^= 0x40;
    // The same id with two different counts: the decoder has to keep the 4 and ignore the 99.
    std::vector<uint8_t> twice = DataBlock({{197, 0x32, 100, 4}, {197, 0x32, 100, 99}});
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t length;
        bool ok;
        // One flag for each of the ids 5, 196, 197 and 198, in that order. An id missing from the
        // block must stay unknown rather than read as zero.
        bool realloc, events, pend, unc;  // known
        // Compared only where the matching flag is true, so a 0 beside a false flag means nothing.
        uint64_t reallocValue, pendValue, uncValue;
        bool problem;
    } cases[] = {
        {"healthy", healthy, 512, true, true, true, true, true, 0, 0, 0, false},
        {"pending", pending, 512, true, true, false, true, true, 3, 0x123456789AULL, 7, true},
        {"short", pending, 511, false, false, false, false, false, 0, 0, 0, false},
        {"bad checksum", badSum, 512, false, false, false, false, false, 0, 0, 0, false},
        {"none of the four", DataBlock({{9, 0x32, 100, 5}}), 512, true, false, false, false, false, 0, 0, 0, false},
        {"no attribute at all", DataBlock({}), 512, false, false, false, false, false, 0, 0, 0, false},
        {"all zero", std::vector<uint8_t>(512, 0), 512, false, false, false, false, false, 0, 0, 0, false},
        {"first entry counts", twice, 512, true, false, false, true, false, 0, 4, 0, true},
    };
    // The empty table and the all-zero block both carry a sound checksum, so they must fail for
    // having no attribute. A block holding just attribute 9 succeeds with all four counts unknown,
    // which is a different result from a failed decode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskHealth h;
        ASSERT_EQ(DecodeSmartData(c.data.data(), c.length, &h), c.ok);
        EXPECT_EQ(h.Reallocated.Known, c.realloc);
        EXPECT_EQ(h.Events.Known, c.events);
        EXPECT_EQ(h.Pending.Known, c.pend);
        EXPECT_EQ(h.Uncorrectable.Known, c.unc);
        if (c.realloc) {
            EXPECT_EQ(h.Reallocated.Value, c.reallocValue);
        }
        if (c.pend) {
            EXPECT_EQ(h.Pending.Value, c.pendValue);
        }
        if (c.unc) {
            EXPECT_EQ(h.Uncorrectable.Value, c.uncValue);
        }
        // HasHealthProblem ignores everything until Answered is set. StatusKnown keeps its default
        // here, so the counts alone decide the expected problem.
        h.Answered = c.ok;
        EXPECT_EQ(HasHealthProblem(h), c.problem);
    }
    // The decoder has to return before it touches either the data or the result.
    EXPECT_FALSE(DecodeSmartData(nullptr, 512, nullptr));
}

TEST(DiskHealthDecode, ProblemNeedsAnAnswerAndCountsAnyOfTheFourOrAFailingStatus) {
    DiskHealth h;
    h.Failing = true;  // without an answer nothing counts
    EXPECT_FALSE(HasHealthProblem(h));
    h.Answered = true;
    EXPECT_FALSE(HasHealthProblem(h));  // a status that did not come back
    h.StatusKnown = true;
    // A known failing status is enough by itself, with no count known.
    EXPECT_TRUE(HasHealthProblem(h));
    h.Failing = false;
    EXPECT_FALSE(HasHealthProblem(h));
    // Goes through the four counts by member pointer, so each one is tried alone. The base record
    // is answered with a good status, and any problem must come from the count under test.
    for (HealthCount DiskHealth::*c : {&DiskHealth::Reallocated, &DiskHealth::Events, &DiskHealth::Pending,
                                       &DiskHealth::Uncorrectable}) {
        // A fresh copy for each count keeps the previous count's value of 1 from carrying over. A
        // known 0 is no problem, a known 1 already is.
        DiskHealth one = h;
        (one.*c).Known = true;
        (one.*c).Value = 0;
        EXPECT_FALSE(HasHealthProblem(one));
        (one.*c).Value = 1;
        EXPECT_TRUE(HasHealthProblem(one));
    }
}

TEST(DiskHealthDecode, StatusFromSenseTable) {
    // Builds descriptor-format sense: an 8-byte header and one 14-byte ATA status descriptor at
    // offset 8, 22 bytes in all. The two cylinder registers hold the verdict: 4F and C2 for good,
    // F4 and 2C for threshold exceeded.
    auto descriptor = [](uint8_t mid, uint8_t high, uint8_t status) {
        std::vector<uint8_t> s(22, 0);
        s[0] = 0x72, s[1] = 0x01, s[3] = 0x1D, s[7] = 14;
        s[8] = 0x09, s[9] = 0x0C, s[17] = mid, s[19] = high, s[21] = status;
        return s;
    };
    // The same registers in fixed-format sense. The decoder may use them only when the qualifier
    // in byte 13 is 0x1D, which says that pass-through information is present; the row with 0x00
    // must be refused although its registers look valid.
    auto fixed = [](uint8_t mid, uint8_t high, uint8_t ascq) {
        std::vector<uint8_t> s(18, 0);
        s[0] = 0x70, s[2] = 0x01, s[7] = 10, s[4] = 0x50, s[10] = mid, s[11] = high, s[13] = ascq;
        return s;
    };
    std::vector<uint8_t> otherFirst = descriptor(0xF4, 0x2C, 0x50);
    // Pushes the ATA descriptor from offset 8 to 20, so a decoder that looks only at the first
    // descriptor would miss it. The additional length grows with it, from 14 to 26.
    otherFirst.insert(otherFirst.begin() + 8, {0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // information descriptor
    otherFirst[7] = 26;
    std::vector<uint8_t> lengthPastEnd = descriptor(0x4F, 0xC2, 0x50);
    // The header claims 200 more bytes where 14 follow. The walk must stop at the length passed
    // in, yet the descriptor that does fit still counts.
    lengthPastEnd[7] = 200;
    std::vector<uint8_t> loop(40, 0);
    // Each empty descriptor still has its two header bytes to step over, so the walk has to
    // advance and come to an end without a result.
    loop[0] = 0x72, loop[7] = 32;  // descriptors of length 0 up to the end
    struct Case {
        const char* name;
        std::vector<uint8_t> sense;
        uint32_t length;
        bool ok, failing;
    } cases[] = {
        {"descriptor good", descriptor(0x4F, 0xC2, 0x50), 22, true, false},
        {"descriptor exceeded", descriptor(0xF4, 0x2C, 0x50), 22, true, true},
        {"descriptor aborted", descriptor(0x4F, 0xC2, 0x51), 22, false, false},
        {"descriptor other registers", descriptor(0x00, 0x00, 0x50), 22, false, false},
        {"descriptor cut", descriptor(0xF4, 0x2C, 0x50), 21, false, false},
        {"after another descriptor", otherFirst, uint32_t(otherFirst.size()), true, true},
        {"length past the data", lengthPastEnd, 22, true, false},
        {"empty descriptors", loop, 40, false, false},
        {"fixed good", fixed(0x4F, 0xC2, 0x1D), 18, true, false},
        {"fixed exceeded", fixed(0xF4, 0x2C, 0x1D), 18, true, true},
        {"fixed without pass-through information", fixed(0xF4, 0x2C, 0x00), 18, false, false},
        {"fixed short", fixed(0xF4, 0x2C, 0x1D), 13, false, false},
        {"not sense", std::vector<uint8_t>(18, 0), 18, false, false},
    };
    // Where the passed length is below the vector's size, as 21 of 22 or 13 of 18, the byte that
    // decides lies just outside it and must not be used.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with the opposite of the expected value, so a decoder that returns true without
        // writing its result fails the comparison.
        bool failing = !c.failing;
        EXPECT_EQ(DecodeSmartStatus(c.sense.data(), c.length, &failing), c.ok);
        if (c.ok) {
            EXPECT_EQ(failing, c.failing);
        }
    }
}

TEST(DiskHealthDecode, ThresholdsTripOnlyPreFailureAttributesAtOrBelowTheirThreshold) {
    // Attribute 5 trips at 36 or below: a current value of 37 passes and 36 is exceeded. Attribute
    // 194 at 10 is far below its 50 but does not trip, because flags 0x22 leave the pre-failure
    // bit clear.
    const auto t = ThresholdBlock({{1, 6}, {5, 36}, {194, 50}});
    auto bad = t;
    // Byte 20 is an unused byte of the second entry, which starts at 14. The thresholds still read
    // correctly and only the checksum is off.
    bad[20] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> data, thresholds;
        bool ok, exceeded;
    } cases[] = {
        {"above", DataBlock({{1, 0x0F, 100, 0}, {5, 0x33, 37, 9}}), t, true, false},
        {"at the threshold", DataBlock({{1, 0x0F, 100, 0}, {5, 0x33, 36, 9}}), t, true, true},
        {"advisory below", DataBlock({{194, 0x22, 10, 0}}), t, true, false},
        {"garbled thresholds", DataBlock({{5, 0x33, 1, 9}}), bad, false, false},
        {"empty thresholds", DataBlock({{5, 0x33, 1, 9}}), ThresholdBlock({}), false, false},
        {"empty data", DataBlock({}), t, false, false},
    };
    // A table that is garbled or empty on either side gives no verdict at all, even for a current
    // value as low as 1. Unknown must stay distinct from not exceeded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool exceeded = !c.exceeded;
        EXPECT_EQ(DecodeThresholdsExceeded(c.data.data(), 512, c.thresholds.data(), 512, &exceeded), c.ok);
        if (c.ok) {
            EXPECT_EQ(exceeded, c.exceeded);
        }
    }
}

TEST(DiskHealthDecode, CommandBlocksCarryTheSmartCommand) {
    // The flag tells whether the command returns data. With it, the block asks for one sector;
    // without it, the sector count is 0 and bit 0x20 asks for the registers to come back in the
    // sense data. The 12-byte and 16-byte forms place the same registers at different offsets.
    uint8_t c16[16], c12[12];
    BuildSmartCdb16(kSmartReadData, true, c16);
    EXPECT_EQ(std::vector<uint8_t>(c16, c16 + 16),
              (std::vector<uint8_t>{0x85, 0x08, 0x0E, 0, 0xD0, 0, 0x01, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}));
    BuildSmartCdb12(kSmartReturnStatus, false, c12);
    EXPECT_EQ(std::vector<uint8_t>(c12, c12 + 12),
              (std::vector<uint8_t>{0xA1, 0x06, 0x20, 0xDA, 0, 0, 0x4F, 0xC2, 0, 0xB0, 0, 0}));
}

// ---- the read over the simulated machine ----

std::string WorkDir() {
    // Falls back to the current directory when no work path is set.
    std::string w = TestPath("KVEX_WORK");
    return w.empty() ? std::string(".") : w;
}

// A dock with one disk in bay A over the simulated machine: the dock line's sat= key and the disk
// line's SMART keys vary.
class SimDock {
public:
    SimDock(const std::string& name, const std::string& sat, const std::string& smart) {
        // The name becomes part of the image's file name, so it must suit a file name and differ
        // between docks that exist at the same time.
        image_ = JoinPath(WorkDir(), "disk_health_" + name + ".img");
        {
            std::ofstream f(image_, std::ios::binary | std::ios::trunc);
            // Writing one byte at the last offset gives a file of 8 MiB without writing its whole
            // content. The enclosing block closes the stream before the machine loads the image.
            f.seekp(8 * 1024 * 1024 - 1);
            f.put(0);
        }
        const std::string text = "machine windows=C:\\WINDOWS\ncontroller hc0 ports=4\n"
                                 "usb dock on=hc0:1 vendor=152D product=2352 chip=2339 " + sat + "\n"
                                 "disk src on=dock bay=A image=\"" + image_ + "\" " + smart + "\n";
        std::string error;
        loaded_ = machine_.LoadText(text, WorkDir(), &error);
        // A constructor cannot use the ASSERT macros, so a failed load is recorded and the rest
        // still runs. Disk() then returns null, and the tests stop at their own null check.
        EXPECT_TRUE(loaded_) << error;
        // The proxy must be in place before Enumerate, so that the list is built from the
        // simulated machine. The earlier hardware is kept for the destructor.
        previous_ = hw::SetHardware(&proxy_);
        ResetOsState();
        list_.reset(new clNtDiskList);
        list_->Enumerate();
    }
    ~SimDock() {
        // The list goes first, while the hardware it was built on is still installed. Only then is
        // the previous hardware put back and the image deleted.
        list_.reset();
        hw::SetHardware(previous_);
        ResetOsState();
        std::remove(image_.c_str());
    }
    // Null when the machine text did not load or the list is empty; otherwise the pointer belongs
    // to the list and ends with the dock.
    clDisk* Disk() const { return loaded_ ? list_->FirstDisk() : nullptr; }
    sim::Machine& Machine() { return machine_; }

private:
    sim::Machine machine_;
    // Holds the address of machine_, so it is declared after it and destroyed before it.
    ProxyHardware proxy_{&machine_};
    hw::IHardware* previous_ = nullptr;
    std::unique_ptr<clNtDiskList> list_;
    std::string image_;
    bool loaded_ = false;
};

TEST(DiskHealthSim, ReadTable) {
    struct Case {
        const char* name;
        std::string sat, smart;
        // Answered and statusKnown are separate from failing, so a disk that gave no answer can be
        // told from one that reported good health.
        bool answered, statusKnown, failing, problem;
        bool pendingKnown;
        // The pending value counts only if pendingKnown is true, and the reallocated value only if
        // the read found attribute 5. In the row for the 12-byte form that 0 is not compared.
        uint64_t pending, reallocated;
    } cases[] = {
        {"healthy", "", "smart=5:0,196:0,197:0,198:0", true, true, false, false, true, 0, 0},
        {"pending", "", "smart=5:2,196:1,197:12,198:12", true, true, false, true, true, 12, 2},
        {"failing", "", "smart=5:0,197:0 smart-status=failing", true, true, true, true, true, 0, 0},
        {"only12", "sat=12", "smart=197:5", true, true, false, true, true, 5, 0},
        {"noregs_failing", "sat=no-registers", "smart=5:0 smart-status=failing", true, true, true, true, false, 0, 0},
        {"noregs_healthy", "sat=no-registers", "smart=5:0,197:0", true, true, false, false, true, 0, 0},
        {"no_passthrough", "sat=no", "smart=197:40 smart-status=failing", false, false, false, false, false, 0, 0},
        {"no_smart", "", "", false, false, false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built and torn down within each pass, so the hardware is restored before the next dock
        // installs its own.
        SimDock dock(c.name, c.sat, c.smart);
        clDisk* disk = dock.Disk();
        ASSERT_NE(disk, nullptr);
        const DiskHealth& h = disk->GetHealth();
        EXPECT_TRUE(h.Asked);
        EXPECT_EQ(h.Answered, c.answered);
        // Must hold for sat=no-registers too, where the sense data cannot supply the verdict.
        // ReadDiskHealth turns to the thresholds in that case, as the scripted read further down
        // shows.
        EXPECT_EQ(h.StatusKnown, c.statusKnown);
        EXPECT_EQ(h.Failing, c.failing);
        EXPECT_EQ(HasHealthProblem(h), c.problem);
        EXPECT_EQ(h.Pending.Known, c.pendingKnown);
        if (c.pendingKnown) {
            EXPECT_EQ(h.Pending.Value, c.pending);
        }
        if (h.Reallocated.Known) {
            EXPECT_EQ(h.Reallocated.Value, c.reallocated);
        }
        // Asked once: the answer is kept, and the disk is never written.
        EXPECT_EQ(&disk->GetHealth(), &h);
        EXPECT_TRUE(dock.Machine().NeverWritten("src"));
    }
}

TEST(DiskHealthSim, StatusRegistersComeBackInTheSenseOfThePassThrough) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "good");
        SimDock dock(failing ? "sense_failing" : "sense_good", "", failing ? "smart=5:0 smart-status=failing" : "smart=5:0");
        clDisk* disk = dock.Disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_NE(disk->Scsi, nullptr);
        uint8_t cdb[16];
        BuildSmartCdb16(kSmartReturnStatus, false, cdb);
        uint32_t length = 0;
        ScsiReply reply;
        ASSERT_TRUE(disk->Scsi->ScsiDataInReply(cdb, 16, nullptr, &length, &reply));
        // Status 2 is a check condition. It is the expected outcome here, because the registers
        // travel as sense data, and so the call has to succeed with it.
        EXPECT_EQ(reply.Status, 2);
        EXPECT_EQ(length, 0u);
        // The 8-byte header plus the 14-byte ATA descriptor, the least that DecodeSmartStatus
        // needs in this format.
        ASSERT_GE(reply.SenseLength, 22u);
        bool reported = !failing;
        EXPECT_TRUE(DecodeSmartStatus(reply.Sense, reply.SenseLength, &reported));
        EXPECT_EQ(reported, failing);
        // The plain data-in command still fails on that status.
        length = 0;
        EXPECT_FALSE(disk->Scsi->ScsiDataIn(cdb, 16, nullptr, &length));
    }
}

TEST(DiskHealthSim, MachineFileRejectsBadSmartLines) {
    std::string error;
    // In turn: no count, an id of 0, an id too big for one byte, a count that is not a number, and
    // an unknown status word.
    for (const char* bad : {"smart=197", "smart=0:1", "smart=256:1", "smart=5:x", "smart-status=bad"}) {
        SCOPED_TRACE(bad);
        sim::Machine one;
        const std::string text = std::string("disk d on=ata image=x.img size=1M ") + bad + "\n";
        EXPECT_FALSE(one.LoadText(text, WorkDir(), &error));
        // The message has to name the key, so a refusal for another reason, such as the image
        // file, does not pass.
        EXPECT_NE(error.find("smart"), std::string::npos) << error;
    }
    sim::Machine one;
    EXPECT_FALSE(one.LoadText("controller hc0\nusb u on=hc0:1 sat=maybe\n", WorkDir(), &error));
    EXPECT_NE(error.find("sat"), std::string::npos) << error;
}

// Whatever the bridge answers to the pass-through, the read ends and claims nothing it did not get.
class ScriptedScsi : public clScsi {
public:
    std::vector<std::vector<uint8_t>> answers;  // per data-in command, in order; empty = fails
    std::vector<uint8_t> sense;
    uint8_t status = 2;
    size_t next = 0;
    bool ScsiDataIn(const uint8_t*, uint8_t, void* buffer, uint32_t* length) override {
        // A failing command uses up its place in the script as well, so next equals the number of
        // ScsiDataIn calls made, even past the end of the answers.
        if (next >= answers.size() || answers[next].empty()) return ++next, false;
        const std::vector<uint8_t>& a = answers[next++];
        // On entry the length is the room in the caller's buffer, on return the bytes copied. A
        // 300-byte answer into a 512-byte buffer returns 300.
        uint32_t n = uint32_t(std::min<size_t>(a.size(), *length));
        std::memcpy(buffer, a.data(), n);
        *length = n;
        return true;
    }
    // Returns the scripted status and sense for whatever command comes, without moving next, so
    // status requests do not count as data reads.
    bool ScsiDataInReply(const uint8_t*, uint8_t, void*, uint32_t* length, ScsiReply* reply) override {
        *length = 0;
        reply->Status = status;
        reply->SenseLength = uint32_t(std::min<size_t>(sense.size(), sizeof reply->Sense));
        std::memcpy(reply->Sense, sense.data(), reply->SenseLength);
        return true;
    }
};

TEST(DiskHealthRead, ShortOrGarbledAnswersShowNothing) {
    const std::vector<uint8_t> pending = DataBlock({{197, 0x32, 100, 9}});
    std::vector<uint8_t> garbled = pending;
    // Changes one zero byte behind the single entry, so the pending count of 9 is still legible
    // and only the checksum forbids using it.
    garbled[200] = 0x77;
    const std::vector<uint8_t> shortAnswer(pending.begin(), pending.begin() + 300);
    for (const auto& answer : {shortAnswer, garbled}) {
        ScriptedScsi scsi;
        // The answer is given twice, so a second attempt meets the same bad data and cannot rescue
        // the read.
        scsi.answers = {answer, answer};
        DiskHealth h;
        EXPECT_FALSE(ReadDiskHealth(&scsi, &h));
        EXPECT_TRUE(h.Asked);
        EXPECT_FALSE(h.Answered);
        EXPECT_FALSE(HasHealthProblem(h));
    }
    // A sound block whose status answer is garbage: the counts stand, the status is unknown, and
    // the thresholds that follow decide.
    ScriptedScsi scsi;
    // Attribute 197 has a current value of 100 against a threshold of 0 and is advisory as well,
    // so the thresholds yield a known, good status.
    scsi.answers = {pending, ThresholdBlock({{197, 0}})};
    // Nine bytes that claim 200 more and break off after the descriptor's type, so no register can
    // be read from them.
    scsi.sense = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 200, 0x09};
    DiskHealth h;
    EXPECT_TRUE(ReadDiskHealth(&scsi, &h));
    EXPECT_TRUE(h.Answered);
    EXPECT_TRUE(h.StatusKnown);
    EXPECT_FALSE(h.Failing);
    EXPECT_EQ(h.Pending.Value, 9u);
    // The pending count of 9 makes the problem, in spite of the good status.
    EXPECT_TRUE(HasHealthProblem(h));
    // Registers that report the threshold exceeded decide, and the thresholds are not asked.
    ScriptedScsi registers;
    registers.answers = {pending, ThresholdBlock({{197, 0}})};
    registers.sense = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0xF4, 0, 0x2C, 0, 0x50};
    EXPECT_TRUE(ReadDiskHealth(&registers, &h));
    EXPECT_TRUE(h.StatusKnown);
    EXPECT_TRUE(h.Failing);
    // One data read, the SMART block: the second answer stays unused because the registers already
    // gave the verdict.
    EXPECT_EQ(registers.next, 1u);
    // The record still holds the previous good answer, so this also checks that a read without a
    // device clears it.
    EXPECT_FALSE(ReadDiskHealth(nullptr, &h));
    EXPECT_FALSE(h.Answered);
}

}  // namespace
