// The send path's framing steps: a chunked body (gathered sends sharing a
// chunk, no empty chunk before the last, a large send and a sendfile as
// chunks of their own, the byte count of the wire) and Gopher text with its
// dot rule. A reader thread takes what the server's end sends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/server_state.h"
#include "net/connection.h"
#include "platform/files.h"
#include "support/scratch_dir.h"

namespace kv {
namespace {

// A transaction on one end of a socket pair, and everything that arrives at
// the other end until the transaction's connection closes.
class Wire {
 public:
  explicit Wire(Framing framing, bool http = true) : http_before_(g_server.http) {
    g_server.http = http;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    t.socket = Socket(sv[0]);
    client_ = sv[1];
    EXPECT_EQ(net_open(&t), NetResult::kOk);
    t.request.framing = framing;
    t.request.text_mode = 1;
    reader_ = std::thread([this] {
      char buf[65536];
      for (long n; (n = ::recv(client_, buf, sizeof buf, 0)) > 0;) got_.append(buf, size_t(n));
    });
  }
  ~Wire() {
    if (reader_.joinable()) close();
    if (client_ >= 0) ::close(client_);
    g_server.http = http_before_;
  }
  // Closes the server's end and returns all the client received.
  const std::string& close() {
    net_close(&t);
    reader_.join();
    return got_;
  }
  TRANSDATA t;

 private:
  bool http_before_;
  int client_ = -1;
  std::thread reader_;
  std::string got_;
};

// The chunk sizes of a chunked body and its data; fails the test at the
// first fault of the framing (a size that is not hex, a missing CR LF, an
// empty chunk before the last, bytes after the end).
struct Chunks {
  std::vector<size_t> sizes;
  std::string data;
};
Chunks decode_chunked(const std::string& body) {
  Chunks c;
  size_t at = 0;
  for (;;) {
    size_t eol = body.find("\r\n", at);
    EXPECT_NE(eol, std::string::npos) << "chunk size without its line end at " << at;
    if (eol == std::string::npos) return c;
    std::string hex = body.substr(at, eol - at);
    EXPECT_FALSE(hex.empty());
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    size_t size = std::stoul(hex, nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      EXPECT_EQ(body.substr(at), "\r\n") << "the end of the body";
      return c;
    }
    EXPECT_LE(at + size + 2, body.size());
    c.sizes.push_back(size);
    c.data += body.substr(at, size);
    EXPECT_EQ(body.substr(at + size, 2), "\r\n") << "chunk of " << size << " not followed by CR LF";
    at += size + 2;
  }
}

const char kHeader[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(SendFraming, SendsOfACommandShareOneChunkAndNoEmptyChunkGoesOut) {
  Wire w(Framing::kChunked);
  ASSERT_EQ(net_send_header(&w.t, kHeader, sizeof kHeader - 1), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);  // a header alone: no chunk yet
  ASSERT_EQ(net_send(&w.t, "abc", 3), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, "", 0), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, "defghijklmnopq", 14), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, "r", 1), NetResult::kOk);
  ASSERT_EQ(net_end_body(&w.t), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);
  const uint64_t counted = w.t.watch.bytes_sent;
  const std::string& got = w.close();
  EXPECT_EQ(got, std::string(kHeader) + "11\r\nabcdefghijklmnopq\r\n1\r\nr\r\n0\r\n\r\n");
  EXPECT_EQ(counted, got.size());
}

TEST(SendFraming, AnEmptyChunkedBodyIsTheLastChunkOnly) {
  Wire w(Framing::kChunked);
  ASSERT_EQ(net_send_header(&w.t, kHeader, sizeof kHeader - 1), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, "", 0), NetResult::kOk);
  ASSERT_EQ(net_end_body(&w.t), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);
  EXPECT_EQ(w.close(), std::string(kHeader) + "0\r\n\r\n");
}

TEST(SendFraming, LargeSendsAndSentFilesAreChunksOfTheirOwn) {
  ScratchDir dir;
  const std::string path = (dir.path() / "f").string();
  std::string content;
  for (int i = 0; content.size() < 100000; i++) content += "line " + std::to_string(i) + "\n";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  const std::string big(20000, 'x'), fits(8000, 'y');
  Wire w(Framing::kChunked);
  ASSERT_EQ(net_send_header(&w.t, kHeader, sizeof kHeader - 1), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, "small", 5), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, big.data(), big.size()), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, fits.data(), fits.size()), NetResult::kOk);
  File f;
  ASSERT_EQ(file_open_read(path.c_str(), &f), 0);
  int64_t sent = 0;
  ASSERT_EQ(net_send_file(&w.t, f.fd(), 0, int64_t(content.size()), &sent), NetResult::kOk);
  EXPECT_EQ(sent, int64_t(content.size()));
  ASSERT_EQ(net_send(&w.t, "end", 3), NetResult::kOk);
  ASSERT_EQ(net_end_body(&w.t), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);
  const uint64_t counted = w.t.watch.bytes_sent;
  const std::string& got = w.close();
  ASSERT_EQ(got.compare(0, sizeof kHeader - 1, kHeader), 0);
  Chunks c = decode_chunked(got.substr(sizeof kHeader - 1));
  EXPECT_EQ(c.sizes, (std::vector<size_t>{5, big.size(), fits.size(), content.size(), 3}));
  EXPECT_EQ(c.data, "small" + big + fits + content + "end");
  EXPECT_EQ(counted, got.size());
}

// A file the kernel cannot send (here a directory) after its chunk's size
// has left: the bytes the caller then reads and sends complete that chunk.
TEST(SendFraming, AFileTheKernelRefusesIsOwedToItsChunk) {
  const int refused = ::open("/", O_RDONLY);  // a directory
  ASSERT_GE(refused, 0);
  Wire w(Framing::kChunked);
  ASSERT_EQ(net_send_header(&w.t, kHeader, sizeof kHeader - 1), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, "ab", 2), NetResult::kOk);
  int64_t sent = -1;
  ASSERT_EQ(net_send_file(&w.t, refused, 0, 10, &sent), NetResult::kNotSendable);
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(net_send(&w.t, "012345", 6), NetResult::kOk);
  ASSERT_EQ(net_send(&w.t, "6789xy", 6), NetResult::kOk);  // the rest of the chunk, then a chunk of its own
  ASSERT_EQ(net_end_body(&w.t), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);
  ::close(refused);
  const std::string& got = w.close();
  Chunks c = decode_chunked(got.substr(sizeof kHeader - 1));
  EXPECT_EQ(c.sizes, (std::vector<size_t>{2, 10, 2}));
  EXPECT_EQ(c.data, "ab0123456789xy");
}

// A chunk that comes short (its file shrank) gets no last chunk, and the
// connection closes after the answer.
TEST(SendFraming, AShortChunkEndsWithTheConnection) {
  Wire w(Framing::kChunked);
  w.t.request.fate = Fate::kKeep;
  ASSERT_EQ(net_send_header(&w.t, kHeader, sizeof kHeader - 1), NetResult::kOk);
  const int refused = ::open("/", O_RDONLY);  // a directory
  ASSERT_GE(refused, 0);
  int64_t sent = -1;
  ASSERT_EQ(net_send_file(&w.t, refused, 0, 10, &sent), NetResult::kNotSendable);
  ASSERT_EQ(net_send(&w.t, "0123", 4), NetResult::kOk);
  ASSERT_EQ(net_end_body(&w.t), NetResult::kOk);
  ASSERT_EQ(net_flush(&w.t), NetResult::kOk);
  EXPECT_EQ(int(w.t.request.fate), int(Fate::kClose));
  ::close(refused);
  EXPECT_EQ(w.close(), std::string(kHeader) + "a\r\n0123");
}

TEST(SendFraming, OtherFramingsSendTheBytesAsTheyAre) {
  for (Framing framing : {Framing::kLength, Framing::kUntilClose, Framing::kOwn}) {
    Wire w(framing);
    ASSERT_EQ(net_send_header(&w.t, "H\r\n\r\n", 5), NetResult::kOk);
    ASSERT_EQ(net_send(&w.t, ".a\r\n.", 5), NetResult::kOk);
    ASSERT_EQ(net_end_body(&w.t), NetResult::kOk);
    EXPECT_EQ(w.close(), "H\r\n\r\n.a\r\n.") << int(framing);
  }
}

TEST(SendFraming, GopherTextDoublesALeadingDotAndEndsWithALineOfOne) {
  struct Case {
    std::vector<std::string> sends;
    std::string wire;
  };
  const Case cases[] = {
      {{"a\r\n.b\r\n..\r\n.\r\nc\r\n"}, "a\r\n..b\r\n...\r\n..\r\nc\r\n.\r\n"},
      // A line's beginning is known across sends.
      {{"a\r\n", ".b\r\n.", "\r\n"}, "a\r\n..b\r\n..\r\n.\r\n"},
      {{"x.y\n.z\n"}, "x.y\n..z\n.\r\n"},
      // A last line without its line end gets one before the terminator.
      {{"last"}, "last\r\n.\r\n"},
      {{}, ".\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    Wire w(Framing::kUndecided, false);
    for (const std::string& s : c.sends) ASSERT_EQ(net_send(&w.t, s.data(), s.size()), NetResult::kOk);
    ASSERT_EQ(net_end_body(&w.t), NetResult::kOk);
    EXPECT_EQ(int(w.t.request.framing), int(Framing::kGopherText));
    const uint64_t counted = w.t.watch.bytes_sent + w.t.netdata->out_len;
    const std::string& got = w.close();
    EXPECT_EQ(got, c.wire);
    EXPECT_EQ(counted, got.size());
  }
}

TEST(SendFraming, GopherTextIsNeverSentByTheKernelAndBinaryIsSentAsItIs) {
  Wire text(Framing::kUndecided, false);
  int64_t sent = -1;
  EXPECT_EQ(net_send_file(&text.t, 0, 0, 10000, &sent), NetResult::kNotSendable);
  EXPECT_EQ(sent, 0);
  Wire binary(Framing::kUndecided, false);
  binary.t.request.text_mode = 0;
  ASSERT_EQ(net_send(&binary.t, ".a\n", 3), NetResult::kOk);
  ASSERT_EQ(net_end_body(&binary.t), NetResult::kOk);
  EXPECT_EQ(int(binary.t.request.framing), int(Framing::kUntilClose));
  EXPECT_EQ(binary.close(), ".a\n");
}

}  // namespace
}  // namespace kv
