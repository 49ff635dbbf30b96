/*
 * Works through a linked list of setup items in order, one step per turn, and keeps equal items
 * out of it. Run does not reset the items, so a second run passes over those already finished.
 */
#include "uninstall/setup_list.h"

int32_t clSetupList::Run() {
    Cancelled = false;
    Current = static_cast<clSetupItem*>(First);
    while (Current) {
        // An item with 2 steps takes three turns: two for DoStep and one to move on. DoStep must
        // raise Done or return an error, or the loop stays on the item.
        if (Current->Done < Current->Steps) {
            int32_t error = Current->DoStep();
            if (error != 0) {
                if (!ContinueOnError) return error;
                // Skip counts all steps as done, so the next turn moves on.
                Current->Skip();
                if (Current->NeedsReboot) NeedsReboot = true;
            }
        } else {
            if (Current->NeedsReboot) NeedsReboot = true;
            Current = static_cast<clSetupItem*>(Current->Next);
        }
        Idle();
        if (Cancelled) return kSetupErrorCancelled;
    }
    return 0;
}

clSetupItem* clSetupList::FindSame(const clSetupItem* item) const {
    if (!item) return nullptr;
    for (clKvexObject* o = First; o; o = o->Next) {
        clSetupItem* element = static_cast<clSetupItem*>(o);
        if (element->IsSame(item)) return element;
    }
    return nullptr;
}

void clSetupList::AddUnique(clSetupItem* item) {
    if (!item) return;
    if (FindSame(item)) {
        // The list takes the item over in either case; the caller must not use the pointer after a
        // duplicate.
        delete item;
        return;
    }
    Append(this, item);
    item->Owner = this;
}

int32_t clSetupList::TotalSteps() const {
    int32_t total = 0;
    for (clKvexObject* o = First; o; o = o->Next) total += static_cast<clSetupItem*>(o)->Steps;
    return total;
}

int32_t clSetupList::DoneSteps() const {
    int32_t total = 0;
    for (clKvexObject* o = First; o; o = o->Next) total += static_cast<clSetupItem*>(o)->Done;
    return total;
}
