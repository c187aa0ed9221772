/*
 * Turns a user name and password into the Authorization values of the NTLM handshake and reads the
 * challenges the server sends in between. The state sits in the caller's ntlm_exchange: ntlm_input
 * moves its phase on and stores the server's eight challenge bytes, and ntlm_output picks the next
 * message from that phase. Each challenge therefore has to pass through ntlm_input before
 * ntlm_output is asked for the answer. The type-3 message carries two responses to the same
 * challenge, one from an upper-cased password and one from its UTF-16LE form.
 */
#include "http-ntlm.h"

// MD4 and single DES are gone from OpenSSL 3's default provider; the
// low-level calls still work without loading the legacy provider into the
// process, which would make the weak algorithms available everywhere else.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>
#include <string>
#include <vector>

#include "base64.h"
#include "init.h"
#include "log.h"
#include "xalloc.h"

namespace {

using bytes = std::vector<unsigned char>;

// Spreads 56 key bits over the high seven bits of eight bytes and sets odd
// parity, as DES keys are made from NTLM's 7-byte pieces.
void setup_des_key(const unsigned char *k, DES_key_schedule *ks)
{
  DES_cblock key;
  key[0] = k[0];
  // The casts drop bits the previous byte already took, and the low bit is only a leftover that
  // the parity step overwrites. With k[0] = 0xFF and k[1] = 0, the first two bytes are 0xFF and
  // 0x80, then 0xFE and 0x80 after parity.
  key[1] = static_cast<unsigned char>((k[0] << 7) | (k[1] >> 1));
  key[2] = static_cast<unsigned char>((k[1] << 6) | (k[2] >> 2));
  key[3] = static_cast<unsigned char>((k[2] << 5) | (k[3] >> 3));
  key[4] = static_cast<unsigned char>((k[3] << 4) | (k[4] >> 4));
  key[5] = static_cast<unsigned char>((k[4] << 3) | (k[5] >> 5));
  key[6] = static_cast<unsigned char>((k[5] << 2) | (k[6] >> 6));
  key[7] = static_cast<unsigned char>(k[6] << 1);
  DES_set_odd_parity(&key);
  // The key comes from a password, so a weak DES key can turn up and must still be used; the
  // checking call would refuse it.
  DES_set_key_unchecked(&key, ks);
  OPENSSL_cleanse(key, sizeof key);
}

void des_encrypt(const unsigned char *key7, const unsigned char *plain8, unsigned char *out8)
{
  DES_key_schedule ks;
  setup_des_key(key7, &ks);
  DES_cblock in, out;
  std::memcpy(in, plain8, 8);
  DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
  std::memcpy(out8, out, 8);
  OPENSSL_cleanse(&ks, sizeof ks);
}

// A 21-byte key gives the 24-byte response to the server challenge.
void calc_response(const unsigned char *key21, const unsigned char *challenge, unsigned char *out24)
{
  // Callers pass a 16-byte hash padded with zeros to 21, so the third key holds just two hash
  // bytes.
  des_encrypt(key21, challenge, out24);
  des_encrypt(key21 + 7, challenge, out24 + 8);
  des_encrypt(key21 + 14, challenge, out24 + 16);
}

// The password as UTF-16LE, read in the locale's character set; bytes that
// do not convert are taken one for one (as ISO-8859-1 would be).
bytes password_utf16le(const char *passwd)
{
  size_t len = std::strlen(passwd);
  bytes out;
  iconv_t cd = iconv_open("UTF-16LE", nl_langinfo(CODESET));
  if (cd != (iconv_t)-1) {
    out.resize(len * 4 + 4);
    char *in = const_cast<char *>(passwd);
    size_t in_left = len;
    char *dst = reinterpret_cast<char *>(out.data());
    size_t out_left = out.size();
    size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    // Only a complete conversion counts. For "abc" in ASCII, 6 of the 16 bytes are written,
    // out_left is 10 and the result shrinks to 6.
    if (r != (size_t)-1 && in_left == 0) {
      out.resize(out.size() - out_left);
      return out;
    }
    // Part of the password may already be converted here, and clear() alone would leave it in
    // memory.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  for (size_t i = 0; i < len; ++i) {
    out.push_back(static_cast<unsigned char>(passwd[i]));
    out.push_back(0);
  }
  return out;
}

// Low byte first: 0x0158 is stored as 58 01. Higher bits are dropped, so values must be checked
// beforehand.
void put16(bytes &m, size_t at, size_t v)
{
  m[at] = static_cast<unsigned char>(v & 0xff);
  m[at + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

char *ntlm_value(const bytes &message)
{
  // Base64 rounds up to groups of four: 32 message bytes need 44 characters, so the buffer is 5 +
  // 44 + 1 = 50.
  std::string out(5 + 4 * ((message.size() + 2) / 3) + 1, '\0');
  std::memcpy(out.data(), "NTLM ", 5);
  out.resize(5 + base64_encode(message.data(), message.size(), out.data() + 5));
  return xstrdup(out.c_str());
}

char *negotiate_message()
{
  static const unsigned char type1[32] = {
      'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, // signature
      1, 0, 0, 0,                           // message type
      0x02, 0x02, 0, 0,                     // flags: OEM strings, NTLM
      0, 0, 0, 0, 32, 0, 0, 0,              // domain: length, allocated, offset
      0, 0, 0, 0, 32, 0, 0, 0,              // host: length, allocated, offset
  };
  return ntlm_value(bytes(type1, type1 + sizeof type1));
}

// The authenticate message, or null when its fields would not fit their
// 16-bit lengths and offsets.
char *authenticate_message(const ntlm_exchange *ntlm, const char *user, const char *passwd)
{
  // A backslash wins over a slash wherever it stands: "a/b\c" gives domain "a/b" and name "c".
  const char *sep = std::strchr(user, '\\');
  if (!sep)
    sep = std::strchr(user, '/');
  std::string domain = sep ? std::string(user, sep) : std::string();
  std::string name = sep ? std::string(sep + 1) : std::string(user);

  unsigned char lm_resp[24], nt_resp[24];
  {
    static const unsigned char magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    unsigned char pw[14] = {};
    size_t len = std::strlen(passwd);
    if (len > 14)
      len = 14;
    // Only ASCII letters are raised, whatever the locale; shorter passwords keep their zero
    // padding.
    for (size_t i = 0; i < len; ++i) {
      char c = passwd[i];
      pw[i] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    unsigned char lm_key[21] = {};
    des_encrypt(pw, magic, lm_key);
    des_encrypt(pw + 7, magic, lm_key + 8);
    calc_response(lm_key, ntlm->server_challenge, lm_resp);
    OPENSSL_cleanse(pw, sizeof pw);
    OPENSSL_cleanse(lm_key, sizeof lm_key);
  }
  {
    bytes pw16 = password_utf16le(passwd);
    unsigned char nt_key[21] = {};
    MD4(pw16.data(), pw16.size(), nt_key);
    calc_response(nt_key, ntlm->server_challenge, nt_resp);
    OPENSSL_cleanse(pw16.data(), pw16.size());
    OPENSSL_cleanse(nt_key, sizeof nt_key);
  }

  // Domain "CORP" and name "bob" put the name at 68, the responses at 71 and 95, and the end at
  // 119. The host is empty, so it shares the first response's offset.
  size_t domain_off = 64;
  size_t user_off = domain_off + domain.size();
  size_t host_off = user_off + name.size();
  size_t lm_off = host_off;
  size_t nt_off = lm_off + 24;
  size_t total = nt_off + 24;
  // The total is the largest number stored, so this one test covers every length and offset.
  if (total > 0xffff)
    return nullptr;

  bytes m(64, 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 3;
  // Each field is a length, an allocated length and an offset; whatever is not written stays zero.
  put16(m, 12, 24);
  put16(m, 14, 24);
  put16(m, 16, lm_off);
  put16(m, 20, 24);
  put16(m, 22, 24);
  put16(m, 24, nt_off);
  put16(m, 28, domain.size());
  put16(m, 30, domain.size());
  put16(m, 32, domain_off);
  put16(m, 36, name.size());
  put16(m, 38, name.size());
  put16(m, 40, user_off);
  put16(m, 48, host_off);
  put16(m, 56, total);
  m[60] = 0x01;
  m[61] = 0x82;
  // The order of these appends must match the offsets computed above.
  m.insert(m.end(), domain.begin(), domain.end());
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), lm_resp, lm_resp + 24);
  m.insert(m.end(), nt_resp, nt_resp + 24);
  return ntlm_value(m);
}

} // namespace

bool ntlm_input(ntlm_exchange *ntlm, const char *header)
{
  if (std::strncmp(header, "NTLM", 4) != 0)
    return false;
  header += 4;
  while (*header && std::strchr(" \t\n\v\f\r", *header))
    ++header;
  if (*header) {
    DEBUGP(("Received a type-2 NTLM message.\n"));
    std::string message(3 * std::strlen(header) / 4 + 3, '\0');
    long n = base64_decode(header, message.data());
    if (n < 0)
      return false;
    message.resize(n);
    // Set only once decoding has succeeded, so an unreadable challenge leaves the phase alone.
    ntlm->phase = NTLM_TYPE2_RECEIVED;
    if (message.size() >= 48)
      std::memcpy(ntlm->server_challenge, message.data() + 24, 8);
    return true;
  }
  // A bare "NTLM" can only open an exchange; later on it is refused, which keeps the handshake
  // from starting over endlessly.
  if (ntlm->phase != NTLM_NOT_STARTED) {
    DEBUGP(("Unexpected empty NTLM message.\n"));
    return false;
  }
  DEBUGP(("Empty NTLM message, starting transaction.\n"));
  ntlm->phase = NTLM_TYPE1_DUE;
  return true;
}

char *ntlm_output(ntlm_exchange *ntlm, const char *user, const char *passwd, bool *done)
{
  *done = false;
  if (!user)
    user = "";
  if (!passwd)
    passwd = "";
  switch (ntlm->phase) {
  case NTLM_TYPE2_RECEIVED: {
    char *value = authenticate_message(ntlm, user, passwd);
    *done = true;
    // When no message could be built the phase stays put, and the caller sees null with *done set.
    if (value)
      ntlm->phase = NTLM_TYPE3_SENT;
    return value;
  }
  case NTLM_TYPE3_SENT:
    *done = true;
    return nullptr;
  // The phase is not advanced here: it stays at NTLM_TYPE1_DUE until ntlm_input reads a type-2
  // message.
  default:
    DEBUGP(("Creating a type-1 NTLM message.\n"));
    return negotiate_message();
  }
}
