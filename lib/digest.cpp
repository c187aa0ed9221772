/*
 * Computes an OpenSSL digest of the caller's choice over pieces, one buffer or a stream, all
 * through the same init, update, finish sequence. Init allocates the OpenSSL context and finish
 * frees it, so a finished context needs a new init before it takes more data.
 */
#include "digest.h"

#include <openssl/evp.h>

#include "xalloc.h"

void digest_init(digest_ctx *ctx, const EVP_MD *md)
{
  ctx->evp = EVP_MD_CTX_new();
  // A context or a digest the library refuses leaves nothing to go on
  // with; it only happens when memory runs out.
  if (!ctx->evp || EVP_DigestInit_ex(ctx->evp, md, nullptr) != 1)
    xalloc_die();
}

void digest_update(digest_ctx *ctx, const void *buf, std::size_t len)
{
  EVP_DigestUpdate(ctx->evp, buf, len);
}

void *digest_finish(digest_ctx *ctx, void *resbuf)
{
  EVP_DigestFinal_ex(ctx->evp, static_cast<unsigned char *>(resbuf), nullptr);
  EVP_MD_CTX_free(ctx->evp);
  ctx->evp = nullptr;
  return resbuf;
}

void *digest_buffer(const EVP_MD *md, const void *buf, std::size_t len, void *resbuf)
{
  digest_ctx ctx;
  digest_init(&ctx, md);
  digest_update(&ctx, buf, len);
  return digest_finish(&ctx, resbuf);
}

int digest_stream(const EVP_MD *md, FILE *stream, void *resbuf)
{
  digest_ctx ctx;
  digest_init(&ctx, md);
  char buf[32768];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0)
    digest_update(&ctx, buf, n);
  bool failed = std::ferror(stream);
  // Needed after a read error too, since it frees the context; resbuf then covers only the bytes
  // read.
  digest_finish(&ctx, resbuf);
  return failed ? 1 : 0;
}
