#pragma once
// Base64 (RFC 4648 alphabet, '=' padding, no line breaks), used for HTTP
// Basic and NTLM authentication.

#include <cstddef>

// dest needs 4 * ceil(length / 3) + 1 bytes; returns the characters written.
std::size_t base64_encode(const void *data, std::size_t length, char *dest);
// Returns the bytes written to dest, or -1 on malformed input. Blanks may
// stand between characters; dest needs 3 * strlen(text) / 4 + 3 bytes.
long base64_decode(const char *text, void *dest);
