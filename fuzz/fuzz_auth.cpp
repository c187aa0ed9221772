// Fuzz target: the answers to Digest and NTLM challenges. A Digest answer
// exists exactly when the challenge names a realm and a nonce, and read back
// as a server would (quoted strings unescaped) it carries the user, realm,
// nonce, target and opaque value unchanged and the response a server
// computes from them. NTLM messages decode to the fields and bounds the
// format requires; the challenge of a type-2 message is the one answered.

#include <cstdint>
#include <cstring>
#include <map>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "fuzz-check.h"
#include "http-auth.h"
#include "http-ntlm.h"
#include "http.h"
#include "init.h"

FUZZ_FRAGMENTS("Digest ", "NTLM ", "Basic ", "realm=", "nonce=", "opaque=", "qop=", "algorithm=", "\"",
               "\\", ",", ", ", " ", "auth", "auth-int", "MD5", "SHA-256", "=", "\"x\"", "TlRMTVNTUAAC",
               "AAAA", "\n", "stale=true", "domain=\"/\"", "*", "'")

namespace {

const char *const CNONCE = "0a1b2c3d4e5f6789";

std::string md5_hex(const std::string &data)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i)
    out += hex[d[i] >> 4], out += hex[d[i] & 15];
  return out;
}

bool header_safe(const std::string &s)
{
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return false;
  return true;
}

// The challenge's parameters as the client reads them: a name given twice
// counts with its last value.
std::map<std::string, std::string> challenge_params(const std::string &challenge)
{
  std::map<std::string, std::string> params;
  const char *p = challenge.c_str() + 6;
  text_span n, v;
  while (extract_param(&p, &n, &v, ','))
    params[std::string(n.begin, n.end)] = v.begin ? std::string(v.begin, v.end) : std::string();
  return params;
}

// The answer's parameters as a server reads them: name=value items joined
// by ", ", values either tokens or quoted strings with backslash escapes.
std::optional<std::map<std::string, std::string>> answer_params(const std::string &answer)
{
  if (answer.compare(0, 7, "Digest ") != 0)
    return std::nullopt;
  std::map<std::string, std::string> params;
  size_t i = 7;
  while (i < answer.size()) {
    size_t eq = answer.find('=', i);
    if (eq == std::string::npos)
      return std::nullopt;
    std::string name = answer.substr(i, eq - i), value;
    i = eq + 1;
    if (i < answer.size() && answer[i] == '"') {
      for (++i;; ++i) {
        if (i >= answer.size())
          return std::nullopt;
        if (answer[i] == '"')
          break;
        if (answer[i] == '\\')
          ++i;
        if (i >= answer.size())
          return std::nullopt;
        value += answer[i];
      }
      ++i;
    } else {
      size_t end = answer.find(',', i);
      if (end == std::string::npos)
        end = answer.size();
      value = answer.substr(i, end - i);
      i = end;
    }
    if (params.count(name))
      return std::nullopt;
    params[name] = value;
    if (i < answer.size()) {
      if (answer.compare(i, 2, ", ") != 0)
        return std::nullopt;
      i += 2;
    }
  }
  return params;
}

void check_digest(const std::string &text, const char *user, const char *passwd, const char *method,
                  const char *path)
{
  std::string challenge = "Digest " + text;
  char *v = digest_authentication_encode_cnonce(challenge.c_str(), user, passwd, method, path, CNONCE);
  std::map<std::string, std::string> c = challenge_params(challenge);
  bool answerable = c.count("realm") && c.count("nonce");
  check(answerable == (v != nullptr));
  if (!v)
    return;
  std::string answer = v;
  free(v);
  check(header_safe(answer) || !header_safe(text));
  auto a = answer_params(answer);
  check(a.has_value());
  check((*a)["username"] == user && (*a)["realm"] == c["realm"] && (*a)["nonce"] == c["nonce"] &&
        (*a)["uri"] == path);
  check(a->count("opaque") == c.count("opaque") && (*a)["opaque"] == c["opaque"]);
  std::string ha1 = md5_hex(std::string(user) + ":" + c["realm"] + ":" + passwd);
  std::string ha2 = md5_hex(std::string(method) + ":" + path);
  if (a->count("qop")) {
    check((*a)["qop"] == "auth" && (*a)["nc"] == "00000001" && (*a)["cnonce"] == CNONCE);
    check((*a)["response"] == md5_hex(ha1 + ":" + c["nonce"] + ":00000001:" + CNONCE + ":auth:" + ha2));
  } else {
    check(!a->count("cnonce") && !a->count("nc"));
    check((*a)["response"] == md5_hex(ha1 + ":" + c["nonce"] + ":" + ha2));
  }
}

std::vector<unsigned char> ntlm_message(const char *value)
{
  check(value && std::strncmp(value, "NTLM ", 5) == 0 && header_safe(value));
  std::vector<unsigned char> m(3 * std::strlen(value) / 4 + 3);
  long n = base64_decode(value + 5, m.data());
  check(n >= 0);
  m.resize(n);
  check(m.size() >= 12 && std::memcmp(m.data(), "NTLMSSP", 8) == 0);
  return m;
}

unsigned get16(const std::vector<unsigned char> &m, size_t at) { return m[at] | m[at + 1] << 8; }

// A security buffer (length, allocated, offset) that lies inside the message.
std::string buffer_at(const std::vector<unsigned char> &m, size_t at)
{
  unsigned len = get16(m, at), off = get16(m, at + 4);
  check(get16(m, at + 2) == len && off + len <= m.size());
  return std::string(m.begin() + off, m.begin() + off + len);
}

void check_ntlm(const std::string &raw, const char *user, const char *passwd)
{
  ntlm_exchange x{};
  check(ntlm_input(&x, "NTLM"));
  bool done = true;
  char *v = ntlm_output(&x, user, passwd, &done);
  check(!done && ntlm_message(v)[8] == 1);
  free(v);

  // The server's bytes as a well-formed Base64 challenge always go in.
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  b64.resize(base64_encode(raw.data(), raw.size(), b64.data()));
  if (raw.empty())
    return; // "NTLM " alone is a second empty message, refused
  check(ntlm_input(&x, ("NTLM " + b64).c_str()) && x.phase == NTLM_TYPE2_RECEIVED);
  if (raw.size() >= 48)
    check(std::memcmp(x.server_challenge, raw.data() + 24, 8) == 0);
  v = ntlm_output(&x, user, passwd, &done);
  check(done);
  if (!v)
    return;
  std::vector<unsigned char> m = ntlm_message(v);
  free(v);
  check(m.size() >= 64 && m[8] == 3);
  check(buffer_at(m, 12).size() == 24 && buffer_at(m, 20).size() == 24);
  std::string u = user;
  size_t sep = u.find_first_of("\\");
  if (sep == std::string::npos)
    sep = u.find('/');
  check(buffer_at(m, 28) == (sep == std::string::npos ? "" : u.substr(0, sep)));
  check(buffer_at(m, 36) == (sep == std::string::npos ? u : u.substr(sep + 1)));
  check(get16(m, 56) == m.size());
  char *again = ntlm_output(&x, user, passwd, &done);
  check(!again && done);
}

// Several challenges, one per line: the answer is for the strongest scheme.
void check_choice(const std::string &text, const char *user, const char *passwd)
{
  std::vector<std::string> challenges;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos)
      nl = text.size();
    challenges.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ntlm_exchange x{};
  auth_answer a = http_auth_answer(challenges, user, passwd, "GET", "/", &x);
  int i = auth_choose_challenge(challenges);
  check(i >= -1 && i < static_cast<int>(challenges.size()));
  check(a.scheme == (i < 0 ? AUTH_SCHEME_NONE : auth_scheme_of(challenges[i].c_str())));
  for (const std::string &c : challenges)
    check(auth_scheme_of(c.c_str()) <= a.scheme);
  if (a.value) {
    static const char *const words[] = {"", "Basic ", "NTLM ", "Digest "};
    check(std::strncmp(a.value, words[a.scheme], std::strlen(words[a.scheme])) == 0);
    check(header_safe(a.value) || !header_safe(challenges[i]));
  }
  free(a.value);
}

} // namespace

FUZZ_QUIET_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static const char *const users[] = {"user", "DOMAIN\\user", "dom/u\"s\\er", "", "\xc3\xa9t\xc3\xa9"};
  static const char *const passwords[] = {"Password", "", "pa\\ss\"word", "\xff\xfe long password here"};
  unsigned pick = size ? data[0] : 0;
  const char *user = users[pick % 5];
  const char *passwd = passwords[(pick / 5) % 4];
  std::string raw(reinterpret_cast<const char *>(data), size);
  std::string text = raw.substr(0, std::strlen(raw.c_str()));
  check_digest(text, user, passwd, "GET", "/p?q=\"1\"");
  check_digest(text, user, passwd, "POST", "/");
  check_ntlm(raw, user, passwd);
  check_choice(text, user, passwd);
  return 0;
}
