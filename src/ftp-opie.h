#pragma once
// One-time passwords (RFC 2289, otp-md5) for FTP servers that challenge
// USER with a sequence number and a seed instead of asking for the
// password itself.

// The highest sequence number answered: each step is one hash, and a
// server must not make the client spin on a huge count.
constexpr int SKEY_MAX_SEQUENCE = 10000;

// The six-word response to the challenge (sequence, seed) for the pass
// phrase, in a static buffer that the next call overwrites. The seed is
// case-blind (hashed in lower case). Null for a sequence above
// SKEY_MAX_SEQUENCE.
const char *skey_response(int sequence, const char *seed, const char *pass);

// The count bits of bytes from bit first on (the most significant bit of
// the first byte is bit 0); count is at most 16, and two bytes after the
// last bit read must be readable.
unsigned extract(const unsigned char *bytes, int first, int count);
