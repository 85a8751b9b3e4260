// Fuzz target: the datagram layouts. Any 70 bytes decoded as a status block and written back field
// by field must give the same bytes (apart from the unread length bytes and what follows a text's
// NUL); any queue request encoded and read back as a block (whose first 60 bytes follow the
// request's layout) must give its texts, cut to 16, and its ports.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "link/wire.h"

namespace {

unsigned be16(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// A text field of a block as the decoder must give it: up to its NUL, at most 17 bytes.
std::string field_text(const unsigned char *p) {
  size_t n = 0;
  while (n < wire::kTextField && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  unsigned char raw[wire::kStatusSize] = {};
  std::string b = in.ConsumeBytesAsString(wire::kStatusSize);
  std::memcpy(raw, b.data(), b.size());

  const wire::StatusBlock s = wire::decode_status_block(raw);
  check(s.names.host == field_text(raw + wire::kStHost) && s.names.job == field_text(raw + wire::kStJob) &&
            s.names.service == field_text(raw + wire::kStService),
        "texts up to their NUL");
  // Written back: the bytes again, less what the decoder does not read.
  unsigned char again[wire::kStatusSize] = {};
  wire::put_u16(again + wire::kStInterval, s.interval);
  std::memcpy(again + wire::kStHost, s.names.host, std::strlen(s.names.host));
  std::memcpy(again + wire::kStJob, s.names.job, std::strlen(s.names.job));
  std::memcpy(again + wire::kStService, s.names.service, std::strlen(s.names.service));
  wire::put_u16(again + wire::kStTcpPort, s.tcp_port);
  wire::put_u16(again + wire::kStPhyPort, s.phy_port);
  again[wire::kStType] = s.type;
  again[wire::kStReason] = s.reason;
  wire::put_u16(again + wire::kStEntries, s.entries);
  wire::put_u16(again + wire::kStQueueNo, s.queue_no);
  wire::put_u16(again + wire::kStPortPos, s.port_pos);
  wire::put_u16(again + wire::kStGenPos, s.gen_pos);
  unsigned char expect[wire::kStatusSize];
  std::memcpy(expect, raw, sizeof expect);
  expect[2] = expect[20] = expect[38] = 0;
  for (int off : {wire::kStHost, wire::kStJob, wire::kStService}) {
    size_t n = std::strlen(field_text(raw + off).c_str());
    std::memset(expect + off + n, 0, wire::kTextField - n);
  }
  check(std::memcmp(again, expect, sizeof expect) == 0, "a block decodes and encodes back");
  check(be16(raw) == s.interval && be16(raw + 68) == s.gen_pos, "numbers most significant byte first");

  // A queue request from any fields.
  std::string host = in.ConsumeRandomLengthString(30), job = in.ConsumeRandomLengthString(30),
              service = in.ConsumeRandomLengthString(30);
  host = host.c_str(), job = job.c_str(), service = service.c_str();
  const bool null_job = in.ConsumeBool();
  wire::QueueRequest q{host.c_str(), null_job ? nullptr : job.c_str(), service.c_str(),
                       in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>(),
                       in.ConsumeIntegral<uint16_t>()};
  unsigned char req[wire::kStatusSize];
  std::memset(req, 0xA5, sizeof req);
  wire::encode_queue_request(q, req);
  check(req[0] == 0 && req[1] == 0 && req[wire::kReqServiceEnd] == 0, "the request's fixed zero bytes");
  const std::string j = null_job ? "" : job;
  check(req[wire::kReqHostLen] == std::min<size_t>(host.size(), 16) &&
            req[wire::kReqJobLen] == std::min<size_t>(j.size(), 16) &&
            req[wire::kReqServiceLen] == std::min<size_t>(service.size(), 16),
        "length bytes");
  check(be16(req + wire::kReqTcpPort) == q.tcp_port, "the TCP port");
  for (int i = wire::kRequestSize; i < wire::kStatusSize; ++i) check(req[i] == 0xA5, "no byte past the request");
  std::memset(req + wire::kRequestSize, 0, wire::kStatusSize - wire::kRequestSize);
  const wire::StatusBlock r = wire::decode_status_block(req);
  check(r.names.host == host.substr(0, 16) && r.names.job == j.substr(0, 16) &&
            r.names.service == service.substr(0, 16),
        "the request's texts read back, cut to 16");
  check(r.tcp_port == q.local_port && r.phy_port == q.phy_port, "the request's ports read back");
  return 0;
}
