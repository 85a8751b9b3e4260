#include "link/wire.h"

#include <cstring>

namespace wire {

namespace {

// Length of s up to max characters (0 for a null pointer).
int bounded_length(const char *s, int max) {
  if (s == nullptr) return 0;
  int n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

// A counted string at offset: the length byte, then the characters (the rest of the field is
// already zero, so the text ends with a NUL inside the field whenever it is shorter than it).
void put_counted(unsigned char *out, int offset, const char *text, int max) {
  int n = bounded_length(text, max);
  out[offset] = static_cast<unsigned char>(n);
  if (n > 0) std::memcpy(out + offset + 1, text, static_cast<size_t>(n));
}

// The text of a field of size bytes, up to its first NUL.
void get_text(char *dst, const unsigned char *field, int size) {
  int n = 0;
  while (n < size && field[n] != 0) {
    dst[n] = static_cast<char>(field[n]);
    ++n;
  }
  dst[n] = '\0';
}

// Both datagrams have the job's names at the same places.
static_assert(kStHost == kReqHost && kStJob == kReqJob && kStService == kReqService);
// The longest text fits a request's service field, which has no room for a NUL after it.
static_assert(kReqServiceField == kMaxText);

// The job's names where both datagrams have them; the service field is service_field bytes long.
JobNames get_names(const unsigned char *in, int service_field) {
  JobNames n = {};
  get_text(n.host, in + kReqHost, kTextField);
  get_text(n.job, in + kReqJob, kTextField);
  get_text(n.service, in + kReqService, service_field);
  return n;
}

// The job's names as counted strings where both datagrams have them, each cut to kMaxText.
void put_names(unsigned char *out, const char *host, const char *job, const char *service) {
  put_counted(out, kReqHostLen, host, kMaxText);
  put_counted(out, kReqJobLen, job, kMaxText);
  put_counted(out, kReqServiceLen, service, kMaxText);
}

}  // namespace

uint16_t get_u16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put_u16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v & 0xFF);
}

void encode_queue_request(const QueueRequest &req, unsigned char out[kRequestSize]) {
  std::memset(out, 0, kRequestSize);
  put_u16(out + kReqLeading, 0);
  put_names(out, req.host, req.job_id, req.service);
  out[kReqServiceEnd] = 0;
  put_u16(out + kReqLocalPort, req.local_port);
  put_u16(out + kReqPhyPort, req.phy_port);
  put_u16(out + kReqTcpPort, req.tcp_port);
}

StatusBlock decode_status_block(const unsigned char in[kStatusSize]) {
  StatusBlock b;
  b.interval = get_u16(in + kStInterval);
  b.names = get_names(in, kTextField);
  b.tcp_port = get_u16(in + kStTcpPort);
  b.phy_port = get_u16(in + kStPhyPort);
  b.type = in[kStType];
  b.reason = in[kStReason];
  b.entries = get_u16(in + kStEntries);
  b.queue_no = get_u16(in + kStQueueNo);
  b.port_pos = get_u16(in + kStPortPos);
  b.gen_pos = get_u16(in + kStGenPos);
  return b;
}

DecodedRequest decode_queue_request(const unsigned char in[kRequestSize]) {
  DecodedRequest r;
  r.names = get_names(in, kReqServiceField);
  r.local_port = get_u16(in + kReqLocalPort);
  r.phy_port = get_u16(in + kReqPhyPort);
  r.tcp_port = get_u16(in + kReqTcpPort);
  return r;
}

void encode_status_block(const StatusBlock &b, unsigned char out[kStatusSize]) {
  std::memset(out, 0, kStatusSize);
  put_u16(out + kStInterval, b.interval);
  put_names(out, b.names.host, b.names.job, b.names.service);
  put_u16(out + kStTcpPort, b.tcp_port);
  put_u16(out + kStPhyPort, b.phy_port);
  out[kStType] = b.type;
  out[kStReason] = b.reason;
  put_u16(out + kStEntries, b.entries);
  put_u16(out + kStQueueNo, b.queue_no);
  put_u16(out + kStPortPos, b.port_pos);
  put_u16(out + kStGenPos, b.gen_pos);
}

}  // namespace wire
