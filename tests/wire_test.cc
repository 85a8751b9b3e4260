// The byte layouts of the queue request and the status block, in both directions.
#include "link/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> bytes(const unsigned char *p, int from, int to) { return std::vector<int>(p + from, p + to); }

// A counted string as it must stand in a request: length byte, characters, zero fill.
std::vector<int> counted(const std::string &text, int field) {
  std::vector<int> v(static_cast<size_t>(field + 1), 0);
  v[0] = static_cast<int>(text.size());
  for (size_t i = 0; i < text.size(); ++i) v[i + 1] = static_cast<unsigned char>(text[i]);
  return v;
}

// A decoded datagram's texts, and a status block's numbers in the order of the block.
std::vector<std::string> texts(const wire::JobNames &n) { return {n.host, n.job, n.service}; }
std::vector<int> numbers(const wire::StatusBlock &b) {
  return {b.interval, b.tcp_port, b.phy_port, b.type, b.reason, b.entries, b.queue_no, b.port_pos, b.gen_pos};
}

TEST(WireRequest, EveryByteOfARequest) {
  unsigned char out[wire::kRequestSize];
  std::memset(out, 0xEE, sizeof out);  // nothing may survive from before
  wire::encode_queue_request({"hostA", "job=812", "LPT1", 2393, 3, 9100}, out);

  std::vector<int> want = {0, 0};
  for (const auto &[text, field] : {std::pair<std::string, int>{"hostA", 17}, {"job=812", 17}, {"LPT1", 16}}) {
    std::vector<int> c = counted(text, field);
    want.insert(want.end(), c.begin(), c.end());
  }
  want.push_back(0);                                                    // offset 55
  want.insert(want.end(), {0x09, 0x59, 0x00, 0x03, 0x23, 0x8C});        // 2393, 3, 9100
  ASSERT_EQ(want.size(), 62u);
  EXPECT_EQ(bytes(out, 0, 62), want);
}

TEST(WireRequest, LongTextsAreCutToSixteen) {
  unsigned char out[wire::kRequestSize];
  wire::encode_queue_request({"abcdefghijklmnopqrst", "job-id-of-20-chars-x", "SERVICE-16-CHARS", 0, 0, 0}, out);

  EXPECT_EQ(out[wire::kReqHostLen], 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out + wire::kReqHost), 16), "abcdefghijklmnop");
  EXPECT_EQ(out[wire::kReqHost + 16], 0);  // the terminator inside the field

  EXPECT_EQ(out[wire::kReqJobLen], 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out + wire::kReqJob), 16), "job-id-of-20-cha");
  EXPECT_EQ(out[wire::kReqJob + 16], 0);

  // A 16-character service fills its field to the last byte; offset 55 ends it.
  EXPECT_EQ(out[wire::kReqServiceLen], 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 39), 16), "SERVICE-16-CHARS");
  EXPECT_EQ(out[55], 0);
  EXPECT_EQ(bytes(out, 56, 62), std::vector<int>(6, 0));
}

TEST(WireRequest, EmptyAndMissingTexts) {
  for (const char *service : {"", static_cast<const char *>(nullptr)}) {
    unsigned char out[wire::kRequestSize];
    std::memset(out, 0xEE, sizeof out);
    wire::encode_queue_request({"h", "", service, 65535, 0, 1}, out);
    EXPECT_EQ(bytes(out, 20, 38), std::vector<int>(18, 0)) << "job id";
    EXPECT_EQ(bytes(out, 38, 56), std::vector<int>(18, 0)) << "service: length 0 and 17 zero bytes";
    EXPECT_EQ(bytes(out, 56, 62), (std::vector<int>{0xFF, 0xFF, 0, 0, 0, 1}));
  }
}

TEST(WireStatus, DecodesEveryField) {
  unsigned char in[wire::kStatusSize] = {};
  const unsigned char head[] = {0x00, 0x3C, 5, 'h', 'o', 's', 't', 'X'};
  std::memcpy(in, head, sizeof head);
  std::memcpy(in + 21, "job=812", 7);
  std::memcpy(in + 39, "LPT1", 4);
  const unsigned char tail[] = {0x23, 0x8C, 0x00, 0x02, 0xC0, 0x0C, 0x01, 0x00,
                                0xFF, 0xFF, 0x00, 0x07, 0x80, 0x01};
  std::memcpy(in + 56, tail, sizeof tail);

  wire::StatusBlock b = wire::decode_status_block(in);
  EXPECT_EQ(texts(b.names), (std::vector<std::string>{"hostX", "job=812", "LPT1"}));
  EXPECT_EQ(numbers(b), (std::vector<int>{60, 9100, 2, 0xC0, 12, 256, 65535, 7, 0x8001}));
}

TEST(WireStatus, TextsStopAtTheirNulOrTheFieldEnd) {
  unsigned char in[wire::kStatusSize];
  std::memset(in, 'Z', sizeof in);  // no NUL anywhere: each text is its whole 17-byte field
  std::memcpy(in + 3, "ABCDEFGHIJKLMNOPQ", 17);
  in[21] = 'j';
  in[22] = '\0';  // a NUL early in the field; the bytes after it are not text
  in[23] = 'x';
  wire::StatusBlock b = wire::decode_status_block(in);
  EXPECT_EQ(texts(b.names), (std::vector<std::string>{"ABCDEFGHIJKLMNOPQ", "j", std::string(17, 'Z')}));
}

// The server's side against the program's: a request the program encodes decodes to its fields
// (texts cut to 16), and a block the server encodes decodes to the block it was, byte for byte.
TEST(WireRoundTrip, RequestAndStatusBlock) {
  unsigned char req[wire::kRequestSize];
  wire::encode_queue_request({"a-host-with-a-long-name", "job=812", "SERVICE-SIXTEEN!", 2393, 0, 9100}, req);
  wire::DecodedRequest r = wire::decode_queue_request(req);
  EXPECT_EQ(texts(r.names), (std::vector<std::string>{"a-host-with-a-lo", "job=812", "SERVICE-SIXTEEN!"}));
  EXPECT_EQ(std::vector<int>({r.local_port, r.phy_port, r.tcp_port}), (std::vector<int>{2393, 0, 9100}));

  // The block echoes the request's names, as the server's answer does.
  const wire::StatusBlock b = {.interval = 60, .names = r.names, .tcp_port = 9100, .phy_port = 3, .type = 0x40,
                               .reason = 7, .entries = 258, .queue_no = 65535, .port_pos = 2, .gen_pos = 0x8001};
  unsigned char out[wire::kStatusSize];
  std::memset(out, 0xEE, sizeof out);  // nothing may survive from before
  wire::encode_status_block(b, out);
  // The counted strings stand where the request has its own, length bytes included.
  EXPECT_EQ(bytes(out, 0, 2), (std::vector<int>{0x00, 0x3C}));
  EXPECT_EQ(bytes(out, 2, 56), bytes(req, 2, 56));
  wire::StatusBlock back = wire::decode_status_block(out);
  EXPECT_EQ(texts(back.names), texts(b.names));
  EXPECT_EQ(numbers(back), numbers(b));
  EXPECT_EQ(bytes(out, 56, 70), (std::vector<int>{0x23, 0x8C, 0x00, 0x03, 0x40, 0x07, 0x01, 0x02, 0xFF, 0xFF,
                                                  0x00, 0x02, 0x80, 0x01}));
}

}  // namespace
