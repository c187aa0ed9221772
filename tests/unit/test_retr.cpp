/*
 * Runs the body, line and head readers against a scripted_peer, which supplies fixed bytes on a
 * descriptor, and compares what reaches temporary files with what was sent. Many cases then read
 * on from the same descriptor, since stopping at the right byte matters as much as the content:
 * the next response begins there. Tests that use a peer call quiet_defaults() first, because
 * time-outs, rate limit and progress display come from the global opt. A recording transport can
 * be registered on the descriptor to see or limit the size of single reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "connect.h"
#include "init.h"
#include "http-private.h"
#include "progress.h"
#include "retr-decode.h"
#include "retr.h"
#include "scripted_peer.h"

namespace {

// rewind both flushes what was written and moves to the start, which a stream needs between
// writing and reading. Appending by count keeps NUL bytes.
std::string contents(FILE *f)
{
  std::string r;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    r.append(buf, n);
  return r;
}

struct body_result {
  int ret;
  int err;
  std::string written;
  wgint qtyread = 0, qtywritten = 0;
};

// With RB_READ_EXACTLY, toread is the body's length; with 0 and no flags the body runs until the
// peer closes. The two null pointers leave out the elapsed time and the second output stream.
body_result read_body(int fd, wgint toread, wgint startpos, int flags)
{
  FILE *out = tmpfile();
  body_result r;
  r.ret = fd_read_body(fd, out, toread, startpos, &r.qtyread, &r.qtywritten, nullptr, flags, nullptr);
  // Saved at once, because the file calls below may change errno.
  r.err = errno;
  r.written = contents(out);
  fclose(out);
  return r;
}

// defaults() has to run first or it could overwrite the two values set here. A test that needs
// others sets them after this call. The five seconds make a read from a silent peer fail instead
// of hanging.
void quiet_defaults()
{
  defaults();
  opt.verbose = 0;
  opt.readtimeout = 5;
}

// The steady clock is used because a change of the system time must not disturb the time bounds.
double seconds_since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(Retr, RateTextPicksUnitAndDecimals)
{
  // Units go from 0 for bytes to 3 for gigabytes in steps of 1024, and decimals shrink as the
  // number grows: 5120 bytes in 2 seconds are 2560 a second, shown as 2.50 KB/s, while 1023 is
  // still below the step. Zero bytes in zero seconds must not divide by zero.
  struct {
    wgint bytes;
    double secs;
    const char *text;
    int units;
  } cases[] = {
      {1048576, 1, "1.00 MB/s", 2}, {0, 0, "0.00 B/s", 0},      {200, 1, "200 B/s", 0},
      {1023, 1, "1023 B/s", 0},     {10240, 1, "10.0 KB/s", 1}, {5120, 2, "2.50 KB/s", 1},
      {wgint(5) << 30, 1, "5.00 GB/s", 3}, {wgint(300) << 30, 1, "300 GB/s", 3},
  };
  for (auto &c : cases) {
    EXPECT_STREQ(retr_rate(c.bytes, c.secs), c.text) << c.bytes << " in " << c.secs;
    // Starts at a value no unit has, so a call that leaves it unset is noticed.
    int units = -1;
    calc_rate(c.bytes, c.secs, &units);
    EXPECT_EQ(units, c.units) << c.text;
  }
}

TEST(Retr, ChunkSizeLines)
{
  // Sizes are hexadecimal, so 1a is 26; blanks before the digits and whatever follows a semicolon
  // are ignored. The largest size taken is 2^62, written as 4 and fifteen zeros, and one more is
  // refused. Twenty f digits would not even fit in 64 bits. A sign or a line without digits is an
  // error, not zero, since zero would end the body.
  struct {
    const char *line;
    bool ok;
    wgint size;
  } cases[] = {
      {"5\r\n", true, 5},
      {"  1a;name=value\r\n", true, 26},
      {"FFff\n", true, 0xffff},
      {"0\r\n", true, 0},
      {"10 ; ext\r\n", true, 16},
      {"4000000000000000\r\n", true, wgint(1) << 62},
      {"4000000000000001\r\n", false, 0},
      {"ffffffffffffffffffff\r\n", false, 0},
      {"\r\n", false, 0},
      {"", false, 0},
      {"-5\r\n", false, 0},
      {"+5\r\n", false, 0},
      {"zz\r\n", false, 0},
      {";ext\r\n", false, 0},
  };
  for (auto &c : cases) {
    wgint size = -1;
    EXPECT_EQ(parse_chunk_size(c.line, &size), c.ok) << c.line;
    // The size is compared only after success; nothing is promised about it after a refusal.
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.line;
    }
  }
}

TEST(Retr, KnownLengthStopsAtTheLengthAndReadToCloseTakesAll)
{
  quiet_defaults();
  {
    scripted_peer peer("hello world");
    body_result r = read_body(peer.fd(), 5, 0, RB_READ_EXACTLY);
    EXPECT_GE(r.ret, 0);
    EXPECT_EQ(r.written, "hello");
    EXPECT_EQ(r.qtyread, 5);
    char rest[16] = {};
    // Of the 11 bytes sent, 5 were the body, so the 6 of " world" must still be there.
    EXPECT_EQ(fd_read(peer.fd(), rest, sizeof rest, 1), 6) << "the bytes after the body stay unread";
  }
  {
    scripted_peer peer(std::string(20000, 'x'));
    // Neither a length nor a framing flag is given, so only the peer's close ends this body, and
    // that counts as success.
    body_result r = read_body(peer.fd(), 0, 0, 0);
    EXPECT_GE(r.ret, 0);
    EXPECT_EQ(r.written, std::string(20000, 'x'));
    EXPECT_EQ(r.qtyread, 20000);
    EXPECT_EQ(r.qtywritten, 20000);
  }
}

TEST(Retr, ChunkedBodies)
{
  using namespace std::string_literals;
  quiet_defaults();
  // Where ok is false, body is what had been written before the error: a size of 3 followed by
  // abcdef yields abc, then fails on the d. The big chunk's 4e20 is 20000 in hexadecimal. Texts
  // with a NUL inside need the s suffix, as a plain literal would end at it when made into a
  // string.
  struct {
    const char *name;
    std::string wire;
    bool ok;
    std::string body;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, "hello"},
      {"several chunks with extensions", "3;a=b\r\nabc\r\n4 ; x\r\ndefg\r\n1\r\nh\r\n0;last\r\n\r\n", true,
       "abcdefgh"},
      {"a trailer", "3\r\nabc\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n", true, "abc"},
      {"a big chunk", "4e20\r\n" + std::string(20000, 'z') + "\r\n0\r\n\r\n", true, std::string(20000, 'z')},
      {"closed inside a size line", "3\r\nabc\r\n1", false, "abc"},
      {"closed before any size line", "", false, ""},
      {"a size without digits", "zz\r\nabc\r\n0\r\n\r\n", false, ""},
      {"a negative size", "-3\r\nabc\r\n0\r\n\r\n", false, ""},
      {"a size beyond 2^62", "7fffffffffffffff\r\nabc", false, ""},
      {"closed inside chunk data", "a\r\nabc", false, "abc"},
      {"closed before the zero-size chunk", "3\r\nabc\r\n", false, "abc"},
      {"closed inside the trailer", "3\r\nabc\r\n0\r\nX-Check: 1\r\n", false, "abc"},
      {"data where the chunk's line end should be", "3\r\nabcdef\r\n0\r\n\r\n", false, "abc"},
      {"a NUL where the chunk's line end should be", "3\r\nabc\0junk\r\n0\r\n\r\n"s, false,
       "abc"},
      {"a NUL at the start of a trailer line", "3\r\nabc\r\n0\r\n\0X: 1\r\n\r\n"s, false, "abc"},
      {"closed before the last line feed", "3\r\nabc\r\n0\r\n\r", false, "abc"},
  };
  for (auto &c : cases) {
    scripted_peer peer(c.wire);
    // No length is passed, so the end can only come from the zero-size chunk and the blank line
    // after its trailer.
    body_result r = read_body(peer.fd(), 0, 0, RB_CHUNKED_TRANSFER_ENCODING);
    if (c.ok)
      EXPECT_GE(r.ret, 0) << c.name;
    else
      EXPECT_EQ(r.ret, BODY_READ_FAILED) << c.name;
    EXPECT_EQ(r.written, c.body) << c.name;
  }
}

TEST(Retr, ChunkingWinsOverADeclaredLengthAndLeavesTheNextResponse)
{
  quiet_defaults();
  scripted_peer peer("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\nNEXT");
  // The length 2 contradicts the chunks, which carry 3 + 4 = 7 bytes. Obeying it would stop inside
  // the first chunk and leave the rest of the body to be taken for the next response.
  body_result r = read_body(peer.fd(), 2, 0, RB_CHUNKED_TRANSFER_ENCODING | RB_READ_EXACTLY);
  EXPECT_GE(r.ret, 0);
  EXPECT_EQ(r.written, "abcdefg");
  // Zeroed, so that the four bytes read are followed by a NUL and can be compared as a string.
  char rest[8] = {};
  EXPECT_EQ(fd_read(peer.fd(), rest, sizeof rest, 1), 4);
  EXPECT_STREQ(rest, "NEXT");
}

// A body skipped to keep the connection is read with the same framing: it
// is kept only when read to its true end, so the next response starts at
// the first byte after it.
TEST(Retr, SkippedChunkedBodyKeepsTheConnectionOnlyAtItsEnd)
{
  quiet_defaults();
  struct {
    const char *name;
    std::string wire;
    bool kept;
  } cases[] = {
      {"chunks and a trailer", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\nNEXT", true},
      {"lines ending in LF alone", "3\nabc\n0\n\nNEXT", true},
      {"a size with a sign", "+5\r\nhello\r\n0\r\n\r\nNEXT", false},
      {"data where the chunk's line end should be", "3\r\nabcdef\r\n0\r\n\r\nNEXT", false},
      {"closed before the size line", "3\r\nabc\r\n", false},
      {"closed inside the trailer", "0\r\nX-A: 1\r\n", false},
  };
  for (auto &c : cases) {
    scripted_peer peer(c.wire);
    // -1 stands for no known length and true asks for chunked framing. The result tells whether
    // the connection may be used again.
    EXPECT_EQ(skip_short_body(peer.fd(), -1, true), c.kept) << c.name;
    if (c.kept) {
      char rest[8] = {};
      EXPECT_EQ(fd_read(peer.fd(), rest, sizeof rest, 1), 4) << c.name;
      EXPECT_STREQ(rest, "NEXT") << c.name;
    }
  }
}

namespace {

// Plain reads that remember the largest size asked for and, when read_cap is
// set, bring at most that much, like a connection that delivers in pieces.
int largest_read;
// 0 means no cap. This is global, so a test that sets it has to put it back.
int read_cap;
// The size asked for is noted before the cap is applied, so largest_read tells what the caller
// wanted and not what it received.
int recording_read(int fd, char *buf, int bufsize, void *)
{
  largest_read = std::max(largest_read, bufsize);
  return static_cast<int>(read(fd, buf, read_cap ? std::min(bufsize, read_cap) : bufsize));
}
const transport_ops recording_ops = {recording_read, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

TEST(Retr, SkipsTheBytesTheFileAlreadyHas)
{
  quiet_defaults();
  std::string body;
  // The repeating alphabet shows a shift by even one byte: 20000 is 6 more than a multiple of 26,
  // so the kept part has to begin with g.
  for (int i = 0; i < 30000; ++i)
    body += static_cast<char>('a' + i % 26);
  // The skipped part ends inside one read, or after whole reads are dropped.
  for (int cap : {0, 8192}) {
    scripted_peer peer(body);
    // With full reads of 8192 bytes, two are dropped whole (16384) and the third is split after
    // 3616, where byte 20000 begins.
    read_cap = cap;
    fd_register_transport(peer.fd(), &recording_ops, nullptr);
    wgint qtywritten = 20000; // the received length starts at the restart offset
    FILE *out = tmpfile();
    wgint qtyread = 0;
    // The peer sends the whole body although the first 20000 bytes are already there, so the
    // length is 30000 and not the 10000 still wanted. Skipped bytes count in qtyread but not in
    // qtywritten, which goes from 20000 to 30000 through the written ones alone.
    int ret = fd_read_body(peer.fd(), out, 30000, 20000, &qtyread, &qtywritten, nullptr,
                           RB_READ_EXACTLY | RB_SKIP_STARTPOS, nullptr);
    EXPECT_GE(ret, 0) << cap;
    EXPECT_EQ(contents(out), body.substr(20000)) << cap;
    EXPECT_EQ(qtyread, 30000) << cap;
    EXPECT_EQ(qtywritten, 30000) << cap;
    fclose(out);
  }
  // Left set, the cap would shorten the reads of any later test that uses this transport.
  read_cap = 0;
}

TEST(Retr, SecondStreamGetsTheSameBytesAndWriteErrorsAreTold)
{
  quiet_defaults();
  {
    scripted_peer peer("archive me");
    FILE *out = tmpfile(), *warc = tmpfile();
    EXPECT_GE(fd_read_body(peer.fd(), out, 0, 0, nullptr, nullptr, nullptr, 0, warc), 0);
    EXPECT_EQ(contents(out), "archive me");
    EXPECT_EQ(contents(warc), "archive me");
    fclose(out);
    fclose(warc);
  }
  {
    scripted_peer peer("no room");
    // Writes to this device fail as on a full disk. Seven bytes fit in the stream's buffer, so the
    // failure can be seen here only if the stream is flushed before fd_read_body returns.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(fd_read_body(peer.fd(), full, 0, 0, nullptr, nullptr, nullptr, 0, nullptr), BODY_WRITE_FAILED);
    fclose(full);
  }
  {
    scripted_peer peer("no room");
    FILE *out = tmpfile(), *full = fopen("/dev/full", "w");
    // The main file is fine and the copy is not. That has a result of its own, so a caller can
    // tell which of the two failed.
    EXPECT_EQ(fd_read_body(peer.fd(), out, 0, 0, nullptr, nullptr, nullptr, 0, full), BODY_COPY_WRITE_FAILED);
    fclose(out);
    fclose(full);
  }
}

TEST(Retr, ReadTimeoutEndsTheBody)
{
  quiet_defaults();
  opt.readtimeout = 1;
  // The second argument keeps the connection open after the bytes are sent; otherwise the read
  // would meet the end of data and not the time-out.
  scripted_peer peer("some", true);
  auto t0 = std::chrono::steady_clock::now();
  double elapsed = -1;
  FILE *out = tmpfile();
  int ret = fd_read_body(peer.fd(), out, 100, 0, nullptr, nullptr, &elapsed, RB_READ_EXACTLY, nullptr);
  EXPECT_EQ(ret, BODY_READ_FAILED);
  // errno has to name the time-out, because the return value is the same for other read errors.
  EXPECT_EQ(errno, ETIMEDOUT);
  double took = seconds_since(t0);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_GE(elapsed, 0.9);
  // Bytes that came before the time-out are still in the file, so a retry could go on from them.
  EXPECT_EQ(contents(out), "some");
  fclose(out);
}

TEST(Retr, ReadTimeoutWithTheBarCountsFromTheLastData)
{
  // The bar's short waits must not reset the time-out.
  quiet_defaults();
  opt.verbose = 1;
  opt.readtimeout = 2;
  // stderr is captured and so is no terminal, which is why the bar has to be forced. The choice is
  // global and is set back to dot at the end.
  set_progress_implementation("bar:force");
  scripted_peer peer("some", true);
  auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  body_result r = read_body(peer.fd(), 100, 0, RB_READ_EXACTLY);
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ret, BODY_READ_FAILED);
  EXPECT_EQ(r.err, ETIMEDOUT);
  double took = seconds_since(t0);
  // The wait has to last about the two seconds of the option. If each short wait for a redraw
  // began the count again, the read would go on past the upper bound.
  EXPECT_GE(took, 1.8);
  EXPECT_LT(took, 4.0);
  // A redraw goes back to the start of the line with a carriage return, so two of them show that
  // the bar moved while nothing arrived.
  EXPECT_GE(std::count(shown.begin(), shown.end(), '\r'), 2) << "the bar is redrawn while waiting";
  set_progress_implementation("dot");
}

TEST(Retr, LimitRateShrinksReadsAndSlowsTheBody)
{
  // No read may bring more than a second's worth, nor more than 8192 bytes
  // while a limit is set; the bounds on the time are generous.
  struct {
    wgint limit;
    int size;
    int largest_read;
    double min_seconds;
  } cases[] = {
      {4000, 8000, 4000, 1.2},    // about two seconds
      {50000, 30000, 8192, 0.35}, // about 0.6 seconds
  };
  for (auto &c : cases) {
    // Called in each round and before the limit is set, since it resets the options.
    quiet_defaults();
    opt.limitrate = c.limit;
    scripted_peer peer(std::string(c.size, 'r'));
    // The record is a running maximum, so it has to start from zero for each case.
    largest_read = 0;
    fd_register_transport(peer.fd(), &recording_ops, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    body_result r = read_body(peer.fd(), c.size, 0, RB_READ_EXACTLY);
    double took = seconds_since(t0);
    EXPECT_GE(r.ret, 0) << c.limit;
    EXPECT_EQ(r.qtyread, c.size) << c.limit;
    // Equality also rules out reads made smaller than needed: 4000 is one second's worth in the
    // first case, and in the second 50000 gives way to the 8192 ceiling.
    EXPECT_EQ(largest_read, c.largest_read) << c.limit;
    EXPECT_GE(took, c.min_seconds) << c.limit;
    EXPECT_LT(took, 6.0) << c.limit;
  }
}

TEST(Retr, LinesAndHunks)
{
  quiet_defaults();
  {
    scripted_peer peer("first\r\nsecond\nabc");
    // The line comes back with its ending, in memory the caller has to free.
    char *line = fd_read_line(peer.fd());
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "first\r\n");
    free(line);
    line = fd_read_line(peer.fd());
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "second\n");
    free(line);
    line = fd_read_line(peer.fd());
    ASSERT_NE(line, nullptr) << "the bytes before the end come back without a newline";
    EXPECT_STREQ(line, "abc");
    free(line);
    // Null has two meanings, told apart by errno: 0 for the end of the data, ENOMEM for a line
    // that is too long. It is set to something else beforehand to show that the call itself clears
    // it.
    errno = EINVAL;
    EXPECT_EQ(fd_read_line(peer.fd()), nullptr);
    EXPECT_EQ(errno, 0);
  }
  {
    // A hostile peer that never ends its line cannot grow the buffer.
    scripted_peer peer(std::string(10000, 'L') + "\n");
    errno = 0;
    EXPECT_EQ(fd_read_line(peer.fd()), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
  {
    // The limit from both sides: 4094 letters and a newline make 4095 bytes and pass, while 4095
    // letters and a newline make 4096 and fail.
    scripted_peer peer(std::string(4094, 'L') + "\n" + std::string(4095, 'M') + "\n");
    char *line = fd_read_line(peer.fd());
    ASSERT_NE(line, nullptr) << "4095 bytes with the newline fit";
    EXPECT_EQ(std::strlen(line), 4095u);
    free(line);
    errno = 0;
    EXPECT_EQ(fd_read_line(peer.fd()), nullptr) << "one more byte does not";
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(Retr, DecodedBodyGoesToTheFileAndTheBytesAsSentToTheCopy)
{
  quiet_defaults();
  std::string doc;
  for (int i = 0; i < 5000; ++i)
    doc += "decoded line " + std::to_string(i) + "\n";
  // compressBound is meant for the zlib wrapper. The gzip header and trailer are longer, and the
  // 64 extra bytes leave room for them.
  std::string gz(compressBound(doc.size()) + 64, '\0');
  {
    z_stream zs{};
    // 31 is the largest window, 15, plus 16, which asks zlib for a gzip wrapper.
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    zs.next_in = reinterpret_cast<Bytef *>(doc.data());
    zs.avail_in = static_cast<uInt>(doc.size());
    zs.next_out = reinterpret_cast<Bytef *>(gz.data());
    zs.avail_out = static_cast<uInt>(gz.size());
    // One call is enough only if all the output fits, and Z_STREAM_END confirms that it did.
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    gz.resize(zs.total_out);
    deflateEnd(&zs);
  }
  // Chunked, so that the framing and the decoding stack.
  std::string framed;
  for (std::size_t at = 0; at < gz.size(); at += 1000) {
    std::string part = gz.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    framed += size + part + "\r\n";
  }
  framed += "0\r\n\r\n";
  {
    scripted_peer peer(framed);
    FILE *out = tmpfile(), *warc = tmpfile();
    body_decoder decoder(CODING_GZIP);
    wgint qtyread = 0, qtywritten = 0;
    // Three different sizes come out of one body: qtyread counts the compressed bytes without the
    // chunk framing, qtywritten the decoded ones, and the copy receives everything as sent, size
    // lines included.
    EXPECT_EQ(fd_read_body(peer.fd(), out, 0, 0, &qtyread, &qtywritten, nullptr, RB_CHUNKED_TRANSFER_ENCODING, warc,
                           &decoder),
              BODY_READ_OK);
    // A plain true or false keeps the whole document out of the message when the texts differ.
    EXPECT_TRUE(contents(out) == doc);
    EXPECT_EQ(qtywritten, static_cast<wgint>(doc.size()));
    EXPECT_EQ(qtyread, static_cast<wgint>(gz.size()));
    EXPECT_EQ(contents(warc), framed);
    fclose(out);
    fclose(warc);
  }
  // A stream cut short, even where the declared length ends, is a read
  // error; so is data that is no gzip at all.
  for (const std::string &body : {gz.substr(0, gz.size() - 20), std::string("plain text, not gzip")}) {
    scripted_peer peer(body);
    FILE *out = tmpfile();
    body_decoder decoder(CODING_GZIP);
    // The declared length is that of the shortened data, so the framing is satisfied and only the
    // decoder can object. Twenty bytes take away the 8-byte gzip trailer and the end of the
    // compressed data before it.
    EXPECT_EQ(fd_read_body(peer.fd(), out, static_cast<wgint>(body.size()), 0, nullptr, nullptr, nullptr,
                           RB_READ_EXACTLY, nullptr, &decoder),
              BODY_READ_FAILED);
    EXPECT_NE(decoder.error_text(), nullptr);
    fclose(out);
  }
}

// A head read with the bytes after it: those bytes are the next reads'
// (and make the connection not idle), whatever the head's size, and a
// descriptor number used again starts with none of them.
TEST(Retr, HeadReadAheadLeavesTheRestToTheNextReads)
{
  quiet_defaults();
  // Copies the head and frees it. "<null>" marks a null result, which differs from the empty
  // string that an answer without a status line gives. The last argument turns on reading ahead.
  auto head_of = [](int fd, long sizehint = 512, long maxsize = 65536) {
    char *head = fd_read_hunk(fd, response_head_terminator, sizehint, maxsize, true);
    std::string text = head ? head : "<null>";
    free(head);
    return text;
  };
  // More than 3000 bytes against a size hint of 512, so the buffer has to grow while the head is
  // read.
  const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'x') + "\r\n\r\n";
  struct {
    std::string sent, head, rest;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "BODY"},
      {big_head + "after", big_head, "after"},
      {"HTTP/1.0 204 No\n\n", "HTTP/1.0 204 No\n\n", ""},
      // No status line: no head, and the bytes are the body.
      {"<html>old</html>", "", "<html>old</html>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    scripted_peer peer(c.sent, true);
    EXPECT_EQ(head_of(peer.fd()), c.head);
    // Bytes already read ahead are no longer in the socket, yet they have to count as waiting
    // data, or a connection with an unread body would be taken for idle.
    EXPECT_EQ(test_socket_open(peer.fd()), c.rest.empty());
    if (c.rest.empty())
      continue;
    char buf[64] = {};
    // Peeking must not use the bytes up: the body read below has to find the same ones, and only
    // after it is the connection idle again.
    ASSERT_EQ(fd_peek(peer.fd(), buf, sizeof buf, -1), static_cast<int>(c.rest.size()));
    EXPECT_EQ(std::string(buf, c.rest.size()), c.rest);
    body_result r = read_body(peer.fd(), static_cast<wgint>(c.rest.size()), 0, RB_READ_EXACTLY);
    EXPECT_EQ(r.written, c.rest);
    EXPECT_TRUE(test_socket_open(peer.fd()));
  }
  {
    // Bytes left unread when a connection closes are not the next one's.
    int reused;
    {
      scripted_peer peer("HTTP/1.1 200 OK\r\n\r\nleft", true);
      // The number is kept because the peer closes at the end of this block, with the four bytes
      // of "left" still unread.
      reused = peer.fd();
      EXPECT_EQ(head_of(peer.fd()), "HTTP/1.1 200 OK\r\n\r\n");
    }
    scripted_peer next("HTTP/1.1 304 Not Modified\r\n\r\n", true);
    // The system hands out the lowest free descriptor, so the number comes back. Without this the
    // case would not test what it is for.
    EXPECT_EQ(next.fd(), reused);
    EXPECT_EQ(head_of(next.fd()), "HTTP/1.1 304 Not Modified\r\n\r\n");
    EXPECT_TRUE(test_socket_open(next.fd()));
  }
  {
    // The size limit holds as it does without reading ahead, and the end
    // of data before a blank line gives what came.
    scripted_peer endless("HTTP/1.1 200 OK\r\nX: " + std::string(200, 'x'));
    errno = 0;
    // The 220 bytes sent exceed the maximum of 128 and hold no blank line, so the head is refused
    // with ENOMEM, not returned in part.
    EXPECT_EQ(head_of(endless.fd(), 16, 128), "<null>");
    EXPECT_EQ(errno, ENOMEM);
    scripted_peer cut("HTTP/1.1 200 OK\r\nX: y");
    EXPECT_EQ(head_of(cut.fd()), "HTTP/1.1 200 OK\r\nX: y");
  }
}
