#pragma once
// The FTP command layer: one function per control command, each sending
// its line and judging the server's reply. No session state lives here
// except the copy of the last final reply line.

#include "exits.h"
#include "kivo.h"

struct ip_address;

// What SYST said the server is.
enum stype { SERVER_UNIX, SERVER_VMS, SERVER_WINNT, SERVER_MACOS, SERVER_OS400, SERVER_OTHER };

// The last final reply line, cut to 127 bytes.
extern char ftp_last_respline[128];

// New command line "COMMAND[ value]\r\n"; CR and LF inside value become
// spaces. Logs it (a password never).
char *ftp_request(const char *command, const char *value);
// Reads one reply up to its final line ("ddd "); *line receives that line
// (caller frees). FTP_READ_ERROR at end of data, on a read error, or when a
// line or the whole reply is longer than any real server sends.
uerr_t ftp_response(int fd, char **line);

uerr_t ftp_login(int csock, const char *user, const char *password);
uerr_t ftp_port(int csock, int *local_sock);
uerr_t ftp_eprt(int csock, int *local_sock);
uerr_t ftp_lprt(int csock, int *local_sock);
uerr_t ftp_pasv(int csock, ip_address *addr, int *port);
uerr_t ftp_epsv(int csock, const ip_address *peer, int *port);
uerr_t ftp_lpsv(int csock, ip_address *addr, int *port);
uerr_t ftp_type(int csock, int type);
uerr_t ftp_cwd(int csock, const char *dir);
uerr_t ftp_retr(int csock, const char *file);
uerr_t ftp_rest(int csock, wgint offset);
uerr_t ftp_list(int csock, const char *file, stype server_type);
uerr_t ftp_syst(int csock, stype *server_type);
// Replaces *pwd (malloc'd or null) with the quoted directory of the reply.
uerr_t ftp_pwd(int csock, char **pwd);
// *size is 0 when the server cannot tell.
uerr_t ftp_size(int csock, const char *file, wgint *size);
// *timestamp is -1 when the server cannot tell (MDTM is not in the base
// standard either).
uerr_t ftp_mdtm(int csock, const char *file, long long *timestamp);
uerr_t ftp_quit(int csock);
// The transfer type a URL's ";type=X" parameter asks for, else 'I'.
char ftp_process_type(const char *params);

// The pieces of a reply the functions above judge, for tests and fuzzing.
// An address from "(h1,h2,h3,h4,p1,p2)" somewhere after the code.
uerr_t ftp_parse_pasv_reply(const char *line, ip_address *addr, int *port);
uerr_t ftp_parse_epsv_reply(const char *line, int *port);
uerr_t ftp_parse_lpsv_reply(const char *line, ip_address *addr, int *port);
stype ftp_parse_syst_reply(const char *line);
// One-time password challenge of a 331 reply: 1 with *sequence and *seed
// (malloc'd) for a supported one, 0 for none, -1 for a challenge that must
// not be answered (an unsupported algorithm, a broken count or seed).
int ftp_otp_challenge(const char *line, int *sequence, char **seed);
// The size a "150 ... (1234 bytes)" reply announces, or 0.
wgint reply_byte_count(const char *line);
