// Texts kept once for the whole run. A mirror knows each URL and each local
// name in several places at once (the traversal's queue and blacklist, the
// registries of what was downloaded); they all hold the one pooled copy.

#include <cstring>
#include <memory>
#include <vector>

#include "hash.h"
#include "utils.h"

namespace {

// Texts are packed into large blocks: one allocation per block, not per
// text, and nothing is ever moved, so the pointers stay valid.
constexpr std::size_t POOL_BLOCK = 256 * 1024;

struct string_pool {
  std::vector<std::unique_ptr<char[]>> blocks;
  char *free_at = nullptr;
  std::size_t free_left = 0;
  // The pooled texts, each its own key and value: a cell per text, no
  // allocation per entry.
  hash_table *members = make_string_hash_table(0);

  const char *store(const char *s, std::size_t len)
  {
    std::size_t need = len + 1;
    if (need > free_left) {
      if (need > POOL_BLOCK / 4) { // a long text gets a block of its own
        blocks.push_back(std::make_unique<char[]>(need));
        return copy_into(blocks.back().get(), s, len);
      }
      blocks.push_back(std::make_unique<char[]>(POOL_BLOCK));
      free_at = blocks.back().get();
      free_left = POOL_BLOCK;
    }
    const char *p = copy_into(free_at, s, len);
    free_at += need;
    free_left -= need;
    return p;
  }

  static const char *copy_into(char *dst, const char *s, std::size_t len)
  {
    std::memcpy(dst, s, len);
    dst[len] = '\0';
    return dst;
  }
};

string_pool &pool()
{
  static string_pool p;
  return p;
}

} // namespace

const char *intern_string(const char *s)
{
  string_pool &p = pool();
  if (void *found = hash_table_get(p.members, s))
    return static_cast<const char *>(found);
  const char *stored = p.store(s, std::strlen(s));
  hash_table_put(p.members, stored, stored);
  return stored;
}

const char *interned_string(const char *s)
{
  return static_cast<const char *>(hash_table_get(pool().members, s));
}
