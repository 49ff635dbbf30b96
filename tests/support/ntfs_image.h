// NTFS test images made with mkntfs and filled through the ntfs-3g mount, and the clone of a
// partition through the engine on memory disks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class clMemStorage;
class clNtfsDriveFoldersClone;

// Runs a shell command; its exit code (-1 when it cannot run).
int NtfsShell(const std::string& command);
// Output of a shell command.
std::string NtfsShellOutput(const std::string& command);
// True when mkntfs, ntfs-3g and the ntfs tools are there and a FUSE mount works.
bool NtfsToolsUsable(const std::string& work);
// A scratch folder for NTFS tests (created).
std::string NtfsWorkFolder(const std::string& name);

// Result of cloning one partition image.
struct NtfsCloneRun {
    int Result = -1;
    uint64_t NextLcn = 0;          // clusters handed out
    uint64_t TargetClusters = 0;
    uint64_t SourceWrites = 0;     // writes seen on the source disk
    bool WritesInside = false;     // every target write inside the partition
    uint64_t MftPagesSpilled = 0;  // pages of the new MFT written early to make room
    uint64_t MftPagesReadBack = 0; // and read back from the target
    int Snapshot = 0;              // clNtfsSnapshot::Outcome of the clone's snapshot
    bool BadSectors = false;       // the source partition was reported with unreadable sectors
};
// Changes a clone before Prepare (memory bounds of a test).
using NtfsCloneSetup = std::function<void(clNtfsDriveFoldersClone&)>;

// Clones the partition image sourceImage (placed at sector `start` of a source disk) onto a
// target partition of targetSectors sectors at the same start, and saves the target partition
// to targetImage. sectorSize applies to both disks; setup (when given) changes the clone first.
NtfsCloneRun CloneNtfsImage(const std::string& sourceImage, const std::string& targetImage, uint64_t targetSectors,
                            uint32_t sectorSize = 512, uint64_t start = 2048, const NtfsCloneSetup& setup = nullptr);
