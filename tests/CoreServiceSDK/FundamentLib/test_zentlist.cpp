/*
 * Checks a linked list whose nodes each carry a data buffer of a chosen size. add and set return
 * the new node's buffer, and the caller fills it afterwards. The tests write a one-byte tag into
 * each node and join the tags from head to tail, so a single string comparison checks both order
 * and length. Each fixture test starts with an initialised empty list, and teardown deletes
 * whatever is left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZENTList.h"

namespace {

class ListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initZENTList(&l)); }
    void TearDown() override { deleteZENTList(&l); }
    // Appends a node holding one byte tag.
    void push(char tag) {
        char *p = static_cast<char *>(l.add(&l, -1, 1));
        ASSERT_NE(nullptr, p);
        *p = tag;
    }
    std::string tags() {
        std::string out;
        // Follows the next pointers instead of calling get, so it checks the links themselves. A
        // node of size 0 has no buffer to read and shows as a dot.
        for (ZENTListNode *n = l.head; n; n = n->next) out += n->size ? *static_cast<char *>(n->data) : '.';
        return out;
    }
    ZENTList l{};
};

TEST_F(ListTest, AddAlwaysAppendsAndChecksOnlyAgainstCount) {
    push('a');
    push('b');
    char *p = static_cast<char *>(l.add(&l, 0, 1));  // index 0 still goes to the tail
    ASSERT_NE(nullptr, p);
    *p = 'c';
    EXPECT_EQ("abc", tags());
    // The index is only range-checked, from -1 to count. With three nodes, 3 would pass and 4
    // fails.
    EXPECT_EQ(nullptr, l.add(&l, 4, 1));   // > count
    EXPECT_EQ(nullptr, l.add(&l, -2, 1));
    EXPECT_EQ(nullptr, l.add(&l, 0, -1));
    EXPECT_EQ(3, l.getSize(&l));
    // Size 0: a node without a buffer, NULL result, count still grows.
    EXPECT_EQ(nullptr, l.add(&l, 3, 0));
    // A null result from add doesn't by itself mean failure: with size 0 the node is still linked
    // in, and the count shows it.
    EXPECT_EQ(4, l.getSize(&l));
    int size = -1;
    EXPECT_EQ(nullptr, l.get(&l, -1, &size));
    EXPECT_EQ(0, size);
}

// populate needs a positive number and an empty list. Its nodes have size 0 and no buffer, so get
// returns null and reports size 0.
TEST_F(ListTest, PopulateMakesEmptyNodes) {
    EXPECT_EQ(-1, l.populate(&l, 0));
    EXPECT_EQ(-1, l.populate(&l, -3));
    EXPECT_EQ(0, l.populate(&l, 3));
    EXPECT_EQ(3, l.getSize(&l));
    int size = -1;
    EXPECT_EQ(nullptr, l.get(&l, 0, &size));
    EXPECT_EQ(0, size);
    EXPECT_EQ(-1, l.populate(&l, 1));  // only on an empty list
    EXPECT_EQ(3, l.getSize(&l));
}

TEST_F(ListTest, GetAndRemoveIndexes) {
    EXPECT_EQ(-1, l.remove(&l, -1));
    EXPECT_EQ(nullptr, l.get(&l, -1, nullptr));
    for (char c : std::string("abcde")) push(c);
    int size = 0;
    EXPECT_EQ('e', *static_cast<char *>(l.get(&l, -1, &size)));
    EXPECT_EQ(1, size);
    EXPECT_EQ('a', *static_cast<char *>(l.get(&l, 0, nullptr)));
    EXPECT_EQ(nullptr, l.get(&l, 5, &size));
    EXPECT_EQ(nullptr, l.get(&l, -2, &size));
    // Each row works on the list the previous row left, so their order matters: removing index 2
    // from abcde gives abde, then index 0 gives bde, then -1 drops the last and gives bd.
    struct Case {
        int index;
        int result;
        const char *after;
    } cases[] = {{5, -1, "abcde"}, {-2, -1, "abcde"}, {2, 0, "abde"},
                 {0, 0, "bde"},    {-1, 0, "bd"},     {1, 0, "b"},   {0, 0, ""}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, l.remove(&l, c.index)) << c.index;
        EXPECT_EQ(c.after, tags());
        EXPECT_EQ(static_cast<int>(strlen(c.after)), l.getSize(&l));
    }
    EXPECT_EQ(nullptr, l.head);
}

TEST_F(ListTest, SetMovesTheNodeToTheTailAndFailsWithoutChange) {
    for (char c : std::string("abc")) push(c);
    // set removes the node at the index and appends a new one, so replacing a in abc gives bcz,
    // not zbc. The new node's size of 2 is therefore checked at the third position.
    char *p = static_cast<char *>(l.set(&l, 0, 2));
    ASSERT_NE(nullptr, p);
    p[0] = 'z';
    EXPECT_EQ("bcz", tags());
    EXPECT_EQ(2, l.head->next->next->size);
    EXPECT_EQ(nullptr, l.set(&l, 3, 1));
    EXPECT_EQ(nullptr, l.set(&l, -2, 1));
    // A negative size is refused before anything is removed.
    EXPECT_EQ(nullptr, l.set(&l, 1, -1));
    EXPECT_EQ("bcz", tags());
    // Null is returned here although the call succeeded, so the result alone can't be told from a
    // refusal. The dot in the tags shows that z was replaced.
    EXPECT_EQ(nullptr, l.set(&l, -1, 0));  // size 0: no buffer, node replaced
    EXPECT_EQ("bc.", tags());
    EXPECT_EQ(3, l.getSize(&l));
}

TEST_F(ListTest, DeleteFreesEverythingAndListIsReusable) {
    for (char c : std::string("abc")) push(c);
    EXPECT_EQ(0, l.delete_(&l));
    EXPECT_EQ(0, l.count);
    EXPECT_EQ(nullptr, l.head);
    // delete_ empties the list but keeps its function slots, so adding works again without another
    // init.
    push('x');
    EXPECT_EQ("x", tags());
}

TEST(ListNull, EveryOperationFails) {
    EXPECT_EQ(-1, initZENTList(nullptr));
    EXPECT_EQ(-1, initVList(nullptr));
    EXPECT_EQ(-1, populateVList(nullptr, 1));
    EXPECT_EQ(nullptr, addToVList(nullptr, 0, 1));
    EXPECT_EQ(nullptr, setToVList(nullptr, 0, 1));
    EXPECT_EQ(nullptr, getFromVList(nullptr, 0, nullptr));
    EXPECT_EQ(-1, removeFromVList(nullptr, 0));
    EXPECT_EQ(-1, deleteVList(nullptr));
    EXPECT_EQ(-1, getVListSize(nullptr));
}

}  // namespace
