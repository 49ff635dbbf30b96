// Replays a request list through the simulator's disk timing model, one request at a time (the
// way a program that waits for each request runs), and prints the modelled time.
//
//   replay_requests --timing SRC-TGT [--floor] LIST
//
// LIST (bench/strace_requests.py writes it from a recorded run):
//   disk source BYTES        the two disks and their sizes (first)
//   disk target BYTES
//   R source OFFSET BYTES    a read, W a write
//   C OFFSET OFFSET BYTES    an in-dock copy from source to target (three commands on the link)
// Both disks sit in the dock, behind its shared link. SRC and TGT: hdd, ssd or none.
// --floor: instead of the list, the ascending floor of its source reads: the bytes read, merged
// into runs, read in ascending order in pieces of up to 4 MiB, each gap between runs positioned
// over or read through, whichever the model finds cheaper; the runs written to the same places on
// the target; reading and writing fully overlapped, so the floor is the longest of the source's
// time, the target's time and the link's time.
// Prints: model=S model_source=S model_target=S model_link=S requests=N positioned=N.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/disk_timing.h"

namespace {

struct Request {
    char kind = 'R';
    int disk = 0;  // 0 source, 1 target
    std::uint64_t offset = 0, bytes = 0, targetOffset = 0;
};

constexpr std::uint64_t kPiece = 4u << 20;

bool ParseTiming(const std::string& pair, sim::DiskTiming* source, sim::DiskTiming* target) {
    const std::size_t dash = pair.find('-');
    return dash != std::string::npos && sim::ParseDiskTiming(pair.substr(0, dash), source) &&
           sim::ParseDiskTiming(pair.substr(dash + 1), target);
}

double LinkSeconds(std::uint64_t bytes) {
    return sim::TimingCosts::kLinkCommand + static_cast<double>(bytes) / sim::TimingCosts::kLinkRate;
}

}  // namespace

int main(int argc, char** argv) {
    std::string timing, path;
    bool floor = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--timing" && i + 1 < argc) timing = argv[++i];
        else if (a == "--floor") floor = true;
        else path = a;
    }
    sim::DiskTiming st = sim::DiskTiming::None, tt = sim::DiskTiming::None;
    if (path.empty() || !ParseTiming(timing, &st, &tt)) {
        std::fprintf(stderr, "usage: replay_requests --timing SRC-TGT [--floor] LIST\n");
        return 2;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "replay_requests: cannot read %s\n", path.c_str());
        return 2;
    }
    std::uint64_t size[2] = {0, 0};
    std::vector<Request> list;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string kind, disk;
        words >> kind;
        Request r;
        bool ok = true;
        if (kind == "disk") {
            std::uint64_t bytes = 0;
            ok = static_cast<bool>(words >> disk >> bytes) && (disk == "source" || disk == "target");
            if (ok) size[disk == "source" ? 0 : 1] = bytes;
        } else if (kind == "R" || kind == "W") {
            ok = static_cast<bool>(words >> disk >> r.offset >> r.bytes) && (disk == "source" || disk == "target");
            r.kind = kind[0];
            r.disk = disk == "source" ? 0 : 1;
            if (ok) list.push_back(r);
        } else if (kind == "C") {
            ok = static_cast<bool>(words >> r.offset >> r.targetOffset >> r.bytes);
            r.kind = 'C';
            if (ok) list.push_back(r);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "replay_requests: %s:%d: bad line\n", path.c_str(), number);
            return 2;
        }
    }
    if (!size[0] || !size[1]) {
        std::fprintf(stderr, "replay_requests: the list names no disk sizes\n");
        return 2;
    }

    if (floor) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [first, end)
        for (const Request& r : list)
            if (r.kind == 'R' && r.disk == 0 && r.bytes) runs.emplace_back(r.offset, r.offset + r.bytes);
        std::sort(runs.begin(), runs.end());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
        for (auto& r : runs) {
            if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
            else merged.push_back(r);
        }
        // Source: spans of runs joined where reading through the gap is cheaper than positioning.
        sim::DiskTimingModel probe;
        const int probeDisk = probe.AddDisk(st, size[0]);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (auto& r : merged) {
            if (!spans.empty()) {
                const std::uint64_t gap = r.first - spans.back().second;
                probe.Transfer(0, probeDisk, 0, 0);  // head at 0: the positioning cost of the gap's distance
                const double position = probe.PositionCost(probeDisk, gap);
                if (probe.MediaSeconds(probeDisk, gap) <= position) {
                    spans.back().second = r.second;
                    continue;
                }
            }
            spans.push_back(r);
        }
        sim::DiskTimingModel source, target;
        const int s = source.AddDisk(st, size[0]);
        const int t = target.AddDisk(tt, size[1]);
        double sourceEnd = 0, targetEnd = 0, link = 0;
        std::uint64_t requests = 0;
        for (auto& span : spans)
            for (std::uint64_t at = span.first; at < span.second; at += kPiece) {
                const std::uint64_t n = std::min(kPiece, span.second - at);
                sourceEnd = source.Transfer(sourceEnd, s, at, n);
                link += LinkSeconds(n);
                ++requests;
            }
        for (auto& run : merged)
            for (std::uint64_t at = run.first; at < run.second; at += kPiece) {
                const std::uint64_t n = std::min(kPiece, run.second - at);
                targetEnd = target.Transfer(targetEnd, t, at, n);
                link += LinkSeconds(n);
                ++requests;
            }
        if (st == sim::DiskTiming::None && tt == sim::DiskTiming::None) link = 0;
        std::printf("model=%.3f model_source=%.3f model_target=%.3f model_link=%.3f requests=%llu positioned=%llu\n",
                    std::max({sourceEnd, targetEnd, link}), sourceEnd, targetEnd, link,
                    static_cast<unsigned long long>(requests),
                    static_cast<unsigned long long>(source.Disk(s).positioned + target.Disk(t).positioned));
        return 0;
    }

    sim::DiskTimingModel model;
    const int link = model.AddLink();
    const int disk[2] = {model.AddDisk(st, size[0], link), model.AddDisk(tt, size[1], link)};
    double clock = 0;
    for (const Request& r : list) {
        if (r.kind == 'C') {
            for (int i = 0; i < 3; ++i) clock = model.LinkCommand(clock, link);
            clock = model.DockCopy(clock, disk[0], r.offset, disk[1], r.targetOffset, r.bytes);
        } else {
            clock = model.Transfer(clock, disk[r.disk], r.offset, r.bytes);
        }
    }
    std::printf("model=%.3f model_source=%.3f model_target=%.3f model_link=%.3f requests=%llu positioned=%llu\n",
                model.End(), model.Disk(disk[0]).busy, model.Disk(disk[1]).busy, model.Link(link).busy,
                static_cast<unsigned long long>(list.size()),
                static_cast<unsigned long long>(model.Disk(disk[0]).positioned + model.Disk(disk[1]).positioned));
    return 0;
}
