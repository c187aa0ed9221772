#pragma once
// The incremental digest context shared by the MD5 and SHA-1 wrappers over
// OpenSSL's EVP interface.

#include <cstddef>
#include <cstdio>

struct evp_md_ctx_st;
struct evp_md_st;

struct digest_ctx {
  evp_md_ctx_st *evp; // released by the finish call
};

void digest_init(digest_ctx *ctx, const evp_md_st *md);
void digest_update(digest_ctx *ctx, const void *buf, std::size_t len);
void *digest_finish(digest_ctx *ctx, void *resbuf);
void *digest_buffer(const evp_md_st *md, const void *buf, std::size_t len, void *resbuf);
int digest_stream(const evp_md_st *md, FILE *stream, void *resbuf);
