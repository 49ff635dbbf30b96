/*
 * Checks an intrusive doubly linked list whose elements carry their own Prev, Next and Owner
 * pointers. Linking and ownership are separate: Append and Unlink leave Owner alone, AddNew sets
 * it, and Clear or destruction deletes just the elements whose Owner is that very list. A list is
 * itself an element, so lists can nest. Elements that count their own destruction make deletions
 * visible, and walks in both directions verify the links. Stack elements are unlinked before they
 * go out of scope, since the list holds raw pointers to them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "winsupport/kvex_object.h"

namespace {

// An element that records its own destruction.
class Tracked : public clKvexObject {
public:
    explicit Tracked(int* deaths) : deaths_(deaths) {}
    // The counter is borrowed, so it must outlive each element; the tests declare it before the
    // lists for that reason.
    ~Tracked() override { ++*deaths_; }

private:
    int* deaths_;
};

class TrackedList : public clKvexObjectList {
public:
    explicit TrackedList(int* deaths) : deaths_(deaths) {}
    // AddNew gets its elements from this override; the base list supplies none, so AddNew returns
    // null there.
    clKvexObject* CreateItem() override { return new Tracked(deaths_); }

private:
    int* deaths_;
};

std::vector<clKvexObject*> Forward(const clKvexObjectList& list) {
    std::vector<clKvexObject*> out;
    for (clKvexObject* o = GetFirst(&list); o; o = GetNext(o)) out.push_back(o);
    return out;
}

// Follows Prev directly, so comparing it with Forward exposes an operation that repaired only one
// direction of the links.
std::vector<clKvexObject*> Backward(const clKvexObjectList& list) {
    std::vector<clKvexObject*> out;
    for (clKvexObject* o = GetLast(&list); o; o = o->Prev) out.push_back(o);
    return out;
}

}  // namespace

TEST(KvexObjectList, EmptyListQueries) {
    clKvexObjectList list;
    EXPECT_EQ(GetFirst(&list), nullptr);
    EXPECT_EQ(GetLast(&list), nullptr);
    EXPECT_EQ(Count(&list), 0);
    EXPECT_EQ(GetFirst(nullptr), nullptr);
    EXPECT_EQ(GetLast(nullptr), nullptr);
    EXPECT_EQ(GetNext(nullptr), nullptr);
    EXPECT_EQ(Count(nullptr), 0);
    clKvexObject plain;
    EXPECT_EQ(plain.Prev, nullptr);
    EXPECT_EQ(plain.Next, nullptr);
    EXPECT_EQ(plain.Owner, nullptr);
    EXPECT_EQ(plain.GetClassCaption(), nullptr);
    EXPECT_EQ(plain.GetClassTag(), 0);
}

TEST(KvexObjectList, AppendAndInsertFirstKeepBothDirections) {
    clKvexObjectList list;
    clKvexObject a, b, c;
    Append(&list, &a);
    EXPECT_EQ(GetFirst(&list), &a);
    EXPECT_EQ(GetLast(&list), &a);
    EXPECT_EQ(a.Prev, nullptr);
    EXPECT_EQ(a.Next, nullptr);
    Append(&list, &b);
    InsertFirst(&list, &c);
    EXPECT_EQ(Forward(list), (std::vector<clKvexObject*>{&c, &a, &b}));
    EXPECT_EQ(Backward(list), (std::vector<clKvexObject*>{&b, &a, &c}));
    EXPECT_EQ(Count(&list), 3);
    // Append does not hand ownership over.
    EXPECT_EQ(a.Owner, nullptr);
    // Null elements are no-ops.
    Append(&list, nullptr);
    InsertFirst(&list, nullptr);
    Unlink(&list, nullptr);
    EXPECT_EQ(Count(&list), 3);
    // The elements were declared after the list and are destroyed before it, so they must be out
    // of it by then.
    Unlink(&list, &a);
    Unlink(&list, &b);
    Unlink(&list, &c);
}

struct UnlinkCase {
    const char* name;
    int total;
    int removed;  // index of the element taken out
};

class KvexObjectUnlink : public ::testing::TestWithParam<UnlinkCase> {};

TEST_P(KvexObjectUnlink, ReconnectsNeighbours) {
    const UnlinkCase& c = GetParam();
    clKvexObjectList list;
    // Sized once and never grown, because the list stores the addresses of these items and a
    // reallocation would leave them dangling.
    std::vector<clKvexObject> items(static_cast<size_t>(c.total));
    for (auto& item : items) Append(&list, &item);
    clKvexObject* victim = &items[static_cast<size_t>(c.removed)];
    // Set by hand, as Append does not do it, so that the check below can tell whether Unlink
    // touches Owner.
    victim->Owner = &list;
    Unlink(&list, victim);
    EXPECT_EQ(victim->Prev, nullptr);
    EXPECT_EQ(victim->Next, nullptr);
    EXPECT_EQ(victim->Owner, &list);  // left as it was
    std::vector<clKvexObject*> expected;
    for (int i = 0; i < c.total; ++i)
        if (i != c.removed) expected.push_back(&items[static_cast<size_t>(i)]);
    // For MiddleOfThree, removing index 1 leaves items 0 and 2 forward and 2 and 0 backward;
    // OnlyElement leaves both empty.
    EXPECT_EQ(Forward(list), expected);
    std::vector<clKvexObject*> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(Backward(list), reversed);
    if (!expected.empty()) {
        EXPECT_EQ(GetFirst(&list)->Prev, nullptr);
    }
    for (auto* o : expected) Unlink(&list, o);
}

// The case name becomes part of the test name, so it must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Positions, KvexObjectUnlink,
                         ::testing::Values(UnlinkCase{"OnlyElement", 1, 0}, UnlinkCase{"HeadOfThree", 3, 0},
                                           UnlinkCase{"MiddleOfThree", 3, 1}, UnlinkCase{"TailOfThree", 3, 2}),
                         [](const ::testing::TestParamInfo<UnlinkCase>& info) { return info.param.name; });

TEST(KvexObjectList, ClearDeletesOwnedAndDropsUnowned) {
    int deaths = 0;
    TrackedList list(&deaths);
    Tracked outsider(&deaths);  // belongs to somebody else
    clKvexObject* first = list.AddNew();
    Append(&list, &outsider);
    clKvexObject* third = list.AddNew();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(first->Owner, &list);
    EXPECT_EQ(third->Owner, &list);
    EXPECT_EQ(outsider.Owner, nullptr);
    EXPECT_EQ(Count(&list), 3);

    list.Clear();
    // The two AddNew elements died; the outsider, with a null Owner, was only dropped.
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(GetFirst(&list), nullptr);
    EXPECT_EQ(Count(&list), 0);
    // The unowned element survived and can be used again.
    outsider.Prev = outsider.Next = nullptr;
    Append(&list, &outsider);
    EXPECT_EQ(Count(&list), 1);
    Unlink(&list, &outsider);
    EXPECT_EQ(deaths, 2);
}

TEST(KvexObjectList, ElementOwnedByAnotherListIsNotDeleted) {
    int deaths = 0;
    TrackedList owner(&deaths);
    clKvexObjectList view;
    clKvexObject* item = owner.AddNew();
    ASSERT_NE(item, nullptr);
    // Unlink keeps Owner, so the item enters the view still marked as belonging to the first list.
    Unlink(&owner, item);
    Append(&view, item);  // still owned by `owner`
    view.Clear();
    EXPECT_EQ(deaths, 0);
    // Back in the list that matches its Owner, the item is deleted by the next Clear, which brings
    // the count to 1.
    Append(&owner, item);
    owner.Clear();
    EXPECT_EQ(deaths, 1);
}

TEST(KvexObjectList, DestructorDeletesOwnedRecursively) {
    int deaths = 0;
    {
        clKvexObjectList outer;
        // Must be on the heap, because the outer list deletes it.
        auto* inner = new TrackedList(&deaths);
        Append(&outer, inner);
        // Without this the outer list would merely drop the inner one, and its two elements would
        // leak with the count still 0.
        inner->Owner = &outer;
        inner->AddNew();
        inner->AddNew();
    }
    EXPECT_EQ(deaths, 2);
}

TEST(KvexObjectList, AddNewWithoutFactoryLeavesListUnchanged) {
    clKvexObjectList list;
    clKvexObject a;
    Append(&list, &a);
    EXPECT_EQ(list.AddNew(), nullptr);
    EXPECT_EQ(Count(&list), 1);
    EXPECT_EQ(GetLast(&list), &a);
    Unlink(&list, &a);
}
