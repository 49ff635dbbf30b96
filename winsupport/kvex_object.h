// Root object and the intrusive, doubly linked, owning list that collections are built from.
#pragma once

class clKvexObjectList;

class clKvexObject {
public:
    clKvexObject() = default;
    clKvexObject(const clKvexObject&) = delete;
    clKvexObject& operator=(const clKvexObject&) = delete;
    // Does not unlink the object from its list.
    virtual ~clKvexObject() = default;

    // Constant text naming the collection; null for plain objects.
    virtual const char* GetClassCaption() const { return nullptr; }
    // Second query without arguments; nothing overrides it.
    virtual int GetClassTag() const { return 0; }

    clKvexObject* Prev = nullptr;
    clKvexObject* Next = nullptr;
    clKvexObjectList* Owner = nullptr;
};

class clKvexObjectList : public clKvexObject {
public:
    clKvexObjectList() = default;
    // Deletes every element the list owns.
    ~clKvexObjectList() override;

    // Factory for one element of the list's class; null when the list cannot create elements.
    virtual clKvexObject* CreateItem() { return nullptr; }
    // Deletes the owned elements, drops the others; the list is empty afterwards.
    virtual void Clear();
    // Creates, appends and owns one element; null when CreateItem gave null.
    virtual clKvexObject* AddNew();

    clKvexObject* First = nullptr;

private:
    void ClearOwned();
};

clKvexObject* GetFirst(const clKvexObjectList* list);
clKvexObject* GetLast(const clKvexObjectList* list);
clKvexObject* GetNext(const clKvexObject* object);
int Count(const clKvexObjectList* list);
void Append(clKvexObjectList* list, clKvexObject* object);
void InsertFirst(clKvexObjectList* list, clKvexObject* object);
void Unlink(clKvexObjectList* list, clKvexObject* object);
