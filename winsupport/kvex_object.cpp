/*
 * Keeps objects in a doubly linked list through their own Next and Prev pointers. The list stores
 * only its first element, so finding the end or the count means walking the chain. Linking and
 * ownership are separate: AddNew sets Owner, while Append and InsertFirst only link.
 */
#include "winsupport/kvex_object.h"

clKvexObjectList::~clKvexObjectList() { ClearOwned(); }

void clKvexObjectList::ClearOwned() {
    while (First) {
        // Next is read before the delete, which would take it away. Objects with another Owner are
        // dropped from the list but not destroyed.
        clKvexObject* next = First->Next;
        if (First->Owner == this) delete First;
        First = next;
    }
}

void clKvexObjectList::Clear() { ClearOwned(); }

clKvexObject* clKvexObjectList::AddNew() {
    clKvexObject* item = CreateItem();
    if (!item) return nullptr;
    Append(this, item);
    item->Owner = this;
    return item;
}

clKvexObject* GetFirst(const clKvexObjectList* list) { return list ? list->First : nullptr; }

clKvexObject* GetLast(const clKvexObjectList* list) {
    if (!list) return nullptr;
    clKvexObject* o = list->First;
    while (o && o->Next) o = o->Next;
    return o;
}

clKvexObject* GetNext(const clKvexObject* object) { return object ? object->Next : nullptr; }

int Count(const clKvexObjectList* list) {
    int n = 0;
    for (clKvexObject* o = GetFirst(list); o; o = o->Next) ++n;
    return n;
}

void Append(clKvexObjectList* list, clKvexObject* object) {
    if (!list || !object) return;
    // Taken before Next is cleared. The object must not be in a list already, as its old
    // neighbours are not updated.
    clKvexObject* last = GetLast(list);
    object->Prev = last;
    object->Next = nullptr;
    if (last) last->Next = object;
    else list->First = object;
}

void InsertFirst(clKvexObjectList* list, clKvexObject* object) {
    if (!list || !object) return;
    object->Prev = nullptr;
    object->Next = list->First;
    if (list->First) list->First->Prev = object;
    list->First = object;
}

void Unlink(clKvexObjectList* list, clKvexObject* object) {
    if (!list || !object) return;
    if (list->First == object) {
        list->First = object->Next;
        if (list->First) list->First->Prev = nullptr;
    } else {
        if (object->Prev) object->Prev->Next = object->Next;
        if (object->Next) object->Next->Prev = object->Prev;
    }
    // Owner stays unchanged, so an unlinked object is no longer deleted with the list.
    object->Prev = nullptr;
    object->Next = nullptr;
}
