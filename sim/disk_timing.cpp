// The disk timing model (see disk_timing.h).
#include "sim/disk_timing.h"

#include <algorithm>
#include <cmath>

namespace sim {

// Models when disk requests finish, in virtual seconds, and turns the timing kinds into text and
// back. AddLink and AddDisk come first, because the other calls take the indexes they return. A
// request starts at the later of its issue time and the time its disk is free, then moves the
// disk's head, adds to the totals and pushes the free times forward. Through that shared state,
// the order of the calls decides what each request costs.
bool ParseDiskTiming(const std::string& text, DiskTiming* timing) {
    if (text == "none") *timing = DiskTiming::None;
    else if (text == "hdd") *timing = DiskTiming::Hdd;
    else if (text == "ssd") *timing = DiskTiming::Ssd;
    else return false;
    return true;
}

const char* DiskTimingName(DiskTiming timing) {
    switch (timing) {
    case DiskTiming::Hdd: return "hdd";
    case DiskTiming::Ssd: return "ssd";
    default: return "none";
    }
}

int DiskTimingModel::AddLink() {
    links_.emplace_back();
    return static_cast<int>(links_.size() - 1);
}

int DiskTimingModel::AddDisk(DiskTiming timing, std::uint64_t size, int link) {
    DiskState d;
    d.totals.timing = timing;
    d.totals.size = size;
    d.totals.link = link;
    disks_.push_back(d);
    return static_cast<int>(disks_.size() - 1);
}

double DiskTimingModel::Rate(const DiskState& d) const {
    switch (d.totals.timing) {
    case DiskTiming::Hdd: return TimingCosts::kHddRate;
    case DiskTiming::Ssd: return TimingCosts::kSsdRate;
    default: return 0;  // no cost
    }
}

double DiskTimingModel::PositionCost(int disk, std::uint64_t offset) const {
    const DiskState& d = disks_[static_cast<std::size_t>(disk)];
    if (d.totals.timing == DiskTiming::Ssd) return TimingCosts::kSsdRequest;
    if (d.totals.timing != DiskTiming::Hdd || offset == d.head) return 0;
    // The offsets are unsigned, so the smaller is taken from the larger to keep a backward seek
    // from wrapping. A seek across a quarter of the disk gives sqrt(0.25) = 0.5, so 0.001 + 0.0035
    // + 0.00417 = 0.00867 seconds.
    const double distance = static_cast<double>(offset > d.head ? offset - d.head : d.head - offset);
    const double size = static_cast<double>(std::max<std::uint64_t>(d.totals.size, 1));
    return TimingCosts::kHddSettle + TimingCosts::kHddFullStroke * std::sqrt(std::min(1.0, distance / size)) +
           TimingCosts::kHddHalfTurn;
}

double DiskTimingModel::MediaSeconds(int disk, std::uint64_t bytes) const {
    const double rate = Rate(disks_[static_cast<std::size_t>(disk)]);
    return rate > 0 ? static_cast<double>(bytes) / rate : 0;
}

double DiskTimingModel::Position(DiskState& d, std::uint64_t offset, std::uint64_t bytes) {
    const int index = static_cast<int>(&d - disks_.data());
    // The cost must be worked out before head moves below; afterwards the distance would be
    // measured from the end of this same request.
    const double cost = PositionCost(index, offset);
    if (d.totals.timing == DiskTiming::Hdd && offset != d.head) ++d.totals.positioned;
    d.head = offset + bytes;
    ++d.totals.requests;
    d.totals.bytes += bytes;
    return cost;
}

double DiskTimingModel::Transfer(double issue, int disk, std::uint64_t offset, std::uint64_t bytes) {
    DiskState& d = disks_[static_cast<std::size_t>(disk)];
    if (d.totals.timing == DiskTiming::None) return std::max(issue, 0.0);
    const double start = std::max(issue, d.free);
    const double media = Position(d, offset, bytes) + MediaSeconds(disk, bytes);
    double end = start + media;
    if (d.totals.link >= 0) {
        // The data crosses the link while the disk works; the link carries one transfer at a time.
        LinkState& l = links_[static_cast<std::size_t>(d.totals.link)];
        // The link may still be carrying another disk's data, so its part can start later than the
        // disk's. For 160 MB on an idle hard disk that is already in place, the disk needs 1 s and
        // the link 0.4001 s, and the request ends with the disk.
        const double linkStart = std::max(start, l.free);
        const double linkTime = TimingCosts::kLinkCommand + static_cast<double>(bytes) / TimingCosts::kLinkRate;
        l.free = linkStart + linkTime;
        l.totals.busy += linkTime;
        ++l.totals.commands;
        l.totals.bytes += bytes;
        end = std::max(end, l.free);
    }
    // Busy time includes waiting for the link after the disk itself is done, because the disk
    // takes no other request until end.
    d.totals.busy += end - start;
    d.free = end;
    end_ = std::max(end_, end);
    return end;
}

double DiskTimingModel::LinkCommand(double issue, int link) {
    if (link < 0) return issue;
    LinkState& l = links_[static_cast<std::size_t>(link)];
    const double start = std::max(issue, l.free);
    l.free = start + TimingCosts::kLinkCommand;
    l.totals.busy += TimingCosts::kLinkCommand;
    ++l.totals.commands;
    end_ = std::max(end_, l.free);
    return l.free;
}

double DiskTimingModel::DockCopy(double issue, int source, std::uint64_t sourceOffset, int target,
                                 std::uint64_t targetOffset, std::uint64_t bytes) {
    DiskState& s = disks_[static_cast<std::size_t>(source)];
    DiskState& t = disks_[static_cast<std::size_t>(target)];
    if (s.totals.timing == DiskTiming::None && t.totals.timing == DiskTiming::None) return issue;
    const double start = std::max({issue, s.free, t.free});
    // Both heads move at the same time, so the slower positioning counts, not the sum; the same
    // holds for the media time below. Position also updates each disk's head and counters.
    const double position = std::max(Position(s, sourceOffset, bytes), Position(t, targetOffset, bytes));
    const double media = std::max(MediaSeconds(source, bytes), MediaSeconds(target, bytes));
    const double end = start + position + media;
    for (DiskState* d : {&s, &t}) {
        if (d->totals.timing == DiskTiming::None) continue;
        d->totals.busy += end - start;
        d->free = end;
    }
    end_ = std::max(end_, end);
    return end;
}

}  // namespace sim
