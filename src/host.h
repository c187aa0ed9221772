#pragma once
// Host name lookup: reference-counted address lists, the per-run cache of
// them, family restrictions and preferences, and the "Resolving" messages.

#include <string>
#include <sys/socket.h>

// One IPv4 or IPv6 address.
struct ip_address {
  int family;              // AF_INET or AF_INET6
  unsigned char bytes[16]; // network order; IPv4 uses the first 4
  unsigned int scope_id;   // IPv6 scope id from the resolver; 0 for IPv4
};

// The addresses of one host in the order they should be tried; also
// remembers which ones failed so later connections skip them.
struct address_list;

// Lookup flags.
enum {
  LOOKUP_SILENT = 1,   // print nothing
  LOOKUP_FOR_BIND = 2, // address for a local socket: passive, never cached
  LOOKUP_REFRESH = 4   // drop a cached entry first
};

// The caller owns one reference of the result; null on failure.
address_list *lookup_host(const char *host, int flags);
void address_list_release(address_list *al);

// [*start, *end) is the range worth trying.
void address_list_get_bounds(const address_list *al, int *start, int *end);
const ip_address *address_list_address_at(const address_list *al, int pos);
// pos must be the first address worth trying; moves on past it.
void address_list_set_faulty(address_list *al, int pos);
void address_list_set_connected(address_list *al);
bool address_list_connected_p(const address_list *al);
bool address_list_contains(const address_list *al, const ip_address *ip);

// Text form of an address, in a static buffer.
const char *print_address(const ip_address *ip);

// Orderings for the preferfamily setting (stable sort keeps ties in order).
int cmp_prefer_ipv4(const ip_address *a, const ip_address *b);
int cmp_prefer_ipv6(const ip_address *a, const ip_address *b);

// "decoded (host)" for a host with IDNA labels when the iri setting is on,
// else an empty text: the form messages show.
std::string idn_shown_form(const char *host);

// Empties the cache at the end of the run.
void host_cleanup();
