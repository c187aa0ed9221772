/*
 * Builds the credentials that answer an HTTP server's authentication challenges, for the Basic,
 * Digest and NTLM schemes. http_auth_answer ranks the challenges, picks one and hands it to that
 * scheme's encoder, so the encoders can rely on the scheme word having been matched. Basic and
 * Digest are complete after one answer, while NTLM carries its state from call to call in the
 * caller's ntlm_exchange. The Digest code parses the challenge into parameters, hashes them with
 * the credentials and request, and writes the header value.
 */
#include "http-auth.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include "base64.h"
#include "http.h"
#include "http-ntlm.h"
#include "xalloc.h"

namespace {

bool blank_p(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lower-case hex, as Digest authentication writes hashes and nonces.
std::string hex_string(const unsigned char *bytes, std::size_t n)
{
  // Each byte gives two digits, high half first: 0x3f becomes "3f". The bytes are unsigned, so the
  // shifted value stays within 0 to 15 as an index.
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string md5_hex(std::string_view data)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return hex_string(digest, len);
}

// Inside a quoted-string a double quote or a backslash must be escaped, or
// the server would read a different value than the one hashed.
std::string quoted(std::string_view s)
{
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The next name=value item of a challenge's comma-separated list.
bool next_challenge_param(const char *&p, std::string &name, std::string &value)
{
  // extract_param advances p, so repeated calls walk the list. A null v.begin is turned into an
  // empty value.
  text_span n, v;
  if (!extract_param(&p, &n, &v, ','))
    return false;
  name.assign(n.begin, n.end);
  value = v.begin ? std::string(v.begin, v.end) : std::string();
  return true;
}

// Whether a qop list ("auth,auth-int") offers plain "auth".
bool qop_offers_auth(std::string_view list)
{
  size_t pos = 0;
  // With no comma left, the token runs to the end and pos becomes size + 1, which ends the loop.
  // For "auth-int, auth" the first token has 8 characters and fails the length test; the second, "
  // auth", is trimmed to 4 and matches.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos)
      comma = list.size();
    std::string_view token = list.substr(pos, comma - pos);
    while (!token.empty() && blank_p(token.front()))
      token.remove_prefix(1);
    while (!token.empty() && blank_p(token.back()))
      token.remove_suffix(1);
    if (token.size() == 4 && strncasecmp(token.data(), "auth", 4) == 0)
      return true;
    pos = comma + 1;
  }
  return false;
}

// Gives 16 hex digits from 8 random bytes, or an empty string when the generator fails, which
// digest_encode turns into a null result.
std::string random_cnonce()
{
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return {};
  return hex_string(bytes, sizeof bytes);
}

// Whether a Digest challenge asks for MD5, the one algorithm answered.
bool digest_md5_p(const char *challenge)
{
  if (std::strlen(challenge) < 6)
    return false;
  // Steps over the six letters of "Digest". The first algorithm parameter decides; a challenge
  // without one counts as MD5.
  const char *p = challenge + 6;
  std::string name, value;
  while (next_challenge_param(p, name, value))
    if (strcasecmp(name.c_str(), "algorithm") == 0)
      return strcasecmp(value.c_str(), "MD5") == 0;
  return true;
}

// The challenge must begin with the word "Digest", since its first six characters are skipped
// unchecked. Returns null when realm, nonce or an argument other than given_cnonce is missing, or
// when no cnonce can be had.
char *digest_encode(const char *challenge, const char *user, const char *passwd, const char *method,
                    const char *path, const char *given_cnonce)
{
  if (!challenge || std::strlen(challenge) < 6)
    return nullptr;
  const char *p = challenge + 6;
  std::string realm, nonce, opaque, qop;
  // The flags tell an absent parameter from an empty one: an empty opaque is still echoed, an
  // absent one is not. If a name is repeated, its last value wins.
  bool have_realm = false, have_nonce = false, have_opaque = false, have_qop = false;
  std::string name, value;
  // The parameter names are matched exactly, as written by the servers that
  // introduced them.
  while (next_challenge_param(p, name, value)) {
    if (name == "realm") {
      realm = value;
      have_realm = true;
    } else if (name == "nonce") {
      nonce = value;
      have_nonce = true;
    } else if (name == "opaque") {
      opaque = value;
      have_opaque = true;
    } else if (name == "qop") {
      qop = value;
      have_qop = true;
    }
  }
  if (!have_realm || !have_nonce || !user || !passwd || !method || !path)
    return nullptr;

  bool use_qop = have_qop && qop_offers_auth(qop);
  std::string cnonce;
  if (use_qop) {
    cnonce = given_cnonce ? given_cnonce : random_cnonce();
    if (cnonce.empty())
      return nullptr;
  }
  // Each nonce is answered once per transaction, so the count is always 1.
  const char *nc = "00000001";

  std::string ha1 = md5_hex(std::string(user) + ":" + realm + ":" + passwd);
  std::string ha2 = md5_hex(std::string(method) + ":" + path);
  // The hashes take the raw values; quoted() escapes them only in the header. The qop, nc and
  // cnonce hashed here must match those sent below, or the server computes a different response.
  std::string response = use_qop ? md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                 : md5_hex(ha1 + ":" + nonce + ":" + ha2);

  std::string out = "Digest username=" + quoted(user) + ", realm=" + quoted(realm) +
                    ", nonce=" + quoted(nonce) + ", uri=" + quoted(path) + ", response=\"" + response + "\"";
  if (use_qop)
    out += std::string(", qop=auth, nc=") + nc + ", cnonce=" + quoted(cnonce);
  if (have_opaque)
    out += ", opaque=" + quoted(opaque);
  return xstrdup(out.c_str());
}

} // namespace

char *basic_authentication_encode(const char *user, const char *passwd)
{
  std::string plain = std::string(user ? user : "") + ":" + (passwd ? passwd : "");
  // Six characters for "Basic ", four for every three input bytes rounded up, and one spare:
  // "a:bc" is 4 bytes, so 6 + 8 + 1 = 15. The resize below cuts this to the length actually
  // encoded.
  std::string out(6 + 4 * ((plain.size() + 2) / 3) + 1, '\0');
  std::memcpy(out.data(), "Basic ", 6);
  out.resize(6 + base64_encode(plain.data(), plain.size(), out.data() + 6));
  // The plain form holds the password: do not leave it in freed memory.
  OPENSSL_cleanse(plain.data(), plain.size());
  return xstrdup(out.c_str());
}

char *digest_authentication_encode(const char *challenge, const char *user, const char *passwd,
                                   const char *method, const char *path)
{
  return digest_encode(challenge, user, passwd, method, path, nullptr);
}

// A fixed cnonce makes the result repeatable; null falls back to a random one.
char *digest_authentication_encode_cnonce(const char *challenge, const char *user, const char *passwd,
                                          const char *method, const char *path, const char *cnonce)
{
  return digest_encode(challenge, user, passwd, method, path, cnonce);
}

auth_scheme auth_scheme_of(const char *challenge)
{
  static const struct {
    const char *word;
    auth_scheme scheme;
  } schemes[] = {{"Basic", AUTH_SCHEME_BASIC}, {"Digest", AUTH_SCHEME_DIGEST}, {"NTLM", AUTH_SCHEME_NTLM}};
  if (!challenge)
    return AUTH_SCHEME_NONE;
  for (const auto &s : schemes) {
    size_t n = std::strlen(s.word);
    // The word must end there, so "Basically" is not taken for Basic. challenge[n] is within the
    // string, because the n characters before it matched.
    if (strncasecmp(challenge, s.word, n) == 0 && (challenge[n] == '\0' || blank_p(challenge[n])))
      return s.scheme;
  }
  return AUTH_SCHEME_NONE;
}

int auth_choose_challenge(const std::vector<std::string> &challenges)
{
  // Servers that offer several Digest algorithms send one challenge each;
  // only MD5 (named or implied) can be answered, so it goes first.
  auto rank = [](const std::string &challenge) {
    auth_scheme s = auth_scheme_of(challenge.c_str());
    // Doubling leaves a gap between schemes, so the extra point for MD5 lifts one Digest challenge
    // over another without passing a scheme with a higher enum value.
    int r = 2 * static_cast<int>(s);
    if (s == AUTH_SCHEME_DIGEST && digest_md5_p(challenge.c_str()))
      ++r;
    return r;
  };
  int best = -1, best_rank = 0;
  for (size_t i = 0; i < challenges.size(); ++i) {
    int r = rank(challenges[i]);
    // The strict comparison keeps the earliest of equally ranked challenges, and a rank of 0 is
    // never chosen, leaving -1.
    if (r > best_rank) {
      best_rank = r;
      best = static_cast<int>(i);
    }
  }
  return best;
}

auth_answer http_auth_answer(const std::vector<std::string> &challenges, const char *user,
                             const char *passwd, const char *method, const char *path,
                             ntlm_exchange *ntlm)
{
  auth_answer answer;
  int i = auth_choose_challenge(challenges);
  if (i < 0)
    return answer;
  const char *challenge = challenges[i].c_str();
  answer.scheme = auth_scheme_of(challenge);
  switch (answer.scheme) {
  case AUTH_SCHEME_BASIC:
    answer.value = basic_authentication_encode(user, passwd);
    answer.finished = true;
    break;
  case AUTH_SCHEME_DIGEST:
    answer.value = digest_authentication_encode(challenge, user, passwd, method, path);
    answer.finished = true;
    break;
  case AUTH_SCHEME_NTLM:
    // Without an exchange, or when ntlm_input refuses the challenge, the negotiation ends with no
    // value set here. Otherwise ntlm_output reports through done whether this message was the
    // last.
    if (!ntlm || !ntlm_input(ntlm, challenge)) {
      answer.finished = true;
    } else {
      bool done = false;
      answer.value = ntlm_output(ntlm, user, passwd, &done);
      answer.finished = done;
    }
    break;
  case AUTH_SCHEME_NONE:
    break;
  }
  return answer;
}
