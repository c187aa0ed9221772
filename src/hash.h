#pragma once
// The one general-purpose map of the program: open addressing with linear
// probing, prime sizes, growth by doubling and removal without tombstones.
// The table never owns its keys or values; callers allocate and free them.
//
// Iteration follows the order of cells in the array, which is fixed by the
// hash functions, the size sequence and the insertion history. Outputs such
// as the saved cookie file follow it, so none of these may change lightly.

#include <cstdint>

struct hash_table;

using hash_fn_t = std::uint64_t (*)(const void *key);
using hash_equal_fn_t = int (*)(const void *key1, const void *key2);

// Expected item count sizes the table; null functions mean pointer identity.
hash_table *hash_table_new(int items, hash_fn_t hash_fn, hash_equal_fn_t equal_fn);
// Keys are NUL-terminated strings, compared exactly or ignoring ASCII case.
hash_table *make_string_hash_table(int items);
hash_table *make_nocase_string_hash_table(int items);
void hash_table_destroy(hash_table *ht);

void *hash_table_get(const hash_table *ht, const void *key);
// 1 when found; the stored key and value go through the non-null outs
// (each a pointer to a pointer variable).
int hash_table_get_pair(const hash_table *ht, const void *lookup_key, void *orig_key, void *value);
int hash_table_contains(const hash_table *ht, const void *key);
// Replaces both the stored key and the value of an equal key already present.
void hash_table_put(hash_table *ht, const void *key, const void *value);
int hash_table_remove(hash_table *ht, const void *key);
void hash_table_clear(hash_table *ht);
int hash_table_count(const hash_table *ht);

// Calls fn(key, value, arg) once for each entry; a non-zero return stops the
// walk. The callback may remove the entry it was given (and no other).
void hash_table_for_each(hash_table *ht, int (*fn)(void *key, void *value, void *arg), void *arg);

// Iteration without a callback; the table must not change meanwhile.
struct hash_table_iterator {
  void *key;
  void *value;
  void *pos; // private
  void *end; // private
};
void hash_table_iterate(hash_table *ht, hash_table_iterator *iter);
int hash_table_iter_next(hash_table_iterator *iter);

std::uint64_t hash_string(const void *key);
std::uint64_t hash_string_nocase(const void *key);
std::uint64_t hash_pointer(const void *key);
int cmp_string(const void *s1, const void *s2);
int string_cmp_nocase(const void *s1, const void *s2);
int cmp_pointer(const void *p1, const void *p2);
