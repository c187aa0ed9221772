#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "in_child.h"
#include "init.h"
#include "sha1.h"
#include "xalloc.h"
#include "warc-gzip.h"
#include "warc-private.h"
#include "warc.h"

namespace {

std::uint32_t get32(const unsigned char *p)
{
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The members of a gzip file, each checked for the 's' 'l' field: its
// lengths must be the member's own. Returns the decompressed members.
std::vector<std::string> members(const std::string &file)
{
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < file.size()) {
    const auto *m = reinterpret_cast<const unsigned char *>(file.data() + pos);
    EXPECT_GE(file.size() - pos, WARC_GZIP_HEADER_SIZE);
    EXPECT_EQ(m[0], 0x1f);
    EXPECT_EQ(m[1], 0x8b);
    EXPECT_EQ(m[3], 4); // FEXTRA only
    EXPECT_EQ(m[10] | m[11] << 8, 10);
    EXPECT_EQ(m[12], 's');
    EXPECT_EQ(m[13], 'l');
    std::uint32_t clen = get32(m + 14), ulen = get32(m + 18);

    z_stream strm{};
    EXPECT_EQ(inflateInit2(&strm, 31), Z_OK);
    std::string data;
    std::vector<unsigned char> buf(1 << 16);
    strm.next_in = const_cast<unsigned char *>(m);
    strm.avail_in = static_cast<uInt>(file.size() - pos);
    int rc;
    do {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&strm, Z_NO_FLUSH);
      data.append(reinterpret_cast<char *>(buf.data()), buf.size() - strm.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    std::size_t used = file.size() - pos - strm.avail_in;
    inflateEnd(&strm);
    EXPECT_EQ(clen, used);
    EXPECT_EQ(ulen, data.size());
    out.push_back(data);
    if (rc != Z_STREAM_END || used == 0)
      break;
    pos += used;
  }
  return out;
}

std::string compress_to_member(const std::string &data, compress_pool *pool, std::size_t write_size)
{
  char tmpl[] = "/tmp/kivo-warc-XXXXXX";
  int fd = mkstemp(tmpl);
  unlink(tmpl);
  warc_output out;
  out.fd = fd;
  {
    gzip_member gz(&out, pool, static_cast<wgint>(data.size()));
    for (std::size_t i = 0; i < data.size(); i += write_size)
      EXPECT_TRUE(gz.write(data.data() + i, std::min(write_size, data.size() - i)));
    EXPECT_TRUE(gz.finish());
  }
  EXPECT_TRUE(warc_output_flush(&out));
  std::string file(static_cast<std::size_t>(out.pos), '\0');
  EXPECT_EQ(pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
  close(fd);
  return file;
}

std::string text_data(std::size_t n)
{
  std::string s;
  std::mt19937 rng(7);
  const char *words[] = {"archive ", "record ", "payload ", "digest ", "member\r\n", "gzip ", "index "};
  while (s.size() < n)
    s += words[rng() % 7];
  s.resize(n);
  return s;
}

std::string random_data(std::size_t n)
{
  std::string s(n, '\0');
  std::mt19937 rng(11);
  for (char &c : s)
    c = static_cast<char>(rng());
  return s;
}

TEST(WarcGzip, ExtraFieldGivesBothLengthsAndNeverWrapsPast32Bits)
{
  unsigned char f[12];
  warc_gzip_extra_field(f, 1234, 70000);
  EXPECT_EQ(f[0], 10);
  EXPECT_EQ(f[1], 0);
  EXPECT_EQ(f[2], 's');
  EXPECT_EQ(f[3], 'l');
  EXPECT_EQ(get32(f + 4), 1234u);
  EXPECT_EQ(get32(f + 8), 70000u);
  warc_gzip_extra_field(f, 0xffffffffLL, (1LL << 32) + 5);
  EXPECT_EQ(get32(f + 4), 0xffffffffu);
  EXPECT_EQ(get32(f + 8), 0u); // not 5
}

TEST(WarcGzip, OneMemberWhetherCompressedOnOneThreadOrInPieces)
{
  compress_pool pool(4);
  struct {
    const char *name;
    std::string data;
    compress_pool *pool;
  } cases[] = {
      {"small, serial", text_data(5000), &pool},
      {"large text, no pool", text_data(3 << 20), nullptr},
      {"large text, pieces", text_data(3 << 20), &pool},
      {"random, pieces", random_data((2 << 20) + 12345), &pool},
      // The last piece is then empty: it carries only the final block.
      {"exact multiple of the piece size", text_data(16 * WARC_PIECE_SIZE), &pool},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = compress_to_member(c.data, c.pool, 100000);
    std::vector<std::string> m = members(file);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0] == c.data);
  }
  // Pieces primed with the previous piece's end lose almost nothing.
  std::string text = text_data(4 << 20);
  std::size_t serial = compress_to_member(text, nullptr, 1 << 20).size();
  std::size_t pieces = compress_to_member(text, &pool, 1 << 20).size();
  EXPECT_LT(pieces, serial + serial / 50);
}

std::string digest_of(const std::string &s)
{
  unsigned char d[WARC_SHA1_SIZE];
  sha1_buffer(s.data(), s.size(), d);
  char out[WARC_DIGEST_STRING_SIZE];
  warc_base32_sha1_digest(d, out, sizeof out);
  return out;
}

TEST(WarcDigest, ChunkedPayloadIsDigestedWithoutItsFraming)
{
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n";
  char tmpl[] = "/tmp/kivo-warc-XXXXXX";
  int fd = mkstemp(tmpl);
  unlink(tmpl);
  std::string block = head + body;
  ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  unsigned char b[WARC_SHA1_SIZE], p[WARC_SHA1_SIZE];
  ASSERT_TRUE(warc_sha1_stream_with_payload(fd, static_cast<wgint>(head.size()), true, b, p));
  char bs[WARC_DIGEST_STRING_SIZE], ps[WARC_DIGEST_STRING_SIZE];
  warc_base32_sha1_digest(b, bs, sizeof bs);
  warc_base32_sha1_digest(p, ps, sizeof ps);
  EXPECT_EQ(bs, digest_of(block));
  EXPECT_EQ(ps, digest_of("hello, world"));
  ASSERT_TRUE(warc_sha1_stream_with_payload(fd, static_cast<wgint>(head.size()), false, b, p));
  warc_base32_sha1_digest(p, ps, sizeof ps);
  EXPECT_EQ(ps, digest_of(body));
  close(fd);
  // The digest of nothing, as every WARC tool writes it.
  EXPECT_EQ(digest_of(""), "sha1:3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
}

TEST(WarcText, RecordIdsAreRandomVersion4Urns)
{
  char a[WARC_UUID_SIZE], b[WARC_UUID_SIZE];
  warc_uuid_str(a, sizeof a);
  warc_uuid_str(b, sizeof b);
  EXPECT_EQ(std::strlen(a), 47u);
  EXPECT_EQ(std::string(a, 10), "<urn:uuid:");
  EXPECT_EQ(a[46], '>');
  EXPECT_EQ(a[24], '4');
  EXPECT_NE(std::strchr("89ab", a[29]), nullptr);
  EXPECT_STRNE(a, b);
  char t[WARC_TIMESTAMP_SIZE];
  warc_timestamp(t, sizeof t);
  EXPECT_EQ(std::strlen(t), 20u);
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], 'Z');
}

TEST(WarcText, RecordedArgumentsMaskEveryUrlPassword)
{
  EXPECT_EQ(warc_recorded_arguments("\"-e\" \"http_proxy=http://pu:secret@proxy:3128/\" \"https://u:pw@h/p\" "),
            "\"-e\" \"http_proxy=http://pu:*password*@proxy:3128/\" \"https://u:*password*@h/p\" ");
  EXPECT_EQ(warc_recorded_arguments("\"http://user@h/a:b@c\" "), "\"http://user@h/a:b@c\" ");
  EXPECT_EQ(warc_recorded_arguments("\"a\nb\" "), "\"a%0Ab\" ");
}

TEST(WarcText, CdxColumnsFromTheServerStayOneField)
{
  EXPECT_EQ(warc_cdx_column(nullptr), "-");
  EXPECT_EQ(warc_cdx_column(""), "-");
  EXPECT_EQ(warc_cdx_column("text/html"), "text/html");
  EXPECT_EQ(warc_cdx_column("http://h/a b\tc"), "http://h/a%20b%09c");
}

// A run of the writer in a child, on settings set up by `setup`.
int write_archive(const in_child::temp_dir &dir, const std::function<void()> &setup,
                  const std::function<void()> &records)
{
  return in_child::run(dir.path, dir / "stderr", [&] {
    defaults();
    opt.warcfile = xstrdup("out");
    opt.warckeeplog = false;
    setup();
    warc_init();
    records();
    warc_close();
    return 0;
  });
}

FILE *block_with(const std::string &s)
{
  FILE *fp = warc_tempfile();
  std::fwrite(s.data(), 1, s.size(), fp);
  return fp;
}

void one_exchange(const char *url, const std::string &body)
{
  char id[WARC_UUID_SIZE], date[WARC_TIMESTAMP_SIZE];
  warc_uuid_str(id, sizeof id);
  warc_timestamp(date, sizeof date);
  warc_write_request_record(url, date, id, nullptr, block_with("GET / HTTP/1.1\r\n\r\n"), -1);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  warc_write_response_record(url, date, id, nullptr, block_with(head + body),
                             static_cast<wgint>(head.size()), "text/plain", 200, nullptr);
}

std::string record_type(const std::string &record)
{
  std::size_t p = record.find("WARC-Type: ");
  return p == std::string::npos ? "" : record.substr(p + 11, record.find("\r\n", p) - p - 11);
}

TEST(WarcWriter, AnExistingArchiveIsNeverOverwritten)
{
  in_child::temp_dir dir;
  std::FILE *f = std::fopen((dir / "out.warc.gz").c_str(), "w");
  std::fputs("keep", f);
  std::fclose(f);
  EXPECT_EQ(write_archive(dir, [] {}, [] {}), 1);
  EXPECT_EQ(in_child::read_file(dir / "out.warc.gz"), "keep");
  EXPECT_NE(in_child::read_file(dir / "stderr").find("Could not open WARC file."), std::string::npos);
}

TEST(WarcWriter, RotationKeepsEveryMetadataRecordInTheMetaFile)
{
  in_child::temp_dir dir;
  EXPECT_EQ(write_archive(dir, [] { opt.warcmaxsize = 100; },
                          [] {
                            one_exchange("http://h/a", "aaaa");
                            one_exchange("http://h/b", "bbbb");
                          }),
            0);
  // Each file starts with its warcinfo; the limit is below the size of one
  // record, so every later record starts a file of its own.
  std::vector<std::string> first = members(in_child::read_file(dir / "out-00000.warc.gz"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(record_type(first[0]), "warcinfo");
  std::vector<std::string> types;
  for (int n = 1; n <= 4; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "out-%05d.warc.gz", n);
    std::vector<std::string> m = members(in_child::read_file(dir / name));
    ASSERT_EQ(m.size(), 2u) << name;
    EXPECT_EQ(record_type(m[0]), "warcinfo");
    types.push_back(record_type(m[1]));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"request", "response", "request", "response"}));
  struct stat st;
  EXPECT_NE(stat((dir / "out-00005.warc.gz").c_str(), &st), 0);
  std::vector<std::string> meta = members(in_child::read_file(dir / "out-meta.warc.gz"));
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(record_type(meta[0]), "warcinfo");
  EXPECT_NE(meta[1].find("MANIFEST.txt"), std::string::npos);
  EXPECT_NE(meta[2].find("kivo_arguments.txt"), std::string::npos);
}

TEST(WarcDedup, EveryUrlOfOnePayloadMatchesAndBadLinesAreSkipped)
{
  in_child::temp_dir dir;
  std::string k = digest_of("same").substr(5);
  std::FILE *f = std::fopen((dir / "old.cdx").c_str(), "w");
  std::fprintf(f, " CDX a b a m s k r M V g u\n");
  std::fprintf(f, "http://h/1 20260101000000 http://h/1 text/plain 200 %s - - 0 old.warc.gz <urn:uuid:1>\n",
               k.c_str());
  std::fprintf(f, "http://h/2 20260101000000 http://h/2 text/plain 200 %s - - 9 old.warc.gz <urn:uuid:2>\n",
               k.c_str());
  std::fprintf(f, "http://h/3 20260101000000 http://h/3 text/plain 200 NOTBASE32 - - 9 old.warc.gz <urn:uuid:3>\n");
  std::fclose(f);
  int status = in_child::run(dir.path, dir / "stderr", [&] {
    defaults();
    opt.warccdxdedup = xstrdup("old.cdx");
    if (!warc_load_cdx_dedup_file())
      return 2;
    unsigned char d[WARC_SHA1_SIZE];
    sha1_buffer("same", 4, d);
    const char *one = warc_find_duplicate(d, "http://h/1");
    const char *two = warc_find_duplicate(d, "http://h/2");
    const char *other = warc_find_duplicate(d, "http://h/3");
    return one && std::strcmp(one, "<urn:uuid:1>") == 0 && two && std::strcmp(two, "<urn:uuid:2>") == 0 && !other
               ? 0
               : 3;
  });
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

std::string fd_path(FILE *fp)
{
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(fp));
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

TEST(WarcTempfile, TmpdirWinsOverTheSettingAndNoNameIsLeftBehind)
{
  in_child::temp_dir a, b;
  int status = in_child::run("", "", [&] {
    defaults();
    opt.warctempdir = xstrdup(b.path.c_str());
    setenv("TMPDIR", a.path.c_str(), 1);
    FILE *in_a = warc_tempfile();
    unsetenv("TMPDIR");
    FILE *in_b = warc_tempfile();
    if (!in_a || !in_b)
      return 2;
    bool placed = fd_path(in_a).rfind(a.path + "/", 0) == 0 && fd_path(in_b).rfind(b.path + "/", 0) == 0;
    // Nobody can open a block by name, not even while it is being written.
    bool nameless = std::filesystem::is_empty(a.path) && std::filesystem::is_empty(b.path);
    std::fclose(in_a);
    std::fclose(in_b);
    return placed && nameless ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

} // namespace
