#pragma once
// NTLM (version 1) authentication: the negotiate and authenticate messages
// and the state of one exchange. An exchange belongs to one connection, so
// the state lives with the remembered connection and is zeroed with it.

enum {
  NTLM_NOT_STARTED = 0,    // nothing sent or received yet
  NTLM_TYPE1_DUE = 1,      // the server asked for NTLM without data
  NTLM_TYPE2_RECEIVED = 2, // the server's challenge message arrived
  NTLM_TYPE3_SENT = 3      // the authenticate message went out
};

struct ntlm_exchange {
  int phase = NTLM_NOT_STARTED;
  unsigned char server_challenge[8] = {};
};

// Takes a WWW-Authenticate value of the NTLM scheme ("NTLM", optionally
// followed by a Base64 challenge message) and advances the exchange; false
// when the value cannot be used.
bool ntlm_input(ntlm_exchange *ntlm, const char *header);

// The next Authorization value ("NTLM " and a Base64 message), owned, or
// null. Sets *done when no further NTLM message will follow; null with
// *done set means the exchange cannot be completed.
char *ntlm_output(ntlm_exchange *ntlm, const char *user, const char *passwd, bool *done);
