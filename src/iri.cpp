// Internationalised URLs: character-set conversion of URL text with iconv,
// IDNA host names with libidn2, and charset names.

#include "iri.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>
#include <memory>
#include <string>

#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

bool blank_p(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool std3_char_p(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

struct iconv_closer {
  void operator()(void *cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using iconv_handle = std::unique_ptr<void, iconv_closer>;

void replace_string(char *&field, const char *value)
{
  char *copy = value ? xstrdup(value) : nullptr;
  free(field);
  field = copy;
}

bool same_charset(const char *a, const char *b)
{
  if (!a || !b)
    return a == b;
  return strcasecmp(a, b) == 0;
}

// Converts all of in through cd. An invalid or incomplete sequence is copied
// byte by byte, so a partly broken URL still comes through; on an error
// iconv cannot explain, the conversion fails.
bool do_conversion(iconv_t cd, const std::string &in, std::string &out)
{
  char *inbuf = const_cast<char *>(in.data());
  size_t inleft = in.size();
  std::string buf(in.size() * 2 + 1, '\0');
  size_t done = 0; // bytes of buf already produced
  bool reported = false;

  for (;;) {
    // One byte is always kept back for the terminating NUL.
    char *outbuf = buf.data() + done;
    size_t outleft = buf.size() - done - 1;
    size_t rc = iconv(cd, &inbuf, &inleft, &outbuf, &outleft);
    done = outbuf - buf.data();
    if (rc != static_cast<size_t>(-1)) {
      // Flush any shift state of stateful encodings.
      outbuf = buf.data() + done;
      outleft = buf.size() - done - 1;
      if (iconv(cd, nullptr, nullptr, &outbuf, &outleft) == static_cast<size_t>(-1) && errno == E2BIG) {
        buf.resize(buf.size() * 2 + 16);
        continue;
      }
      done = outbuf - buf.data();
      buf.resize(done);
      out = std::move(buf);
      return true;
    }
    if (errno == EILSEQ || errno == EINVAL) {
      if (!reported) {
        logprintf(LOG_IF_VERBOSE, _("Incomplete or invalid multibyte sequence encountered\n"));
        reported = true;
      }
      if (buf.size() - done - 1 < 1)
        buf.resize(buf.size() + 16);
      buf[done++] = *inbuf++;
      --inleft;
      continue;
    }
    if (errno == E2BIG) {
      // Room for twice what is left, beyond what is already produced, and
      // never less than a few bytes, so every round makes progress.
      buf.resize(std::max(buf.size() + 16, done + inleft * 2 + 16 + 1));
      continue;
    }
    logprintf(LOG_IF_VERBOSE, _("Unhandled errno %d\n"), errno);
    return false;
  }
}

} // namespace

iri *iri_new()
{
  iri *i = static_cast<iri *>(xzalloc(sizeof(iri)));
  i->url_charset = opt.remoteencoding ? xstrdup(opt.remoteencoding) : nullptr;
  i->convert_to_utf8 = opt.iri;
  return i;
}

iri *iri_dup(const iri *src)
{
  iri *i = static_cast<iri *>(xzalloc(sizeof(iri)));
  i->url_charset = src->url_charset ? xstrdup(src->url_charset) : nullptr;
  i->document_charset = src->document_charset ? xstrdup(src->document_charset) : nullptr;
  i->unconverted_url = src->unconverted_url ? xstrdup(src->unconverted_url) : nullptr;
  i->convert_to_utf8 = src->convert_to_utf8;
  return i;
}

void iri_free(iri *i)
{
  if (!i)
    return;
  free(i->url_charset);
  free(i->document_charset);
  free(i->unconverted_url);
  free(i);
}

void set_uri_encoding(iri *i, const char *charset, bool force)
{
  DEBUGP(("URI encoding = %s\n", charset ? quote(charset) : "None"));
  if (!force && opt.remoteencoding)
    return;
  if (i->url_charset && same_charset(i->url_charset, charset))
    return;
  replace_string(i->url_charset, charset);
}

void set_content_encoding(iri *i, const char *charset)
{
  DEBUGP(("URI content encoding = %s\n", charset ? quote(charset) : "None"));
  if (opt.remoteencoding)
    return;
  if (i->document_charset && same_charset(i->document_charset, charset))
    return;
  replace_string(i->document_charset, charset);
}

bool remote_to_utf8(const iri *i, const char *text, char **result)
{
  if (!i->url_charset)
    return false;
  // Exactly "UTF-8" is trusted as is; other spellings go through iconv.
  if (std::strcmp(i->url_charset, "UTF-8") == 0) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
      if (*p >= 128) {
        *result = xstrdup(text);
        return true;
      }
    return false;
  }
  iconv_t cd = iconv_open("UTF-8", i->url_charset);
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  iconv_handle handle(cd);
  std::string in = text, out;
  if (!do_conversion(cd, in, out) || out == in)
    return false;
  *result = xstrdup(out.c_str());
  return true;
}

// libidn2 stands in for the older IDNA 2003 library here: IDNA2008 with the
// Unicode TR46 transitional mapping gives the same lookup names for what
// IDNA 2003 accepted. The STD3 rule (letters, digits and hyphens only) is
// checked on the result rather than passed as a flag, because libidn2's
// STD3 flag silently drops a disallowed character ("a_b" becomes "ab"),
// which would send the request to a different host.
char *idn_encode(const iri *i, const char *host)
{
  std::string utf8_host = host;
  if (!i->convert_to_utf8) {
    char *converted = nullptr;
    if (!remote_to_utf8(i, host, &converted))
      return nullptr;
    utf8_host = converted;
    free(converted);
  }
  char *ascii = nullptr;
  int rc = idn2_to_ascii_8z(utf8_host.c_str(), &ascii, IDN2_TRANSITIONAL);
  if (rc == IDN2_OK) {
    for (const char *p = ascii; *p; ++p)
      if (!std3_char_p(*p)) {
        rc = IDN2_DISALLOWED;
        break;
      }
  }
  if (rc != IDN2_OK) {
    idn2_free(ascii);
    logprintf(LOG_IF_VERBOSE, _("idn_encode failed (%d): %s\n"), rc, quote(idn2_strerror(rc)));
    return nullptr;
  }
  char *r = xstrdup(ascii);
  idn2_free(ascii);
  return r;
}

char *idn_decode(const char *host)
{
  char *decoded = nullptr;
  int rc = idn2_to_unicode_8zlz(host, &decoded, IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc == IDN2_OK) {
    // libidn2 decodes Punycode without checking what comes out; the decoded
    // form is trusted only when it encodes back to the same name, as IDNA's
    // ToUnicode requires. Otherwise a server could make a message show a
    // right-to-left override or other text IDNA never allows.
    char *utf8 = nullptr, *again = nullptr;
    rc = idn2_to_unicode_8z8z(host, &utf8, 0);
    if (rc == IDN2_OK)
      rc = idn2_to_ascii_8z(utf8, &again, IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
    if (rc == IDN2_OK && strcasecmp(again, host) != 0)
      rc = IDN2_ENCODING_ERROR;
    idn2_free(utf8);
    idn2_free(again);
    if (rc != IDN2_OK) {
      idn2_free(decoded);
      decoded = nullptr;
    }
  }
  if (rc != IDN2_OK) {
    logprintf(LOG_IF_VERBOSE, _("idn_decode failed (%d): %s\n"), rc, quote(idn2_strerror(rc)));
    return nullptr;
  }
  char *r = xstrdup(decoded);
  idn2_free(decoded);
  return r;
}

char *parse_charset(const char *text)
{
  if (!text || !*text)
    return nullptr;
  const char *p = strcasestr(text, "charset=");
  if (!p)
    return nullptr;
  p += std::strlen("charset=");
  const char *e = p;
  while (*e && !blank_p(static_cast<unsigned char>(*e)))
    ++e;
  char *name = strdupdelim(p, e);
  if (!check_encoding_name(name)) {
    free(name);
    return nullptr;
  }
  return name;
}

bool check_encoding_name(const char *name)
{
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
    if (blank_p(*p) || *p >= 128) {
      logprintf(LOG_IF_VERBOSE, _("Encoding %s isn't valid\n"), quote(name));
      return false;
    }
  return true;
}

char *find_locale()
{
  const char *codeset = nl_langinfo(CODESET);
  return xstrdup(codeset && *codeset ? codeset : "ASCII");
}
