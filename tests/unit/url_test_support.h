#pragma once
// Ownership helpers shared by the URL, local-name and IRI tests.

#include <cstdlib>
#include <memory>
#include <string>

#include "iri.h"
#include "url.h"

// url_ptr and iri_ptr come from url.h and iri.h.

// The text of a new string, which is freed; "<null>" for null.
inline std::string take(char *s)
{
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}
