// What the window's pages use of a clone's layout plan; the plan itself stays behind these
// functions (app/page_clone.h and the engine's headers are not needed to show it).
#pragma once

#include <cstdint>
#include <string>

struct LayoutPlan;
class clDiskRow;
class clClonePlanCache;

clClonePlanCache* CreateClonePlanCache();
void DestroyClonePlanCache(clClonePlanCache* cache);
// The plan of the two rows (null without one), made again only when something it rests on changed.
const LayoutPlan* GetCachedPlan(clClonePlanCache* cache, const clDiskRow* source, const clDiskRow* target,
                                bool useWholeDisk);
// The Start rule: both rows show a disk, the source holds a partition to clone and no dynamic
// one, and the plan fits the target.
bool IsPlannedCloneAllowed(const clDiskRow* source, const clDiskRow* target, const LayoutPlan* plan);
bool PlanFits(const LayoutPlan* plan);
// What the target lacks when the plan does not fit; 0 otherwise.
uint64_t PlanMissingBytes(const LayoutPlan* plan);
// When the plan does not fit and holds a partition whose file system is damaged (it can only be
// copied whole, at its full size): that partition's number (from 1 in disk order) and its bytes;
// 0 otherwise.
int PlanDamagedPartition(const LayoutPlan* plan, uint64_t& bytes);
// One line per partition whose size the plan changes, "n: old -> new" (n counts the partitions
// from 1 in disk order), lines ended by "\r\n"; empty when no size changes or without a plan.
std::wstring PlannedSizeLines(const LayoutPlan* plan);
// Shows the plan in the target row before Start: its blocks become the partitions the clone will
// make, at their planned sizes, with the file systems of the source's partitions (drawn on the
// rows' common scale once the boxes are laid out). Without a plan nothing changes.
void ShowPlannedBlocks(clDiskRow* target, const clDiskRow* source, const LayoutPlan* plan);

// A byte count for the page: digits in groups of three and the size, "12 345 678 (11.77M)".
std::wstring ByteCountText(uint64_t bytes);
