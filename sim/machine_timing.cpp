// Simulated machine: the disk timing model applied to the requests that reach the disks.
#include "sim/machine_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace sim {

void BuildTiming(Machine::State& s) {
    bool any = false;
    for (auto& o : s.objects)
        if (o->kind == Kind::Disk && static_cast<Disk*>(o.get())->timing != DiskTiming::None) any = true;
    if (!any) return;
    s.timing = std::make_unique<TimingState>();
    // Every disk gets a place in the model (an untimed one costs nothing), so that a dock copy
    // between a timed and an untimed disk is still modelled.
    for (auto& o : s.objects) {
        if (o->kind != Kind::Disk) continue;
        auto* d = static_cast<Disk*>(o.get());
        int link = -1;
        if (d->parent && d->parent->kind == Kind::UsbDevice) {
            auto* u = static_cast<UsbDevice*>(d->parent);
            if (u->timingLink < 0) u->timingLink = s.timing->model.AddLink();
            link = u->timingLink;
        }
        d->timingDisk = s.timing->model.AddDisk(d->timing, d->sectors * d->sectorSize, link);
    }
}

namespace {

// A thread's number for its clock: the system reuses the ids of threads that have ended, and a
// new thread must not inherit an old clock.
std::uint64_t ThreadNumber() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next++;
    return number;
}

}  // namespace

double& TimingState::Clock() {
    const std::uint64_t self = ThreadNumber();
    auto it = clocks.find(self);
    if (it != clocks.end()) return it->second;
    double latest = 0;
    for (auto& c : clocks) latest = std::max(latest, c.second);
    return clocks[self] = latest;
}

void TimingState::Host(const Disk* d, std::uint64_t offset, std::uint64_t bytes, const void* buffer, bool write) {
    if (d->timingDisk < 0) return;
    double& clock = Clock();
    double issue = clock;
    const auto first = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t last = first + static_cast<std::uintptr_t>(bytes);
    auto from = [&](std::map<std::uintptr_t, Filled>& ranges) {
        auto it = ranges.upper_bound(first);
        if (it != ranges.begin()) --it;
        return it;
    };
    // A write waits for the read that filled its buffer; a read into a buffer waits for the
    // writes made from it (the buffer is not free before).
    if (buffer) {
        std::map<std::uintptr_t, Filled>& after = write ? buffers : written;
        for (auto it = from(after); it != after.end() && it->first < last; ++it)
            if (it->second.end > first) issue = std::max(issue, it->second.at);
    }
    const double end = model.Transfer(issue, d->timingDisk, offset, bytes);
    clock = end;
    if (!buffer || bytes == 0) return;
    std::map<std::uintptr_t, Filled>& ranges = write ? written : buffers;
    std::uintptr_t low = first, high = last;
    double at = end;
    for (auto it = from(ranges); it != ranges.end() && it->first < last;) {
        if (it->second.end > first) {
            if (write) {
                // Overlapping uses of a buffer are kept as one range, free at the latest end.
                low = std::min(low, it->first);
                high = std::max(high, it->second.end);
                at = std::max(at, it->second.at);
            }
            it = ranges.erase(it);
        } else {
            ++it;
        }
    }
    ranges[low] = Filled{high, at};
    if (ranges.size() > 4096) {
        // A range that every thread has passed constrains nothing any more.
        double oldest = clock;
        for (auto& c : clocks) oldest = std::min(oldest, c.second);
        for (auto it = ranges.begin(); it != ranges.end();) {
            if (it->second.at <= oldest) it = ranges.erase(it);
            else ++it;
        }
        if (ranges.size() > 65536) ranges.clear();
    }
}

void TimingState::Command(const Disk* d) {
    if (!d->parent || d->parent->kind != Kind::UsbDevice) return;
    const int link = static_cast<const UsbDevice*>(d->parent)->timingLink;
    if (link < 0) return;
    double& clock = Clock();
    clock = model.LinkCommand(clock, link);
}

void TimingState::Copy(const Disk* source, std::uint64_t sourceOffset, const Disk* target, std::uint64_t targetOffset,
                       std::uint64_t bytes) {
    if (source->timingDisk < 0 || target->timingDisk < 0) return;
    double& clock = Clock();
    clock = model.DockCopy(clock, source->timingDisk, sourceOffset, target->timingDisk, targetOffset, bytes);
}

TimingReport Machine::Timing() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    TimingReport r;
    if (!s_->timing) return r;
    const DiskTimingModel& m = s_->timing->model;
    r.active = true;
    r.total = m.End();
    for (auto& o : s_->objects) {
        if (o->kind == Kind::Disk) {
            auto* d = static_cast<Disk*>(o.get());
            if (d->timing == DiskTiming::None) continue;
            const DiskTimingModel::DiskTotals& t = m.Disk(d->timingDisk);
            TimingDiskReport e;
            e.id = d->id;
            e.timing = DiskTimingName(d->timing);
            e.busy = t.busy;
            e.requests = t.requests;
            e.positioned = t.positioned;
            e.bytes = t.bytes;
            r.disks.push_back(e);
        } else if (o->kind == Kind::UsbDevice) {
            auto* u = static_cast<UsbDevice*>(o.get());
            if (u->timingLink < 0) continue;
            const DiskTimingModel::LinkTotals& t = m.Link(u->timingLink);
            TimingLinkReport e;
            e.id = u->id;
            e.busy = t.busy;
            e.commands = t.commands;
            e.bytes = t.bytes;
            r.links.push_back(e);
        }
    }
    return r;
}

std::string TimingReportText(const TimingReport& report) {
    std::string out;
    char line[256];
    for (const TimingDiskReport& d : report.disks) {
        std::snprintf(line, sizeof line, "disk %s %s busy=%.6f requests=%llu positioned=%llu bytes=%llu\n", d.id.c_str(),
                      d.timing.c_str(), d.busy, static_cast<unsigned long long>(d.requests),
                      static_cast<unsigned long long>(d.positioned), static_cast<unsigned long long>(d.bytes));
        out += line;
    }
    for (const TimingLinkReport& l : report.links) {
        std::snprintf(line, sizeof line, "link %s busy=%.6f commands=%llu bytes=%llu\n", l.id.c_str(), l.busy,
                      static_cast<unsigned long long>(l.commands), static_cast<unsigned long long>(l.bytes));
        out += line;
    }
    std::snprintf(line, sizeof line, "total %.6f\nend\n", report.total);
    out += line;
    return out;
}

}  // namespace sim
