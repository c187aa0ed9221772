/*
 * Tests the hash table through its public calls, and its cell layout as well. With the identity
 * hash a key's home cell can be worked out by hand, and walking the table then shows the order of
 * the cells the keys took, so growth, collisions and wrapping can be checked exactly. String
 * tables, their hashes and the walk with a callback follow. The callback shares a walk_state with
 * its test: it counts visits there and reads from it which keys to remove.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "hash.h"

namespace {

// Keys are small integers stored as pointers; the identity hash puts each
// key in cell (key mod size), so the iteration order shows the cell layout.
std::uint64_t identity_hash(const void *key)
{
  return reinterpret_cast<std::uintptr_t>(key);
}

void *K(std::uintptr_t n)
{
  return reinterpret_cast<void *>(n);
}

std::vector<std::uintptr_t> keys_in_order(hash_table *ht)
{
  std::vector<std::uintptr_t> out;
  hash_table_iterator it;
  for (hash_table_iterate(ht, &it); hash_table_iter_next(&it);)
    out.push_back(reinterpret_cast<std::uintptr_t>(it.key));
  return out;
}

using Keys = std::vector<std::uintptr_t>;

} // namespace

TEST(HashTable, EmptyTableHas13CellsAndGrowsTo29OnTheTenthKey)
{
  hash_table *ht = hash_table_new(0, identity_hash, nullptr);
  hash_table_put(ht, K(12), K(1));
  hash_table_put(ht, K(25), K(2)); // home 12 is taken: wraps to cell 0
  EXPECT_EQ(keys_in_order(ht), (Keys{25, 12}));
  for (std::uintptr_t k = 0; k < 7; ++k)
    hash_table_put(ht, K(k), K(k));
  EXPECT_EQ(hash_table_count(ht), 9);
  hash_table_put(ht, K(7), K(7)); // count 9 = threshold: grows first
  // After growth 12 and 25 sit in cells of their own, so 12 comes before 25 again.
  EXPECT_EQ(keys_in_order(ht), (Keys{0, 1, 2, 3, 4, 5, 6, 7, 12, 25}));
  hash_table_put(ht, K(29), K(29)); // home 0 in 29 cells: first free is 8
  EXPECT_EQ(keys_in_order(ht), (Keys{0, 1, 2, 3, 4, 5, 6, 7, 29, 12, 25}));
  // Threshold 21: the 22nd key grows again (to 59, the first prime >= 58).
  for (std::uintptr_t k = 30; hash_table_count(ht) < 21; ++k)
    hash_table_put(ht, K(k), K(k));
  hash_table_put(ht, K(58), K(58));
  Keys order = keys_in_order(ht);
  // In 59 cells key 58 has the last cell; in 29 its home would be 0 and 25 would come after it.
  EXPECT_EQ(order.back(), 58u);
  hash_table_destroy(ht);
}

TEST(HashTable, ExpectedItemsChooseTheFirstPrimeLargeEnough)
{
  // 22 items need (int)(22 / 0.75 + 1) = 30 cells: 41.
  hash_table *ht = hash_table_new(22, identity_hash, nullptr);
  hash_table_put(ht, K(0), K(1));
  hash_table_put(ht, K(41), K(1)); // collides with 0 only when size is 41
  hash_table_put(ht, K(40), K(1));
  // 41 mod 41 is 0, so that key moves on to cell 1, ahead of 40; with 59 cells the order would be
  // 0, 40, 41.
  EXPECT_EQ(keys_in_order(ht), (Keys{0, 41, 40}));
  hash_table_destroy(ht);
}

TEST(HashTable, PutOfAnEqualKeyReplacesKeyAndValue)
{
  hash_table *ht = make_string_hash_table(0);
  // Equal text at two addresses, so the pointer comparison below tells which key the table kept.
  char first[] = "name", second[] = "name";
  hash_table_put(ht, first, K(1));
  hash_table_put(ht, second, K(2));
  EXPECT_EQ(hash_table_count(ht), 1);
  char *stored = nullptr;
  void *value = nullptr;
  ASSERT_EQ(hash_table_get_pair(ht, "name", &stored, &value), 1);
  EXPECT_EQ(stored, second);
  EXPECT_EQ(value, K(2));
  EXPECT_EQ(hash_table_get_pair(ht, "other", &stored, &value), 0);
  hash_table_destroy(ht);
}

TEST(HashTable, RemovalKeepsTheRestOfACollisionRunReachable)
{
  struct Case {
    // Insertion order decides the cells: 11, 12, 24, 25, 37 go to cells 11, 12, 0, 1, 2 of 13.
    Keys keys;
    std::uintptr_t removed;
  };
  const Case cases[] = {
    {{0, 13, 26, 39, 1}, 13},  // middle of a run, 1 displaced behind it
    {{0, 13, 26, 39, 1}, 0},   // head of the run
    {{12, 25, 38, 0}, 12},     // run wrapping round the end of the array
    {{12, 25, 38, 0}, 25},
    {{11, 12, 24, 25, 37}, 11},
  };
  for (const Case &c : cases) {
    hash_table *ht = hash_table_new(0, identity_hash, nullptr);
    for (auto k : c.keys)
      hash_table_put(ht, K(k), K(k + 100));
    EXPECT_EQ(hash_table_remove(ht, K(c.removed)), 1);
    EXPECT_EQ(hash_table_remove(ht, K(c.removed)), 0);
    // 77 has home 12, so in the last three cases the search for this absent key goes through the
    // wrapped run.
    EXPECT_EQ(hash_table_remove(ht, K(77)), 0);
    EXPECT_EQ(hash_table_count(ht), static_cast<int>(c.keys.size() - 1));
    for (auto k : c.keys)
      if (k != c.removed) {
        EXPECT_EQ(hash_table_get(ht, K(k)), K(k + 100)) << "key " << k << " after removing " << c.removed;
      }
    EXPECT_FALSE(hash_table_contains(ht, K(c.removed)));
    hash_table_destroy(ht);
  }
}

TEST(HashTable, StringHashesAreTheDocumentedOnes)
{
  EXPECT_EQ(hash_string(""), 0u);
  EXPECT_EQ(hash_string("a"), 97u);
  EXPECT_EQ(hash_string("ab"), 97u * 31 + 98);
  // The value of "ab", 97 * 31 + 98 = 3105: letters are lowered before hashing.
  EXPECT_EQ(hash_string_nocase("AB"), 3105u);
  // Bytes count as signed: 0xE9 contributes -23.
  EXPECT_EQ(hash_string("\xE9"), static_cast<std::uint32_t>(-23));
  EXPECT_EQ(hash_string("a\xE9"), static_cast<std::uint32_t>(97 * 31 - 23));
  EXPECT_TRUE(string_cmp_nocase("Host.Example", "hOST.example"));
  EXPECT_FALSE(string_cmp_nocase("Host", "Hosts"));
}

TEST(HashTable, NocaseTableFindsKeysWhateverTheirCase)
{
  hash_table *ht = make_nocase_string_hash_table(0);
  hash_table_put(ht, "Content-Type", K(1));
  EXPECT_EQ(hash_table_get(ht, "content-type"), K(1));
  EXPECT_EQ(hash_table_get(ht, "CONTENT-TYPE"), K(1));
  EXPECT_EQ(hash_table_get(ht, "content-length"), nullptr);
  hash_table_destroy(ht);
}

TEST(HashTable, PointerKeyZeroIsAValidKey)
{
  hash_table *ht = hash_table_new(0, nullptr, nullptr);
  hash_table_put(ht, K(0), K(5));
  // A null key is found, so it cannot double as the mark of an empty cell.
  EXPECT_TRUE(hash_table_contains(ht, K(0)));
  EXPECT_EQ(hash_table_get(ht, K(0)), K(5));
  EXPECT_EQ(hash_table_remove(ht, K(0)), 1);
  EXPECT_EQ(hash_table_count(ht), 0);
  hash_table_destroy(ht);
}

TEST(HashTable, ClearEmptiesButKeepsTheTableUsable)
{
  hash_table *ht = make_string_hash_table(0);
  for (const char *k : {"a", "b", "c"})
    hash_table_put(ht, k, K(1));
  hash_table_clear(ht);
  EXPECT_EQ(hash_table_count(ht), 0);
  EXPECT_TRUE(keys_in_order(ht).empty());
  hash_table_put(ht, "b", K(2));
  EXPECT_EQ(hash_table_get(ht, "b"), K(2));
  hash_table_destroy(ht);
}

namespace {

// What a walk's callback and its test share; the visit counts expose an entry seen twice or not at
// all.
struct walk_state {
  hash_table *ht;
  std::map<std::uintptr_t, int> visits;
  std::uint64_t remove_mask; // bit (key % 64) set: remove that key
  // Counts down to 0 over the visits; zero or less from the start means the walk is not stopped.
  int stop_after = -1;
};

int visit_and_maybe_remove(void *key, void *, void *arg)
{
  walk_state *w = static_cast<walk_state *>(arg);
  std::uintptr_t k = reinterpret_cast<std::uintptr_t>(key);
  ++w->visits[k];
  // The shift binds tighter than &, so this tests one bit; keys 64 apart, such as 10 and 74, share
  // it.
  if (w->remove_mask >> (k % 64) & 1)
    hash_table_remove(w->ht, key);
  if (w->stop_after > 0 && --w->stop_after == 0)
    return 1;
  return 0;
}

} // namespace

TEST(HashTable, ForEachVisitsEachEntryOnceWhileTheCallbackRemovesIt)
{
  // Cells of a 13-cell table: 11->11, 12->12, 24->0, 25->1, 37->2, 3->3:
  // one run wrapping round the end. Removing 11 pulls 24 back to cell 11
  // after 24 has already been seen at cell 0.
  const Keys keys = {11, 12, 24, 25, 37, 3};
  // In turn: remove every key, 11, both 11 and 12, 12, none.
  for (std::uint64_t mask : {~0ull, 1ull << 11, (1ull << 11) | (1ull << 12), 1ull << 12, 0ull}) {
    walk_state w{hash_table_new(0, identity_hash, nullptr), {}, mask};
    for (auto k : keys)
      hash_table_put(w.ht, K(k), K(1));
    hash_table_for_each(w.ht, visit_and_maybe_remove, &w);
    for (auto k : keys) {
      // operator[] gives 0 for a key that was not visited, so a missed entry fails here too.
      EXPECT_EQ(w.visits[k], 1) << "key " << k << " mask " << mask;
      EXPECT_EQ(hash_table_contains(w.ht, K(k)), !(mask >> (k % 64) & 1));
    }
    hash_table_destroy(w.ht);
  }
}

TEST(HashTable, ForEachVisitsOnceUnderRandomRemovals)
{
  // A fixed seed gives the same rounds on each run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    walk_state w{hash_table_new(0, identity_hash, nullptr), {}, rng() | (std::uint64_t(rng()) << 32)};
    int n = 1 + rng() % 40;
    // The same key can be drawn twice, so the distinct keys are kept here rather than counted by
    // n.
    std::map<std::uintptr_t, bool> present;
    for (int i = 0; i < n; ++i) {
      // Keys crowd a few home cells near the end to make wrapping runs.
      std::uintptr_t k = (rng() % 4 == 0) ? rng() % 500 : 10 + 13 * (rng() % 30);
      hash_table_put(w.ht, K(k), K(1));
      present[k] = true;
    }
    hash_table_for_each(w.ht, visit_and_maybe_remove, &w);
    for (auto &[k, _] : present) {
      EXPECT_EQ(w.visits[k], 1) << "round " << round << " key " << k;
      EXPECT_EQ(hash_table_contains(w.ht, K(k)), !(w.remove_mask >> (k % 64) & 1));
    }
    // The lookups above added any missing key, so a larger size means a key was visited that was
    // never put in.
    EXPECT_EQ(w.visits.size(), present.size());
    hash_table_destroy(w.ht);
  }
}

TEST(HashTable, ForEachStopsOnANonZeroReturn)
{
  // No removals, and the second visit returns 1: 2 of the 5 keys are seen.
  walk_state w{hash_table_new(0, identity_hash, nullptr), {}, 0, 2};
  for (std::uintptr_t k = 0; k < 5; ++k)
    hash_table_put(w.ht, K(k), K(1));
  hash_table_for_each(w.ht, visit_and_maybe_remove, &w);
  EXPECT_EQ(w.visits.size(), 2u);
  hash_table_destroy(w.ht);
}

TEST(HashTable, ManyStringKeysSurviveGrowthAndRemoval)
{
  hash_table *ht = make_string_hash_table(0);
  std::vector<std::string> names;
  // The table stores the pointers it is given, so the vector is filled first; growing it later
  // could move the strings and leave keys dangling.
  for (int i = 0; i < 5000; ++i)
    names.push_back("http://host/" + std::to_string(i));
  for (auto &s : names)
    hash_table_put(ht, s.c_str(), s.c_str());
  for (int i = 0; i < 5000; i += 2)
    EXPECT_EQ(hash_table_remove(ht, names[i].c_str()), 1);
  EXPECT_EQ(hash_table_count(ht), 2500);
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(hash_table_get(ht, names[i].c_str()) != nullptr, i % 2 == 1) << names[i];
  hash_table_destroy(ht);
}
