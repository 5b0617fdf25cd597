/*
 * Checks two ordered lists, one keyed by integers and one by strings, whose nodes can be reached
 * both by index and through Left and Right links. Random inserts and deletes are mirrored in a
 * std::map, and ExpectMatches then compares the index order and the links in both directions with
 * it. The other tests fix what a failed search gives back and who frees the data stored in a node:
 * the dispose callback, free, or the caller.
 */
#include "Hostara/core/OrderList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace hostara {
namespace {

// Array order, chain order (both directions) and the reference agree.
template <class List, class K>
void ExpectMatches(const List& list, const std::map<K, void*>& reference) {
  // ASSERT leaves the function when the counts differ, so the loops below do not run on a list
  // already known to be wrong.
  ASSERT_EQ(list.Count(), static_cast<int>(reference.size()));
  std::vector<K> arrayKeys;
  std::vector<K> chainKeys;
  std::vector<K> backKeys;
  for (int i = 0; i < list.Count(); ++i) {
    arrayKeys.push_back(list.Items(i)->Key);
    EXPECT_EQ(list.Items(i)->Data, reference.at(list.Items(i)->Key));
    // FindPos has to be the inverse of Items: the key found at index i leads back to i.
    EXPECT_EQ(list.FindPos(list.Items(i)->Key), i);
  }
  // An empty list has no first or last node to look at; the three key lists then stay empty, like
  // the expected one.
  if (list.Count() > 0) {
    EXPECT_TRUE(list.Items(0)->Left == nullptr);
    EXPECT_TRUE(list.Items(list.Count() - 1)->Right == nullptr);
    for (auto* node = list.Items(0); node; node = node->Right) chainKeys.push_back(node->Key);
    for (auto* node = list.Items(list.Count() - 1); node; node = node->Left) backKeys.push_back(node->Key);
    std::reverse(backKeys.begin(), backKeys.end());
  }
  std::vector<K> expected;
  for (const auto& entry : reference) expected.push_back(entry.first);
  EXPECT_EQ(arrayKeys, expected);
  EXPECT_EQ(chainKeys, expected);
  EXPECT_EQ(backKeys, expected);
}

TEST(OrderList, RandomInsertsAndDeletesAgreeWithASortedReference) {
  // A fixed seed gives the same steps in each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  TOrderList list;
  std::map<int64_t, void*> reference;
  for (int step = 0; step < 3000; ++step) {
    // Keys range from -200 to 199. With 400 keys and 3000 steps, both duplicate inserts and
    // deletes of missing keys come up often.
    const int64_t key = static_cast<int64_t>(random() % 400) - 200;
    // Each step has its own data value, so an insert that is refused but still replaces the stored
    // pointer would be noticed.
    void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(step + 1));
    if (random() % 3 != 0) {
      const bool inserted = list.Insert(data, key);
      EXPECT_EQ(inserted, reference.count(key) == 0);
      // Like Insert, emplace leaves an existing entry and its data alone.
      reference.emplace(key, data);
    } else {
      EXPECT_EQ(list.Delete(key), reference.erase(key) == 1);
    }
    if (step % 100 == 0) ExpectMatches(list, reference);
  }
  ExpectMatches(list, reference);
}

TEST(OrderList, SearchMissGivesTheNeighbourTheKeyWouldFollow) {
  TOrderList list;
  // Starting from a pointer that is not null proves that Search itself writes null when there is
  // no neighbour.
  TOrderListNode* node = reinterpret_cast<TOrderListNode*>(1);
  EXPECT_FALSE(list.Search(5, node));
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(list.FindPos(5), -1);

  for (int64_t key : {5, 1, 3, -1, 0}) list.Insert(nullptr, key);
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.Items(0)->Key, -1);
  EXPECT_EQ(list.Items(1)->Key, 0);

  const struct {
    int64_t key;
    bool found;
    // After the inserts the keys are -1, 0, 1, 3, 5. Searching 2 gives the node of 1, the largest
    // key below it, and 9 gives 5; nothing lies below -5, so that search gives null.
    int64_t neighbour;  // key of the node given back; INT64_MIN for none
  } cases[] = {{-5, false, INT64_MIN}, {2, false, 1}, {4, false, 3}, {9, false, 5}, {3, true, 3}, {-1, true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(list.Search(c.key, node), c.found);
    if (c.neighbour == INT64_MIN) {
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->Key, c.neighbour);
    }
  }
}

TEST(OrderList, DisposeCallbackRunsOnlyWhereAsked) {
  // Declared outside the inner block because the list's destructor still calls the callback, which
  // writes here.
  std::vector<intptr_t> disposed;
  {
    TOrderList list;
    list.SetDisposeData([&](void* data) { disposed.push_back(reinterpret_cast<intptr_t>(data)); });
    for (intptr_t k = 1; k <= 5; ++k) list.Insert(reinterpret_cast<void*>(k * 10), k);
    // A refused insert does not dispose of the data passed in; it stays with the caller. That 99
    // is missing from the list of disposed values shows this.
    EXPECT_FALSE(list.Insert(reinterpret_cast<void*>(99), 5));
    EXPECT_EQ(list.Count(), 5);

    // Delete2 removes the node and returns its data without the callback, handing it to the
    // caller; null means the key was not there. Delete with false also skips the callback, while
    // plain Delete runs it.
    EXPECT_EQ(list.Delete2(1), reinterpret_cast<void*>(10));
    EXPECT_EQ(list.Delete2(1), nullptr);
    EXPECT_TRUE(list.Delete(2, false));
    EXPECT_TRUE(disposed.empty());
    EXPECT_TRUE(list.Delete(3));
    EXPECT_EQ(disposed, std::vector<intptr_t>({30}));
  }
  // Destruction disposes the rest in key order.
  EXPECT_EQ(disposed, std::vector<intptr_t>({30, 40, 50}));
}

TEST(OrderList, ClearWithFreeDataFreesWithoutTheCallback) {
  TOrderList list;
  int callbacks = 0;
  list.SetDisposeData([&](void*) { ++callbacks; });
  // The data must come from malloc, as ClearWithFreeData releases it with free. It returns the
  // number of entries, here 3.
  for (int k = 0; k < 3; ++k) list.Insert(std::malloc(16), k);
  EXPECT_EQ(list.ClearWithFreeData(), 3);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(callbacks, 0);
}

TEST(StrOrderList, OrdinalOrderAgreesWithAReference) {
  TStrOrderList list;
  std::map<std::string, void*> reference;
  std::mt19937 random(3);
  const std::string alphabet = "aAbB_z\xC3\xA9";  // includes bytes above 127
  for (int step = 0; step < 2000; ++step) {
    std::string key;
    // Keys have 0 to 3 characters, so the empty key occurs too. Bytes are drawn singly, so many
    // keys are not valid UTF-8; the order must depend on byte values alone, as in std::string.
    for (size_t n = random() % 4; n > 0; --n) key += alphabet[random() % alphabet.size()];
    if (random() % 4 != 0) {
      // Insert returns a number here, 1 for a new key and 0 for one already present.
      EXPECT_EQ(list.Insert(key, nullptr), reference.count(key) == 0 ? 1 : 0);
      reference.emplace(key, nullptr);
    } else {
      EXPECT_EQ(list.Delete(key), reference.erase(key) == 1);
    }
  }
  ExpectMatches(list, reference);
}

TEST(StrOrderList, UpperCaseSortsFirstAndSearchIsCaseSensitive) {
  TStrOrderList list;
  EXPECT_EQ(list.Tag(), 0u);
  for (const char* key : {"b", "B", "a"}) list.Insert(key, nullptr);
  ASSERT_EQ(list.Count(), 3);
  // By byte value "B" (66) comes before "a" (97) and "b" (98).
  EXPECT_EQ(list.Items(0)->Key, "B");
  EXPECT_EQ(list.Items(1)->Key, "a");
  EXPECT_EQ(list.Items(2)->Key, "b");
  TStrOrderListNode* node = nullptr;
  EXPECT_FALSE(list.Search("A", node));
  // Valid indexes are 0 to 2; one equal to Count already throws.
  EXPECT_THROW(list.Items(3), std::out_of_range);
}

}  // namespace
}  // namespace hostara
