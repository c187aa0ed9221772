#pragma once
// Authorization header values for HTTP: Basic and Digest builders, and the
// choice of which 401 challenge to answer. No connection code lives here:
// the transaction hands in the challenge texts and sends what comes back.

#include <string>
#include <vector>

struct ntlm_exchange;

// "Basic " and the Base64 form of "user:password". Owned (free with xfree).
char *basic_authentication_encode(const char *user, const char *passwd);

// Answer to one Digest challenge (the whole WWW-Authenticate value, starting
// with "Digest"). `path` is the request target as sent (path and query).
// Null when the challenge lacks realm or nonce or a credential is missing.
// A challenge offering qop "auth" gets the qop=auth form with a fresh random
// client nonce; one without qop gets the original form.
char *digest_authentication_encode(const char *challenge, const char *user, const char *passwd,
                                   const char *method, const char *path);
// The same with a given client nonce, so that answers can be reproduced.
char *digest_authentication_encode_cnonce(const char *challenge, const char *user, const char *passwd,
                                          const char *method, const char *path, const char *cnonce);

// Schemes in rising strength: the strongest offered is the one answered.
enum auth_scheme { AUTH_SCHEME_NONE, AUTH_SCHEME_BASIC, AUTH_SCHEME_NTLM, AUTH_SCHEME_DIGEST };

// The scheme a WWW-Authenticate value names: its first word must be "Basic",
// "Digest" or "NTLM" (any case) followed by white space or the end.
auth_scheme auth_scheme_of(const char *challenge);

// Index of the challenge to answer among the WWW-Authenticate values of one
// reply (Digest before NTLM before Basic; the first of equals), or -1.
int auth_choose_challenge(const std::vector<std::string> &challenges);

// What the transaction does with a 401.
struct auth_answer {
  auth_scheme scheme = AUTH_SCHEME_NONE; // challenge answered; NONE: no known scheme was offered
  char *value = nullptr;                 // owned Authorization value, or null when none could be made
  bool finished = false;                 // the scheme has run its course: another 401 is a failure
};

// Chooses the strongest challenge and builds its answer. `ntlm` is the NTLM
// state of the connection the request goes out on (advanced when NTLM is
// answered). For NTLM a null value with `finished` set means the exchange
// cannot go on (a refused challenge, or a message that cannot be built):
// the transaction fails with AUTH_FAILED.
auth_answer http_auth_answer(const std::vector<std::string> &challenges, const char *user,
                             const char *passwd, const char *method, const char *path,
                             ntlm_exchange *ntlm);
