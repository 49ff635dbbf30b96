// A timing model of the disks a clone moves data between: hard disks that pay for positioning,
// solid-state disks that pay per request, and the dock's USB link that both dock disks share.
// Time is virtual (seconds from the first request). Each disk and each link is a resource with
// the time at which it is next free; a request issued at time T starts when its disk is free
// (never before T) and ends when its disk is done and its data has crossed the link. The caller
// decides what runs together: a thread that waits for each request issues the next one at the end
// of the previous one (serial); requests in flight together start at the same issue time.
// Portable: the simulator and the bench replay tool use this one implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class DiskTiming { None, Hdd, Ssd };

// "none", "hdd", "ssd"; false for anything else.
bool ParseDiskTiming(const std::string& text, DiskTiming* timing);
const char* DiskTimingName(DiskTiming timing);

// The model's costs: seconds and bytes per second (1 MB = 10^6 bytes).
struct TimingCosts {
    static constexpr double kHddSettle = 0.001;       // positioning: settle
    static constexpr double kHddFullStroke = 0.007;   // plus this times sqrt(distance / disk size)
    static constexpr double kHddHalfTurn = 0.00417;   // plus half a turn at 7200 rpm
    static constexpr double kHddRate = 160e6;
    static constexpr double kSsdRequest = 0.00005;
    static constexpr double kSsdRate = 450e6;
    static constexpr double kLinkCommand = 0.0001;    // USB 3 link: per command
    static constexpr double kLinkRate = 400e6;
};

class DiskTimingModel {
public:
    struct DiskTotals {
        DiskTiming timing = DiskTiming::None;
        std::uint64_t size = 0;         // bytes (for the positioning distance)
        int link = -1;                  // link it is reached through, -1 none
        double busy = 0;                // seconds the disk worked
        std::uint64_t requests = 0;     // host requests and dock copies
        std::uint64_t positioned = 0;   // requests that did not continue the previous one
        std::uint64_t bytes = 0;
    };
    struct LinkTotals {
        double busy = 0;
        std::uint64_t commands = 0;
        std::uint64_t bytes = 0;
    };

    // A link (the dock's USB connection); returns its index.
    int AddLink();
    // A disk of size bytes, reached through link (-1: none); returns its index. A disk with
    // timing None costs nothing, on its link neither.
    int AddDisk(DiskTiming timing, std::uint64_t size, int link = -1);

    // A read or write of bytes at offset on disk, issued at time issue; returns when it ends.
    double Transfer(double issue, int disk, std::uint64_t offset, std::uint64_t bytes);
    // A command on a link that moves no disk data (the dock's vendor commands, identification);
    // returns when it ends.
    double LinkCommand(double issue, int link);
    // The dock's copy of bytes from one disk to the other, issued (after its start command) at
    // issue: both disks position, then the data moves at the slower disk's rate without crossing
    // the link. Returns when it ends.
    double DockCopy(double issue, int source, std::uint64_t sourceOffset, int target, std::uint64_t targetOffset,
                    std::uint64_t bytes);

    // Seconds the disk needs to get to offset (0 when it continues where it ended; an SSD's
    // request cost), without changing its state.
    double PositionCost(int disk, std::uint64_t offset) const;
    // Seconds the disk's medium needs for bytes (0 for timing None).
    double MediaSeconds(int disk, std::uint64_t bytes) const;

    const DiskTotals& Disk(int disk) const { return disks_[static_cast<std::size_t>(disk)].totals; }
    const LinkTotals& Link(int link) const { return links_[static_cast<std::size_t>(link)].totals; }
    std::size_t DiskCount() const { return disks_.size(); }
    std::size_t LinkCount() const { return links_.size(); }
    // The end of the latest request: the modelled time of all the work.
    double End() const { return end_; }

private:
    struct DiskState {
        DiskTotals totals;
        double free = 0;
        std::uint64_t head = 0;   // where the previous request ended (bytes)
    };
    struct LinkState {
        LinkTotals totals;
        double free = 0;
    };
    double Rate(const DiskState& d) const;
    double Position(DiskState& d, std::uint64_t offset, std::uint64_t bytes);  // updates head and counts

    std::vector<DiskState> disks_;
    std::vector<LinkState> links_;
    double end_ = 0;
};

}  // namespace sim
