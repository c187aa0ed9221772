#pragma once
// Reading a password from the terminal without echo.

// Prompts on the controlling terminal (standard error and standard input
// without one) and reads one line, its newline removed. The result lives in
// a buffer owned by this module and reused by the next call; on a read
// failure it is that buffer emptied, or null when there was never one.
char *getpass_noecho(const char *prompt);
// Overwrites the buffer, so that a password copied out of it does not stay
// behind in memory.
void getpass_wipe();
// getpass_noecho, then a new copy (caller frees) and a wiped buffer; null
// when nothing could be read.
char *getpass_dup(const char *prompt);
