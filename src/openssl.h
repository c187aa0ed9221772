#pragma once
// HTTPS: the process-wide TLS client context, TLS sessions laid over
// connected sockets (registered with the descriptor layer, so callers keep
// using fd_read/fd_write/fd_close), and the check of the server's
// certificate against the host name.

// Creates the TLS context once; true when it exists. False means HTTPS
// cannot work in this run (the reasons have been logged).
bool ssl_init();

// Runs the client handshake on the connected socket fd, sending `host` as
// the server name unless it is an IP address literal, and registers the TLS
// transport for fd. The handshake is bounded by the read time-out. On
// failure the socket is left open for the caller to close.
bool ssl_connect_kivo(int fd, const char *host);

// Judges the certificate of the TLS connection on fd for `host`, printing
// the errors (or, without certificate checking, warnings) users see. True
// when the connection may be used.
bool ssl_check_certificate(int fd, const char *host);

// Certificate name pattern: case-insensitive, where `*` matches any run of
// characters without a dot.
bool pattern_match(const char *pattern, const char *host);
