// The disk timing model: positioning and rates of hard and solid-state disks, the dock's shared
// link, the in-dock copy, and in the simulated machine the overlap of threads on two disks.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include "sim/disk_timing.h"
#include "sim_fixture.h"

namespace {

constexpr double kMs = 1e-3;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kDisk = 1000ull * 1000 * 1000 * 1000;  // 1 TB

// Positioning of a hard disk over distance bytes of a disk of size bytes.
double Seek(double distance, double size) { return 1 * kMs + 7 * kMs * std::sqrt(distance / size) + 4.17 * kMs; }
double Hdd(double bytes) { return bytes / 160e6; }
double Ssd(double bytes) { return 0.05 * kMs + bytes / 450e6; }
double Link(double bytes) { return 0.1 * kMs + bytes / 400e6; }

struct ModelCase {
    const char* name;
    std::function<double(sim::DiskTimingModel&)> run;  // returns the modelled end
    double expected;
};

TEST(DiskTimingModel, CostsOfRequests) {
    using sim::DiskTiming;
    const ModelCase cases[] = {
        {"hdd: continuing requests pay no positioning",
         [](sim::DiskTimingModel& m) {
             int d = m.AddDisk(DiskTiming::Hdd, kDisk);
             double t = m.Transfer(0, d, 0, kMiB);
             t = m.Transfer(t, d, kMiB, kMiB);
             return m.Transfer(t, d, 2 * kMiB, 4 * kMiB);
         },
         Hdd(6 * kMiB)},
        {"hdd: a request elsewhere positions first (quarter of the disk: sqrt 0.5)",
         [](sim::DiskTimingModel& m) {
             int d = m.AddDisk(DiskTiming::Hdd, kDisk);
             double t = m.Transfer(0, d, 0, kMiB);
             return m.Transfer(t, d, kMiB + kDisk / 4, kMiB);
         },
         Hdd(2 * kMiB) + Seek(kDisk / 4.0, kDisk)},
        {"hdd: positioning grows with the square root of the distance, backwards too",
         [](sim::DiskTimingModel& m) {
             int d = m.AddDisk(DiskTiming::Hdd, kDisk);
             double t = m.Transfer(0, d, kDisk - kMiB, kMiB);          // from 0 to the end
             t = m.Transfer(t, d, kDisk / 100 * 99 - kMiB, kMiB);       // 1 % back
             return t;
         },
         Seek(kDisk - kMiB, kDisk) + Seek(kDisk / 100.0 + kMiB, kDisk) + Hdd(2 * kMiB)},
        {"hdd: a small request after a gap still pays the whole positioning",
         [](sim::DiskTimingModel& m) {
             int d = m.AddDisk(DiskTiming::Hdd, kDisk);
             double t = 0;
             for (int i = 0; i < 10; ++i) t = m.Transfer(t, d, (2 * i + 1) * 4096ull, 4096);
             return t;
         },
         10 * (Seek(4096, kDisk) + Hdd(4096))},
        {"ssd: a request cost and the rate, wherever it is",
         [](sim::DiskTimingModel& m) {
             int d = m.AddDisk(DiskTiming::Ssd, kDisk);
             double t = m.Transfer(0, d, 0, kMiB);
             t = m.Transfer(t, d, kDisk / 2, kMiB);
             return m.Transfer(t, d, 12345 * 512ull, 2 * kMiB);
         },
         2 * Ssd(kMiB) + Ssd(2 * kMiB)},
        {"link: one disk behind it is held back by the slower of disk and link",
         [](sim::DiskTimingModel& m) {
             int l = m.AddLink();
             int d = m.AddDisk(DiskTiming::Ssd, kDisk, l);
             return m.Transfer(0, d, 0, 8 * kMiB);
         },
         std::max(Ssd(8 * kMiB), Link(8 * kMiB))},
        {"link: shared by both disks: two requests in flight together cross it one after the other",
         [](sim::DiskTimingModel& m) {
             int l = m.AddLink();
             int a = m.AddDisk(DiskTiming::Ssd, kDisk, l);
             int b = m.AddDisk(DiskTiming::Ssd, kDisk, l);
             double ta = m.Transfer(0, a, 0, 8 * kMiB);
             double tb = m.Transfer(0, b, 0, 8 * kMiB);
             return std::max(ta, tb);
         },
         2 * Link(8 * kMiB)},
        {"no link: two requests on two disks in flight together overlap",
         [](sim::DiskTimingModel& m) {
             int a = m.AddDisk(DiskTiming::Ssd, kDisk);
             int b = m.AddDisk(DiskTiming::Ssd, kDisk);
             double ta = m.Transfer(0, a, 0, 8 * kMiB);
             double tb = m.Transfer(0, b, 0, 8 * kMiB);
             return std::max(ta, tb);
         },
         Ssd(8 * kMiB)},
        {"one disk: requests in flight together still take turns",
         [](sim::DiskTimingModel& m) {
             int a = m.AddDisk(DiskTiming::Hdd, kDisk);
             double t1 = m.Transfer(0, a, 0, 8 * kMiB);
             double t2 = m.Transfer(0, a, 8 * kMiB, 8 * kMiB);
             return std::max(t1, t2);
         },
         Hdd(16 * kMiB)},
        {"dock copy: three commands on the link, then disk to disk at the slower rate",
         [](sim::DiskTimingModel& m) {
             int l = m.AddLink();
             int hdd = m.AddDisk(DiskTiming::Hdd, kDisk, l);
             int ssd = m.AddDisk(DiskTiming::Ssd, kDisk, l);
             double t = m.LinkCommand(0, l);
             t = m.LinkCommand(t, l);
             t = m.LinkCommand(t, l);
             return m.DockCopy(t, hdd, 0, ssd, 0, 64 * kMiB);
         },
         3 * 0.1 * kMs + 0.05 * kMs + Hdd(64 * kMiB)},
        {"dock copy: both disks position at once, the longer positioning counts",
         [](sim::DiskTimingModel& m) {
             int l = m.AddLink();
             int a = m.AddDisk(DiskTiming::Hdd, kDisk, l);
             int b = m.AddDisk(DiskTiming::Hdd, kDisk, l);
             return m.DockCopy(0, a, kDisk / 4, b, kDisk / 100, 16 * kMiB);
         },
         Seek(kDisk / 4.0, kDisk) + Hdd(16 * kMiB)},
        {"timing none costs nothing, on the link neither",
         [](sim::DiskTimingModel& m) {
             int l = m.AddLink();
             int a = m.AddDisk(DiskTiming::None, kDisk, l);
             double t = m.Transfer(0, a, kDisk / 2, 64 * kMiB);
             return m.Transfer(t, a, 0, 64 * kMiB);
         },
         0.0},
    };
    for (const ModelCase& c : cases) {
        sim::DiskTimingModel m;
        const double end = c.run(m);
        EXPECT_NEAR(end, c.expected, 1e-9) << c.name;
        EXPECT_NEAR(m.End(), c.expected, 1e-9) << c.name;
    }
}

TEST(DiskTimingModel, TotalsCountRequestsPositioningAndLinkBytes) {
    sim::DiskTimingModel m;
    int l = m.AddLink();
    int a = m.AddDisk(sim::DiskTiming::Hdd, kDisk, l);
    int b = m.AddDisk(sim::DiskTiming::Ssd, kDisk, l);
    double t = m.Transfer(0, a, 0, kMiB);           // continues from 0
    t = m.Transfer(t, a, 10 * kMiB, kMiB);          // positioned
    t = m.Transfer(t, b, 0, 2 * kMiB);
    t = m.DockCopy(t, a, 11 * kMiB, b, 2 * kMiB, 4 * kMiB);  // both continue
    EXPECT_EQ(m.Disk(a).requests, 3u);
    EXPECT_EQ(m.Disk(a).positioned, 1u);
    EXPECT_EQ(m.Disk(a).bytes, 6 * kMiB);
    EXPECT_EQ(m.Disk(b).requests, 2u);
    EXPECT_EQ(m.Link(l).bytes, 4 * kMiB) << "the dock copy's data does not cross the link";
    EXPECT_EQ(m.Link(l).commands, 3u);
    EXPECT_NEAR(m.Disk(a).busy + m.Disk(b).busy - Hdd(4 * kMiB) - 0.05 * kMs, t, 1e-9)
        << "the disks were busy one after the other, the copy on both at once";
}

TEST(DiskTimingModel, ParsesTheMachineFileNames) {
    sim::DiskTiming t = sim::DiskTiming::None;
    EXPECT_TRUE(sim::ParseDiskTiming("hdd", &t));
    EXPECT_EQ(t, sim::DiskTiming::Hdd);
    EXPECT_TRUE(sim::ParseDiskTiming("ssd", &t));
    EXPECT_EQ(t, sim::DiskTiming::Ssd);
    EXPECT_TRUE(sim::ParseDiskTiming("none", &t));
    EXPECT_EQ(t, sim::DiskTiming::None);
    EXPECT_FALSE(sim::ParseDiskTiming("HDD", &t));
    EXPECT_FALSE(sim::ParseDiskTiming("", &t));
}

// ---- the model in the simulated machine ----

class SimTiming : public simtest::SimFixture {
protected:
    // Two dock disks and two internal disks with the given timings.
    void LoadTimed(const std::string& dock, const std::string& internal) {
        a_ = dir_ + "/timing_a.img";
        b_ = dir_ + "/timing_b.img";
        simtest::MakeImage(a_, 512, 65536, {});
        simtest::MakeImage(b_, 512, 65536, {});
        const std::string text =
            "controller hc0 ports=4\n"
            "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" speed=super\n"
            "disk src on=dock bay=A image=\"" + src_ + "\"" + dock + "\n"
            "disk tgt on=dock bay=B image=\"" + tgt_ + "\"" + dock + "\n"
            "disk one on=sata image=\"" + a_ + "\"" + internal + "\n"
            "disk two on=sata image=\"" + b_ + "\"" + internal + "\n";
        std::string error;
        ASSERT_TRUE(m_.LoadText(text, dir_, &error)) << error;
        hw::SetHardware(&m_);
    }
    void TearDown() override {
        simtest::SimFixture::TearDown();
        std::remove(a_.c_str());
        std::remove(b_.c_str());
    }
    hw::Handle OpenDisk(int n) {
        return m_.Open("\\\\.\\PhysicalDrive" + std::to_string(n), hw::kGenericRead | hw::kGenericWrite,
                       hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
    }
    static void ReadAll(sim::Machine& m, hw::Handle h, int pieces) {
        std::vector<std::uint8_t> buf(kMiB);
        std::uint32_t done = 0;
        for (int i = 0; i < pieces; ++i) ASSERT_TRUE(m.ReadAt(h, i * kMiB, buf.data(), kMiB, &done));
    }
    std::string a_, b_;
};

TEST_F(SimTiming, NoTimingIsTheDefaultAndCostsNothing) {
    LoadTimed("", "");
    hw::Handle h = OpenDisk(2);
    ReadAll(m_, h, 4);
    EXPECT_FALSE(m_.Timing().active);
    EXPECT_EQ(sim::TimingReportText(m_.Timing()), "total 0.000000\nend\n");
    m_.Close(h);
}

TEST_F(SimTiming, ABadTimingIsRefusedWithItsLine) {
    std::string error;
    EXPECT_FALSE(m_.LoadText("disk one on=sata image=\"" + src_ + "\" timing=fast\n", dir_, &error));
    EXPECT_NE(error.find("1"), std::string::npos) << error;
    EXPECT_NE(error.find("timing"), std::string::npos) << error;
}

TEST_F(SimTiming, TwoThreadsOnTwoDisksOverlapOneThreadIsSerial) {
    LoadTimed("", " timing=hdd");
    hw::Handle one = OpenDisk(2), two = OpenDisk(3);
    // One thread: 16 MiB from each disk, one request at a time.
    ReadAll(m_, one, 16);
    ReadAll(m_, two, 16);
    const double serial = m_.Timing().total;
    EXPECT_NEAR(serial, 2 * Hdd(16 * kMiB), 1e-9);

    sim::Machine second;
    std::swap(a_, b_);  // fresh images for the second machine
    m_.Close(one);
    m_.Close(two);
    hw::SetHardware(nullptr);
    {
        const std::string text = "disk one on=sata image=\"" + a_ + "\" timing=hdd\ndisk two on=sata image=\"" + b_ +
                                 "\" timing=hdd\n";
        std::string error;
        ASSERT_TRUE(second.LoadText(text, dir_, &error)) << error;
    }
    hw::Handle h1 = second.Open("\\\\.\\PhysicalDrive0", hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    hw::Handle h2 = second.Open("\\\\.\\PhysicalDrive1", hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    // A thread's first request is issued at the latest time any thread reached (it cannot have
    // started before): both make a small first request before either goes on.
    std::mutex lock;
    std::condition_variable turn;
    int started = 0;
    auto run = [&](hw::Handle h) {
        std::vector<std::uint8_t> buf(kMiB);
        std::uint32_t done = 0;
        ASSERT_TRUE(second.ReadAt(h, 0, buf.data(), 512, &done));
        {
            std::unique_lock<std::mutex> hold(lock);
            ++started;
            turn.notify_all();
            turn.wait(hold, [&] { return started == 2; });
        }
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(second.ReadAt(h, 512 + i * kMiB, buf.data(), kMiB, &done));
    };
    std::thread t1(run, h1);
    std::thread t2(run, h2);
    t1.join();
    t2.join();
    const sim::TimingReport r = second.Timing();
    EXPECT_NEAR(r.total, Hdd(16 * kMiB + 1024), 1e-9) << "each thread waits only for its own disk";
    ASSERT_EQ(r.disks.size(), 2u);
    EXPECT_NEAR(r.disks[0].busy + r.disks[1].busy, Hdd(32 * kMiB + 1024), 1e-9);
    EXPECT_EQ(r.disks[0].positioned, 0u);
    second.Close(h1);
    second.Close(h2);
}

TEST_F(SimTiming, AWriteWaitsForTheReadThatFilledItsBuffer) {
    LoadTimed("", " timing=hdd");
    hw::Handle one = OpenDisk(2), two = OpenDisk(3);
    std::vector<std::uint8_t> buf(8 * kMiB);
    std::uint32_t done = 0;
    std::thread reader([&] { ASSERT_TRUE(m_.ReadAt(one, 0, buf.data(), 8 * kMiB, &done)); });
    reader.join();
    // The writer thread starts at the latest time reached, and its buffer came from the read.
    std::thread writer([&] { ASSERT_TRUE(m_.WriteAt(two, 0, buf.data(), 8 * kMiB, &done)); });
    writer.join();
    EXPECT_NEAR(m_.Timing().total, 2 * Hdd(8 * kMiB), 1e-9);
    m_.Close(one);
    m_.Close(two);
}

TEST_F(SimTiming, AReadIntoABufferWaitsForTheWritesMadeFromIt) {
    LoadTimed("", " timing=hdd");
    hw::Handle one = OpenDisk(2), two = OpenDisk(3);
    std::vector<std::uint8_t> buf(8 * kMiB), other(4 * kMiB);
    std::uint32_t done = 0;
    ASSERT_TRUE(m_.ReadAt(one, 0, buf.data(), 512, &done));
    std::thread writer([&] { ASSERT_TRUE(m_.WriteAt(two, 0, buf.data(), 8 * kMiB, &done)); });
    writer.join();
    // Another buffer is free at once; the written one only when the write has ended.
    ASSERT_TRUE(m_.ReadAt(one, 512, other.data(), 4 * kMiB, &done));
    EXPECT_NEAR(m_.Timing().total, Hdd(512 + 8 * kMiB), 1e-9);
    ASSERT_TRUE(m_.ReadAt(one, 512 + 4 * kMiB, buf.data(), 4 * kMiB, &done));
    EXPECT_NEAR(m_.Timing().total, Hdd(512 + 12 * kMiB), 1e-9);
    // A thread made after the writer ended is a new clock: its first request comes after all.
    std::thread later([&] { ASSERT_TRUE(m_.ReadAt(two, 8 * kMiB, other.data(), 512, &done)); });
    later.join();
    EXPECT_NEAR(m_.Timing().total, Hdd(1024 + 12 * kMiB), 1e-9);
    m_.Close(one);
    m_.Close(two);
}

TEST_F(SimTiming, HostCopyThroughTheDockCrossesTheLinkTwice) {
    LoadTimed(" timing=ssd", "");
    hw::Handle src = OpenDisk(0), tgt = OpenDisk(1);
    std::vector<std::uint8_t> buf(kMiB);
    std::uint32_t done = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(m_.ReadAt(src, i * kMiB, buf.data(), kMiB, &done));
        ASSERT_TRUE(m_.WriteAt(tgt, i * kMiB, buf.data(), kMiB, &done));
    }
    const sim::TimingReport r = m_.Timing();
    EXPECT_NEAR(r.total, 8 * std::max(Ssd(kMiB), Link(kMiB)), 1e-9);
    ASSERT_EQ(r.links.size(), 1u);
    EXPECT_EQ(r.links[0].id, "dock");
    EXPECT_EQ(r.links[0].bytes, 8 * kMiB);
    ASSERT_EQ(r.disks.size(), 2u) << "the untimed internal disks are not reported";
    EXPECT_EQ(r.disks[0].id, "src");
    EXPECT_EQ(r.disks[0].timing, "ssd");
    m_.Close(src);
    m_.Close(tgt);
}

TEST_F(SimTiming, DockCopyIsThreeCommandsAndTheSlowerDisk) {
    const std::string text =
        "controller hc0 ports=4\n"
        "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" speed=super\n"
        "disk src on=dock bay=A image=\"" + src_ + "\" timing=hdd\n"
        "disk tgt on=dock bay=B image=\"" + tgt_ + "\" timing=ssd\n";
    std::string error;
    ASSERT_TRUE(m_.LoadText(text, dir_, &error)) << error;
    hw::SetHardware(&m_);
    hw::Handle a = OpenRw(DiskPath(0));
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x60, 0, 0), false, 0).status, 0);
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x61, 1, 4096), false, 0).status, 0);
    ASSERT_EQ(Scsi(a, Sector48(0xFF, 0x04, 0x62, 0x3C, 8192), false, 0).status, 0);
    const sim::TimingReport r = m_.Timing();
    // The source continues from sector 0; the solid-state target pays its request cost.
    EXPECT_NEAR(r.total, 3 * 0.1 * kMs + 0.05 * kMs + Hdd(8192 * 512.0), 1e-9);
    ASSERT_EQ(r.links.size(), 1u);
    EXPECT_EQ(r.links[0].commands, 3u);
    EXPECT_EQ(r.links[0].bytes, 0u);
    ASSERT_EQ(r.disks.size(), 2u);
    EXPECT_EQ(r.disks[1].bytes, 8192u * 512);
    const std::string text2 = sim::TimingReportText(r);
    EXPECT_NE(text2.find("disk src hdd busy="), std::string::npos) << text2;
    EXPECT_NE(text2.find("link dock busy=0.000300 commands=3 bytes=0\n"), std::string::npos) << text2;
    m_.Close(a);
}

}  // namespace
