/*
 * Checks host lookup against known answers: numeric addresses, names from a hosts text given to
 * isolated_net::run, and a name server that stays silent. Each test resets the global opt before
 * its first lookup, then compares the returned list or the captured messages, some after changing
 * single options. Lists are counted references: the test releases what a successful lookup
 * returns, while the cache holds a reference of its own, so comparing pointers tells a cached list
 * from a new one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "host.h"
#include "init.h"
#include "isolated_net.h"

namespace {

// Verbose is set after defaults(), so nothing set there can override it.
void verbose_defaults()
{
  defaults();
  opt.verbose = 1;
}

// Starts at the lower bound, which moves past addresses marked faulty, so those are left out.
std::vector<std::string> addresses_of(const address_list *al)
{
  std::vector<std::string> r;
  int start, end;
  address_list_get_bounds(al, &start, &end);
  for (int i = start; i < end; ++i)
    r.push_back(print_address(address_list_address_at(al, i)));
  return r;
}

// Returns what the lookup wrote to standard error and hands the list, or null, back through
// result; the caller releases it.
std::string lookup_output(const char *host, int flags, address_list **result)
{
  testing::internal::CaptureStderr();
  *result = lookup_host(host, flags);
  return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(Host, NumericAddressesAreNeitherAnnouncedNorCached)
{
  verbose_defaults();
  for (const char *host : {"127.0.0.1", "::1"}) {
    address_list *a, *b;
    EXPECT_EQ(lookup_output(host, 0, &a), "") << host;
    ASSERT_NE(a, nullptr) << host;
    EXPECT_EQ(addresses_of(a), std::vector<std::string>{host});
    // a is still held here; had it been released, the new list could have got the same address and
    // the comparison would mean nothing.
    b = lookup_host(host, 0);
    EXPECT_NE(a, b) << "numeric hosts must not be cached";
    address_list_release(a);
    address_list_release(b);
  }
  host_cleanup();
}

TEST(Host, ContainsComparesFamilyBytesAndScope)
{
  verbose_defaults();
  address_list *al = lookup_host("127.0.0.1", 0);
  ASSERT_NE(al, nullptr);
  ip_address ip{};
  ip.family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", ip.bytes);
  EXPECT_TRUE(address_list_contains(al, &ip));
  inet_pton(AF_INET, "127.0.0.2", ip.bytes);
  EXPECT_FALSE(address_list_contains(al, &ip));
  address_list_release(al);

  al = lookup_host("::1", 0);
  ASSERT_NE(al, nullptr);
  ip = ip_address{};
  ip.family = AF_INET6;
  inet_pton(AF_INET6, "::1", ip.bytes);
  EXPECT_TRUE(address_list_contains(al, &ip));
  // Same family and bytes, but another scope: no longer a match.
  ip.scope_id = 3;
  EXPECT_FALSE(address_list_contains(al, &ip));
  address_list_release(al);
}

TEST(Host, CacheIsCaseInsensitiveAndSkippedForBinding)
{
  isolated_net::run("127.0.0.5 cached.test\n", false, [] {
    verbose_defaults();
    address_list *a, *b;
    std::string first = lookup_output("Cached.Test", 0, &a);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(first, "Resolving Cached.Test... 127.0.0.5\n");
    EXPECT_EQ(lookup_output("cached.test", 0, &b), "") << "a cached entry prints nothing";
    EXPECT_EQ(a, b);
    // Same pointer, but a second reference: a stays usable until its own release.
    address_list_release(b);

    address_list *bind = lookup_host("cached.test", LOOKUP_FOR_BIND | LOOKUP_SILENT);
    ASSERT_NE(bind, nullptr);
    EXPECT_NE(bind, a) << "binding lookups do not read the cache";
    address_list_release(bind);

    address_list *fresh = lookup_host("cached.test", LOOKUP_REFRESH | LOOKUP_SILENT);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, a);
    address_list_release(a); // the refresh dropped the cache's reference to the old list
    b = lookup_host("CACHED.test", LOOKUP_SILENT);
    // The refreshed list took the old one's place in the cache, under a name compared without
    // case.
    EXPECT_EQ(b, fresh);
    address_list_release(b);
    address_list_release(fresh);
    host_cleanup();

    opt.dnscache = false;
    a = lookup_host("cached.test", LOOKUP_SILENT);
    b = lookup_host("cached.test", LOOKUP_SILENT);
    EXPECT_NE(a, b);
    address_list_release(a);
    address_list_release(b);
  });
}

TEST(Host, AddressLineShowsThreeAddressesUnlessAllAreAsked)
{
  std::string hosts;
  for (int i = 1; i <= 5; ++i)
    hosts += "127.0.1." + std::to_string(i) + " five.test\n";
  hosts += "127.0.2.1 three.test\n127.0.2.2 three.test\n127.0.2.3 three.test\n";
  isolated_net::run(hosts, false, [] {
    verbose_defaults();
    opt.dnscache = false;
    address_list *al;
    std::string out = lookup_output("five.test", 0, &al);
    ASSERT_NE(al, nullptr);
    std::vector<std::string> got = addresses_of(al);
    ASSERT_EQ(got.size(), 5u);
    // The expected line is built from the list itself, so the test does not depend on the order
    // the resolver chose.
    EXPECT_EQ(out, "Resolving five.test... " + got[0] + ", " + got[1] + ", " + got[2] + ", ...\n");

    // All addresses failing in turn brings next_to_try back to the start.
    for (int i = 0; i < 5; ++i) {
      int start, end;
      address_list_get_bounds(al, &start, &end);
      // Marking address i faulty moves the start to i + 1; after the fifth it returns to 0.
      EXPECT_EQ(start, i);
      address_list_set_faulty(al, i);
    }
    int start, end;
    address_list_get_bounds(al, &start, &end);
    EXPECT_EQ(start, 0);
    address_list_release(al);

    out = lookup_output("three.test", 0, &al);
    ASSERT_NE(al, nullptr);
    got = addresses_of(al);
    EXPECT_EQ(out, "Resolving three.test... " + got[0] + ", " + got[1] + ", " + got[2] + "\n");
    address_list_release(al);

    opt.showalldnsentries = true;
    out = lookup_output("five.test", 0, &al);
    ASSERT_NE(al, nullptr);
    // Five addresses need four separators.
    EXPECT_EQ(std::count(out.begin(), out.end(), ','), 4) << out;
    EXPECT_EQ(out.find("..., "), std::string::npos);
    address_list_release(al);
  });
}

TEST(Host, PreferFamilyMovesOneFamilyFirstKeepingResolverOrder)
{
  isolated_net::run("127.0.3.1 mixed.test\n::1 mixed.test\n127.0.3.2 mixed.test\n", false, [] {
    verbose_defaults();
    opt.dnscache = false;
    address_list *al = lookup_host("mixed.test", LOOKUP_SILENT);
    ASSERT_NE(al, nullptr);
    std::vector<std::string> resolver = addresses_of(al);
    address_list_release(al);
    ASSERT_EQ(resolver.size(), 3u);

    for (int pref : {PREFER_IPV4, PREFER_IPV6}) {
      opt.preferfamily = pref;
      al = lookup_host("mixed.test", LOOKUP_SILENT);
      ASSERT_NE(al, nullptr);
      std::vector<std::string> expect;
      for (bool first_family : {true, false})
        for (const std::string &a : resolver)
          if (((a.find(':') == std::string::npos) == (pref == PREFER_IPV4)) == first_family)
            expect.push_back(a);
      EXPECT_EQ(addresses_of(al), expect);
      address_list_release(al);
    }

    opt.preferfamily = PREFER_NONE;
    opt.inet4only = true;
    al = lookup_host("mixed.test", LOOKUP_SILENT);
    ASSERT_NE(al, nullptr);
    for (const std::string &a : addresses_of(al))
      EXPECT_EQ(a.find(':'), std::string::npos) << "inet4only returned " << a;
    address_list_release(al);
  });
}

TEST(Host, UnresolvableNameFailsWithTheResolverText)
{
  isolated_net::run("", false, [] {
    verbose_defaults();
    address_list *al;
    std::string out = lookup_output("nothing-here.invalid", 0, &al);
    EXPECT_EQ(al, nullptr);
    // rfind from position 0 tests the start of the text; the reason after it comes from the
    // resolver and may differ between systems.
    EXPECT_EQ(out.rfind("Resolving nothing-here.invalid... failed: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(lookup_output("nothing-here.invalid", LOOKUP_SILENT, &al), "");
    EXPECT_EQ(al, nullptr);
  });
}

TEST(Host, DnsTimeoutAbandonsAHungResolver)
{
  // A resolver that never answers, inside a private network namespace.
  isolated_net::run("", true, [] {
    // The socket is bound but never read, so queries arrive and go unanswered. With the port
    // closed they would be refused at once, and the timeout would not be put to use.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);

    verbose_defaults();
    opt.dnstimeout = 1;
    auto t0 = std::chrono::steady_clock::now();
    address_list *al;
    std::string out = lookup_output("hung.test", 0, &al);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(al, nullptr);
    EXPECT_EQ(out, std::string("Resolving hung.test... failed: ") + strerror(ETIMEDOUT) + ".\n");
    // The lower bound shows that the lookup waited for the 1 second limit, with some slack; the
    // upper one shows that the limit ended it, as glibc's resolver alone waits 5 seconds per try
    // by default.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    close(udp);
  });
}
