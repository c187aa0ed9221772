#include "hash.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils.h"
#include "xalloc.h"

namespace {

struct hash_cell {
  void *key;
  void *value;
};

// An empty cell's key has every bit set, so that null and 0 stay usable keys
// (a socket descriptor 0 is a valid key of a pointer-keyed table).
void *const INVALID_PTR = reinterpret_cast<void *>(~std::uintptr_t{0});

constexpr double HASH_MAX_FULLNESS = 0.75;

const int primes[] = {
  13, 19, 29, 41, 59, 79, 107, 149, 197, 263, 347, 457, 599, 787, 1031, 1361, 1777, 2333, 3037, 3967,
  5167, 6719, 8737, 11369, 14783, 19219, 24989, 32491, 42257, 54941, 71429, 92861, 120721, 156941,
  204047, 265271, 344857, 448321, 582821, 757693, 985003, 1280519, 1664681, 2164111, 2813353,
  3657361, 4754591, 6180989, 8035301, 10445899, 13579681, 17653589, 22949669, 29834603, 38784989,
  50420551, 65546729, 85210757, 110774011, 144006217, 187208107, 243370577, 316381771, 411296309,
  534685237, 695090819, 903618083, 1174703521, 1527114613, 1837299131, 2147483647,
};
constexpr int primes_count = sizeof primes / sizeof primes[0];
static_assert(primes_count == 71);

bool cell_empty(const hash_cell *c)
{
  return c->key == INVALID_PTR;
}

void clear_cells(hash_cell *cells, int size)
{
  std::memset(cells, 0xff, size * sizeof(hash_cell));
}

// The first prime at index start or beyond that is at least size, storing
// its index; -1 when there is none.
int prime_size(long long size, int start, int *index)
{
  for (int i = start; i < primes_count; ++i)
    if (primes[i] >= size) {
      *index = i;
      return primes[i];
    }
  return -1;
}

} // namespace

struct hash_table {
  hash_fn_t hash_fn;
  hash_equal_fn_t equal_fn;
  hash_cell *cells;
  int size;
  int count;
  int grow_threshold;
  int next_prime_index;
};

namespace {

int home_index(const hash_table *ht, const void *key)
{
  return static_cast<int>(ht->hash_fn(key) % static_cast<std::uint64_t>(ht->size));
}

hash_cell *next_cell(const hash_table *ht, hash_cell *c)
{
  return c + 1 < ht->cells + ht->size ? c + 1 : ht->cells;
}

// The cell holding key, or the empty cell where it would go.
hash_cell *find_cell(const hash_table *ht, const void *key)
{
  hash_cell *c = ht->cells + home_index(ht, key);
  while (!cell_empty(c) && !ht->equal_fn(key, c->key))
    c = next_cell(ht, c);
  return c;
}

void grow_hash_table(hash_table *ht)
{
  int index = 0;
  int new_size = -1;
  if (ht->next_prime_index < primes_count)
    new_size = prime_size(2LL * ht->size, ht->next_prime_index, &index);
  if (new_size < 0)
    std::abort(); // more than 1.6 thousand million entries
  hash_cell *old_cells = ht->cells;
  int old_size = ht->size;
  ht->next_prime_index = index + 1;
  ht->size = new_size;
  ht->grow_threshold = static_cast<int>(new_size * HASH_MAX_FULLNESS);
  ht->cells = static_cast<hash_cell *>(xmalloc(new_size * sizeof(hash_cell)));
  clear_cells(ht->cells, new_size);
  // Keys are distinct, so each one simply takes the first free cell.
  for (hash_cell *c = old_cells; c < old_cells + old_size; ++c) {
    if (cell_empty(c))
      continue;
    hash_cell *n = ht->cells + home_index(ht, c->key);
    while (!cell_empty(n))
      n = next_cell(ht, n);
    *n = *c;
  }
  std::free(old_cells);
}

} // namespace

hash_table *hash_table_new(int items, hash_fn_t hash_fn, hash_equal_fn_t equal_fn)
{
  hash_table *ht = static_cast<hash_table *>(xmalloc(sizeof(hash_table)));
  ht->hash_fn = hash_fn ? hash_fn : hash_pointer;
  ht->equal_fn = equal_fn ? equal_fn : cmp_pointer;
  double min_size = items / HASH_MAX_FULLNESS + 1.0;
  int index = 0;
  ht->size = min_size > primes[primes_count - 1] ? -1 : prime_size(static_cast<long long>(min_size), 0, &index);
  if (ht->size < 0)
    std::abort();
  ht->next_prime_index = index + 1;
  ht->grow_threshold = static_cast<int>(ht->size * HASH_MAX_FULLNESS);
  ht->count = 0;
  ht->cells = static_cast<hash_cell *>(xmalloc(ht->size * sizeof(hash_cell)));
  clear_cells(ht->cells, ht->size);
  return ht;
}

hash_table *make_string_hash_table(int items)
{
  return hash_table_new(items, hash_string, cmp_string);
}

hash_table *make_nocase_string_hash_table(int items)
{
  return hash_table_new(items, hash_string_nocase, string_cmp_nocase);
}

void hash_table_destroy(hash_table *ht)
{
  if (!ht)
    return;
  std::free(ht->cells);
  std::free(ht);
}

void *hash_table_get(const hash_table *ht, const void *key)
{
  hash_cell *c = find_cell(ht, key);
  return cell_empty(c) ? nullptr : c->value;
}

int hash_table_get_pair(const hash_table *ht, const void *lookup_key, void *orig_key, void *value)
{
  hash_cell *c = find_cell(ht, lookup_key);
  if (cell_empty(c))
    return 0;
  if (orig_key)
    *static_cast<void **>(orig_key) = c->key;
  if (value)
    *static_cast<void **>(value) = c->value;
  return 1;
}

int hash_table_contains(const hash_table *ht, const void *key)
{
  return !cell_empty(find_cell(ht, key));
}

void hash_table_put(hash_table *ht, const void *key, const void *value)
{
  hash_cell *c = find_cell(ht, key);
  if (cell_empty(c)) {
    if (ht->count >= ht->grow_threshold) {
      grow_hash_table(ht);
      c = find_cell(ht, key);
    }
    ++ht->count;
  }
  c->key = const_cast<void *>(key);
  c->value = const_cast<void *>(value);
}

int hash_table_remove(hash_table *ht, const void *key)
{
  hash_cell *c = find_cell(ht, key);
  if (cell_empty(c))
    return 0;
  --ht->count;
  c->key = INVALID_PTR;
  c->value = INVALID_PTR;
  // Close the gap: every later entry of the run must stay reachable from
  // its home cell, so an entry whose probe meets an empty cell before its
  // own moves there.
  for (hash_cell *n = next_cell(ht, c); !cell_empty(n); n = next_cell(ht, n)) {
    hash_cell *probe = ht->cells + home_index(ht, n->key);
    while (probe != n && !cell_empty(probe))
      probe = next_cell(ht, probe);
    if (probe != n) {
      *probe = *n;
      n->key = INVALID_PTR;
      n->value = INVALID_PTR;
    }
  }
  return 1;
}

void hash_table_clear(hash_table *ht)
{
  clear_cells(ht->cells, ht->size);
  ht->count = 0;
}

int hash_table_count(const hash_table *ht)
{
  return ht->count;
}

void hash_table_for_each(hash_table *ht, int (*fn)(void *, void *, void *), void *arg)
{
  // Removing an entry moves later entries of its run back towards their
  // home cells. A run that wraps around the end of the array holds entries
  // at its start (cells 0..w-1, visited first) whose home is near the end;
  // removals there can pull them into cells not yet walked. Those entries
  // are remembered so that they are not visited twice.
  std::vector<void *> wrapped_visited;
  hash_cell *end = ht->cells + ht->size;
  hash_cell *tail_run = end; // first cell of the run that touches the end
  bool wraps = !cell_empty(&ht->cells[0]) && !cell_empty(end - 1);
  int wrap_len = 0;
  if (wraps) {
    while (!cell_empty(&ht->cells[wrap_len]))
      ++wrap_len;
    while (tail_run > ht->cells && !cell_empty(tail_run - 1))
      --tail_run;
  }
  for (hash_cell *c = ht->cells; c < end; ++c) {
    while (!cell_empty(c)) {
      void *key = c->key;
      bool already = false;
      if (wraps && c >= tail_run)
        for (void *k : wrapped_visited)
          if (k == key) {
            already = true;
            break;
          }
      if (!already) {
        if (wraps && c < ht->cells + wrap_len)
          wrapped_visited.push_back(key);
        if (fn(key, c->value, arg))
          return;
      }
      // The callback removed its entry and the removal moved another one
      // here: that one has not been seen in this cell yet.
      if (cell_empty(c) || c->key == key)
        break;
    }
  }
}

void hash_table_iterate(hash_table *ht, hash_table_iterator *iter)
{
  iter->key = iter->value = nullptr;
  iter->pos = ht->cells;
  iter->end = ht->cells + ht->size;
}

int hash_table_iter_next(hash_table_iterator *iter)
{
  hash_cell *c = static_cast<hash_cell *>(iter->pos);
  hash_cell *end = static_cast<hash_cell *>(iter->end);
  for (; c < end; ++c)
    if (!cell_empty(c)) {
      iter->key = c->key;
      iter->value = c->value;
      iter->pos = c + 1;
      return 1;
    }
  iter->pos = end;
  return 0;
}

namespace {

std::int32_t as_is(signed char c)
{
  return c;
}

std::int32_t lower_signed(signed char c)
{
  if (c >= 'A' && c <= 'Z')
    c = static_cast<signed char>(c - 'A' + 'a');
  return c;
}

// Bytes taken as signed chars: the tables' iteration order depends on it.
template <std::int32_t (*map)(signed char)> std::uint64_t hash_bytes(const void *key)
{
  const signed char *p = static_cast<const signed char *>(key);
  std::uint32_t h = static_cast<std::uint32_t>(map(*p));
  if (h)
    for (++p; *p; ++p)
      h = (h << 5) - h + static_cast<std::uint32_t>(map(*p));
  return h;
}

} // namespace

std::uint64_t hash_string(const void *key)
{
  return hash_bytes<as_is>(key);
}

std::uint64_t hash_string_nocase(const void *key)
{
  return hash_bytes<lower_signed>(key);
}

std::uint64_t hash_pointer(const void *key)
{
  std::uint64_t k = reinterpret_cast<std::uintptr_t>(key);
  k += (k << 12);
  k ^= (k >> 22);
  k += (k << 4);
  k ^= (k >> 9);
  k += (k << 10);
  k ^= (k >> 2);
  k += (k << 7);
  k ^= (k >> 12);
  k += (k << 44);
  k ^= (k >> 54);
  k += (k << 36);
  k ^= (k >> 41);
  k += (k << 42);
  k ^= (k >> 34);
  k += (k << 39);
  k ^= (k >> 44);
  return k;
}

int cmp_string(const void *s1, const void *s2)
{
  return std::strcmp(static_cast<const char *>(s1), static_cast<const char *>(s2)) == 0;
}

int string_cmp_nocase(const void *s1, const void *s2)
{
  return ascii_equal_nocase(static_cast<const char *>(s1), static_cast<const char *>(s2));
}

int cmp_pointer(const void *p1, const void *p2)
{
  return p1 == p2;
}
