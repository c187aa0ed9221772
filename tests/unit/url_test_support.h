#pragma once
// Ownership helpers shared by the URL, local-name and IRI tests.

#include <cstdlib>
#include <memory>
#include <string>

#include "iri.h"
#include "url.h"

struct url_deleter {
  void operator()(url *u) const { url_free(u); }
};
using url_ptr = std::unique_ptr<url, url_deleter>;

struct iri_deleter {
  void operator()(iri *i) const { iri_free(i); }
};
using iri_ptr = std::unique_ptr<iri, iri_deleter>;

// The text of a new string, which is freed; "<null>" for null.
inline std::string take(char *s)
{
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}
