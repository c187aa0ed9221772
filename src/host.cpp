/*
 * Turns a host name into a list of addresses to try, asking the resolver at most for a configured
 * time and remembering successful answers by lower-cased name. A lookup checks the cache first,
 * otherwise resolves, copies the usable addresses, orders them by family preference and stores the
 * list. Lists are shared: the cache and each caller hold counted references, so progress recorded
 * by one connection is seen by the next. Callers pair each successful lookup with one release, and
 * the final cleanup must come after all of those.
 */
#include "host.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "init.h"
#include "iri.h"
#include "log.h"
#include "url.h"
#include "utils.h"

struct address_list {
  std::vector<ip_address> addresses;
  // Addresses before this index have failed. It stays below the size of a non-empty list, because
  // it returns to 0 when the last address fails.
  int next_to_try = 0;
  bool connected_once = false;
  // Starts at 1 for the caller of the lookup that creates the list.
  int references = 1;
};

namespace {

// Lower-cased host name -> list; the cache holds one reference of each list.
std::unique_ptr<std::unordered_map<std::string, address_list *>> host_name_addresses_map;

// Lists are printed by address in the debug output, like any other pointer.
const int PTR_DIGITS = 2 * sizeof(void *);

bool numeric_host_p(const char *host)
{
  const char *end = host + std::strlen(host);
  return is_valid_ipv4_address(host, end) || is_valid_ipv6_address(host, end);
}

// Folds ASCII letters only, so "Example.COM" and "example.com" share one cache entry.
std::string lower_case(const char *s)
{
  std::string r(s);
  for (char &c : r)
    c = ascii_lower(c);
  return r;
}

// A lookup handed to glibc's resolver thread. When it cannot be cancelled
// after a time-out the thread still owns it, so it is kept (never freed) until
// gai_error reports it finished.
struct pending_lookup {
  gaicb cb{};
  addrinfo hints{};
  std::string name;
};
std::vector<std::unique_ptr<pending_lookup>> abandoned_lookups;

void reap_abandoned_lookups()
{
  // A finished request may still carry a result nobody will read, so it is freed here before the
  // request itself goes.
  auto done = [](std::unique_ptr<pending_lookup> &p) {
    if (gai_error(&p->cb) == EAI_INPROGRESS)
      return false;
    if (p->cb.ar_result)
      freeaddrinfo(p->cb.ar_result);
    return true;
  };
  std::erase_if(abandoned_lookups, done);
}

// getaddrinfo bounded by timeout seconds (0: unbounded). A time-out is
// reported as EAI_SYSTEM with errno ETIMEDOUT. The wait uses gai_suspend
// rather than an alarm and a jump, so nothing is torn out of the resolver.
int getaddrinfo_with_timeout(const char *node, const addrinfo *hints, addrinfo **res, double timeout)
{
  if (timeout <= 0)
    return getaddrinfo(node, nullptr, hints, res);

  // Abandoned requests are collected only when another timed lookup starts.
  reap_abandoned_lookups();
  auto req = std::make_unique<pending_lookup>();
  req->name = node;
  // The name and hints are copied because the resolver thread may still read them after this
  // function has returned and the caller's own are gone.
  req->hints = *hints;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb *list[1] = {&req->cb};
  sigevent sev{};
  sev.sigev_notify = SIGEV_NONE;
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev);
  if (rc != 0)
    return rc;

  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a signal that wakes the wait early does not restart the full
  // time-out; each round waits only for what is left.
  auto deadline = clock::now() + std::chrono::duration<double>(timeout);
  while ((rc = gai_error(&req->cb)) == EAI_INPROGRESS) {
    std::chrono::duration<double> left = deadline - clock::now();
    if (left.count() <= 0)
      break;
    timespec ts = seconds_to_timespec(left.count());
    gai_suspend(list, 1, &ts); // woken by completion, time-out or a signal
  }
  if (rc != EAI_INPROGRESS) {
    *res = req->cb.ar_result;
    return rc;
  }

  // The request may have finished between the last check and this call. Its result is then freed
  // and a time-out reported all the same. If the thread is still working on it, ownership moves to
  // the abandoned list; moving the pointer leaves the request at the address the thread uses.
  switch (gai_cancel(&req->cb)) {
  case EAI_CANCELED:
    break;
  case EAI_ALLDONE:
    if (req->cb.ar_result)
      freeaddrinfo(req->cb.ar_result);
    break;
  default:
    abandoned_lookups.push_back(std::move(req));
    break;
  }
  // Set last, since the calls above may change errno and the caller prints it.
  errno = ETIMEDOUT;
  return EAI_SYSTEM;
}

// The name as shown in "Resolving" lines.
std::string shown_host_name(const char *host)
{
  std::string idn = idn_shown_form(host);
  return quotearg_style(escape_quoting_style, idn.empty() ? host : idn.c_str());
}

void cache_remove(const std::string &key)
{
  // Drops only the cache's reference: a connection still using the list keeps it alive until its
  // own release.
  if (!host_name_addresses_map)
    return;
  auto it = host_name_addresses_map->find(key);
  if (it == host_name_addresses_map->end())
    return;
  address_list_release(it->second);
  host_name_addresses_map->erase(it);
}

} // namespace

std::string idn_shown_form(const char *host)
{
  // Only a name with an IDNA label can read differently once decoded; asking
  // the decoder about any other name would only risk a needless complaint.
  if (!opt.iri || !strcasestr(host, "xn--"))
    return "";
  char *decoded = idn_decode(host);
  if (!decoded)
    return "";
  // A name that decodes to itself gives an empty text, so it is not shown twice.
  std::string r = std::strcmp(decoded, host) == 0 ? "" : std::string(decoded) + " (" + host + ")";
  free(decoded);
  return r;
}

address_list *lookup_host(const char *host, int flags)
{
  bool numeric = numeric_host_p(host);
  // Numeric addresses need no DNS query, so caching them would gain nothing.
  bool use_cache = opt.dnscache && !(flags & LOOKUP_FOR_BIND) && !numeric;
  bool silent = flags & LOOKUP_SILENT;
  std::string key;

  if (use_cache) {
    key = lower_case(host);
    // The old entry goes before the new query, so a refresh that fails leaves nothing cached.
    if (flags & LOOKUP_REFRESH)
      cache_remove(key);
    else if (host_name_addresses_map) {
      auto it = host_name_addresses_map->find(key);
      if (it != host_name_addresses_map->end()) {
        // This reference belongs to the caller, on top of the cache's own.
        ++it->second->references;
        DEBUGP(("Found %s in host_name_addresses_map (%p)\n", host, (void *)it->second));
        return it->second;
      }
    }
  }

  if (!silent && !numeric)
    logprintf(LOG_IF_VERBOSE, _("Resolving %s... "), shown_host_name(host).c_str());

  addrinfo hints{};
  // Without a socket type the resolver would return each address once per type, filling the list
  // with duplicates.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = opt.inet4only ? AF_INET : opt.inet6only ? AF_INET6 : AF_UNSPEC;
  if (flags & LOOKUP_FOR_BIND)
    hints.ai_flags |= AI_PASSIVE;
  if (numeric)
    hints.ai_flags |= AI_NUMERICHOST;

  addrinfo *res = nullptr;
  int err = getaddrinfo_with_timeout(host, &hints, &res, numeric ? 0 : opt.dnstimeout);
  if (err != 0 || !res) {
    if (!silent)
      logprintf(LOG_IF_VERBOSE, _("failed: %s.\n"),
                err == EAI_SYSTEM ? strerror(errno) : gai_strerror(err));
    if (res)
      freeaddrinfo(res);
    return nullptr;
  }

  auto *al = new address_list;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    // Zeroed first, so an IPv4 entry has scope 0 and no stray bytes after its four.
    ip_address ip{};
    if (ai->ai_family == AF_INET6) {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
      ip.family = AF_INET6;
      std::memcpy(ip.bytes, &sin6->sin6_addr, 16);
      ip.scope_id = sin6->sin6_scope_id;
    } else if (ai->ai_family == AF_INET) {
      auto *sin = reinterpret_cast<sockaddr_in *>(ai->ai_addr);
      ip.family = AF_INET;
      std::memcpy(ip.bytes, &sin->sin_addr, 4);
    } else
      continue;
    al->addresses.push_back(ip);
  }
  freeaddrinfo(res);
  if (al->addresses.empty()) {
    delete al;
    if (!silent)
      logputs(LOG_IF_VERBOSE, _("failed: No IPv4/IPv6 addresses for host.\n"));
    return nullptr;
  }

  // Only the order changes. With IPv4 preferred, v6a, v4a, v6b becomes v4a, v6a, v6b, keeping the
  // resolver's order within a family.
  if (al->addresses.size() > 1 && opt.preferfamily != PREFER_NONE) {
    auto cmp = opt.preferfamily == PREFER_IPV4 ? cmp_prefer_ipv4 : cmp_prefer_ipv6;
    std::stable_sort(al->addresses.begin(), al->addresses.end(),
                     [cmp](const ip_address &a, const ip_address &b) { return cmp(&a, &b) < 0; });
  }

  if (!silent && !numeric) {
    size_t count = al->addresses.size();
    // With five addresses and the setting off, three are printed, followed by ", ...".
    size_t shown = opt.showalldnsentries ? count : std::min<size_t>(count, 3);
    for (size_t i = 0; i < shown; ++i)
      logprintf(LOG_IF_VERBOSE, "%s%s", i ? ", " : "", print_address(&al->addresses[i]));
    if (shown < count)
      logputs(LOG_IF_VERBOSE, ", ...");
    logputs(LOG_IF_VERBOSE, "\n");
  }

  if (use_cache) {
    if (!host_name_addresses_map)
      host_name_addresses_map = std::make_unique<std::unordered_map<std::string, address_list *>>();
    // The count becomes 2: caller and cache. A cached entry would have been returned or removed
    // above, so the assignment overwrites no list.
    ++al->references;
    (*host_name_addresses_map)[key] = al;
    if (opt.debug) {
      debug_logprintf("Caching %s =>", host);
      for (const ip_address &ip : al->addresses)
        debug_logprintf(" %s", print_address(&ip));
      debug_logprintf("\n");
    }
  }
  return al;
}

void address_list_release(address_list *al)
{
  --al->references;
  DEBUGP(("Releasing 0x%0*lx (new refcount %d).\n", PTR_DIGITS, (unsigned long)al, al->references));
  if (al->references <= 0) {
    DEBUGP(("Deleting unused 0x%0*lx.\n", PTR_DIGITS, (unsigned long)al));
    delete al;
  }
}

void address_list_get_bounds(const address_list *al, int *start, int *end)
{
  *start = al->next_to_try;
  *end = static_cast<int>(al->addresses.size());
}

const ip_address *address_list_address_at(const address_list *al, int pos)
{
  // Positions that already failed are refused as well as those past the end.
  if (pos < al->next_to_try || pos >= static_cast<int>(al->addresses.size()))
    std::abort();
  return &al->addresses[pos];
}

void address_list_set_faulty(address_list *al, int pos)
{
  // Callers walk the list in order, so the failed one is always next_to_try.
  if (pos != al->next_to_try)
    std::abort();
  // With three addresses, failures at 0, 1 and 2 bring the index back to 0, so a later connection
  // may try them all again.
  if (++al->next_to_try == static_cast<int>(al->addresses.size()))
    al->next_to_try = 0;
}

void address_list_set_connected(address_list *al)
{
  al->connected_once = true;
}

bool address_list_connected_p(const address_list *al)
{
  return al->connected_once;
}

bool address_list_contains(const address_list *al, const ip_address *ip)
{
  // Searches the whole list, failed addresses included. IPv6 scope ids must match too, as the same
  // link-local address on two interfaces means two different hosts.
  if (ip->family != AF_INET && ip->family != AF_INET6)
    std::abort();
  size_t len = ip->family == AF_INET ? 4 : 16;
  for (const ip_address &cur : al->addresses)
    if (cur.family == ip->family && std::memcmp(cur.bytes, ip->bytes, len) == 0
        && (ip->family == AF_INET || cur.scope_id == ip->scope_id))
      return true;
  return false;
}

const char *print_address(const ip_address *ip)
{
  // The next call overwrites the text, so it must be used or copied before then.
  static char buf[64];
  if (!inet_ntop(ip->family, ip->bytes, buf, sizeof buf))
    std::snprintf(buf, sizeof buf, "<error: %s>", strerror(errno));
  return buf;
}

int cmp_prefer_ipv4(const ip_address *a, const ip_address *b)
{
  // Negative when only a is IPv4 (0 - 1 = -1), positive when only b is, and 0 for equal families.
  return (a->family != AF_INET) - (b->family != AF_INET);
}

int cmp_prefer_ipv6(const ip_address *a, const ip_address *b)
{
  return (a->family != AF_INET6) - (b->family != AF_INET6);
}

void host_cleanup()
{
  if (!host_name_addresses_map)
    return;
  for (auto &entry : *host_name_addresses_map) {
    // Every connection released its reference; only the cache's is left.
    if (entry.second->references != 1)
      std::abort();
    delete entry.second;
  }
  // Leaves the pointer null, so a second cleanup does nothing and a later lookup starts a new
  // cache.
  host_name_addresses_map.reset();
}
