// Texts kept once for the whole run. A mirror knows each URL and each local
// name in several places at once (the traversal's queue and blacklist, the
// registries of what was downloaded); they all hold the one pooled copy.

#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "utils.h"

namespace {

// Texts are packed into large blocks: one allocation per block, not per
// text, and nothing is ever moved, so the pointers stay valid.
constexpr std::size_t POOL_BLOCK = 256 * 1024;

struct string_pool {
  std::vector<std::unique_ptr<char[]>> blocks;
  char *free_at = nullptr;
  std::size_t free_left = 0;
  std::unordered_set<std::string_view> members;

  const char *store(std::string_view s)
  {
    std::size_t need = s.size() + 1;
    if (need > free_left) {
      std::size_t size = need > POOL_BLOCK / 4 ? need : POOL_BLOCK;
      blocks.push_back(std::make_unique<char[]>(size));
      char *block = blocks.back().get();
      if (size == need) // a text too big to share a block gets its own
        return copy_into(block, s);
      free_at = block;
      free_left = size;
    }
    const char *p = copy_into(free_at, s);
    free_at += need;
    free_left -= need;
    return p;
  }

  static const char *copy_into(char *dst, std::string_view s)
  {
    std::memcpy(dst, s.data(), s.size());
    dst[s.size()] = '\0';
    return dst;
  }
};

string_pool &pool()
{
  static string_pool p;
  return p;
}

} // namespace

const char *intern_string(std::string_view s)
{
  string_pool &p = pool();
  auto it = p.members.find(s);
  if (it != p.members.end())
    return it->data();
  const char *stored = p.store(s);
  p.members.insert(std::string_view(stored, s.size()));
  return stored;
}

const char *interned_string(std::string_view s)
{
  string_pool &p = pool();
  auto it = p.members.find(s);
  return it == p.members.end() ? nullptr : it->data();
}
