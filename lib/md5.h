#pragma once
// MD5 (RFC 1321), for Digest authentication and S/Key.

#include <cstddef>
#include <cstdio>

#include "digest.h"

constexpr std::size_t MD5_DIGEST_SIZE = 16;

using md5_ctx = digest_ctx;

// Every started context must be finished: that releases it.
void md5_init_ctx(md5_ctx *ctx);
void md5_process_bytes(const void *buffer, std::size_t len, md5_ctx *ctx);
void *md5_finish_ctx(md5_ctx *ctx, void *resbuf);
void *md5_buffer(const char *buffer, std::size_t len, void *resblock);
// 0 on success, 1 on a read error.
int md5_stream(FILE *stream, void *resblock);
