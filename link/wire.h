// The two datagrams of queued mode as explicit byte layouts: the 62-byte queue request that the
// program sends and the 70-byte status block that the server sends back, each encoded and decoded
// (the program and the emulator share them). Pure functions over byte arrays (every 16-bit field in
// network byte order); relies on nothing else.
#pragma once

#include <cstdint>

namespace wire {

// The server takes queue requests on this UDP port.
inline constexpr int kQueuePort = 2049;

// A counted string: one length byte, then a text field that holds at most kMaxText characters and
// a NUL.
inline constexpr int kTextField = 17;
inline constexpr int kMaxText = 16;

// ---- queue request (sent by the program) ------------------------------------------------------
inline constexpr int kRequestSize = 62;
inline constexpr int kReqLeading = 0;      // 2 bytes, always 0
inline constexpr int kReqHostLen = 2;      // 1 byte
inline constexpr int kReqHost = 3;         // kTextField bytes
inline constexpr int kReqJobLen = 20;      // 1 byte
inline constexpr int kReqJob = 21;         // kTextField bytes
inline constexpr int kReqServiceLen = 38;  // 1 byte
inline constexpr int kReqService = 39;     // kReqServiceField bytes, no room for a NUL at 16
inline constexpr int kReqServiceField = 16;
inline constexpr int kReqServiceEnd = 55;  // 1 byte, always 0: ends a 16-character service
inline constexpr int kReqLocalPort = 56;   // 2 bytes: the port the server connects back to
inline constexpr int kReqPhyPort = 58;     // 2 bytes: server physical port, 0 when none
inline constexpr int kReqTcpPort = 60;     // 2 bytes: server TCP port, 0 when none

// ---- status block (sent by the server) ---------------------------------------------------------
// Its first 60 bytes follow the request's layout; the length bytes (2, 20, 38) are not read.
inline constexpr int kStatusSize = 70;
inline constexpr int kStInterval = 0;  // 2 bytes: report interval
inline constexpr int kStHost = 3;      // kTextField bytes
inline constexpr int kStJob = 21;      // kTextField bytes
inline constexpr int kStService = 39;  // kTextField bytes
inline constexpr int kStTcpPort = 56;  // 2 bytes
inline constexpr int kStPhyPort = 58;  // 2 bytes
inline constexpr int kStType = 60;     // 1 byte: report type
inline constexpr int kStReason = 61;   // 1 byte: reject reason
inline constexpr int kStEntries = 62;  // 2 bytes: number of entries
inline constexpr int kStQueueNo = 64;  // 2 bytes: server queue number
inline constexpr int kStPortPos = 66;  // 2 bytes: port position
inline constexpr int kStGenPos = 68;   // 2 bytes: general position

// Report types. In the answer to a request only kQueued means queued; in the wait for the
// connection kReject and kDeleted end the wait and every other type is informational.
inline constexpr int kQueued = 0x40;
inline constexpr int kReject = 0x80;
inline constexpr int kDeleted = 0xC0;

// 16-bit numbers in network byte order (most significant byte first).
uint16_t get_u16(const unsigned char *p);
void put_u16(unsigned char *p, uint16_t v);

// The fields of a queue request. Texts longer than kMaxText characters are cut to their first
// kMaxText (the length byte then says kMaxText); a null text counts as empty. Ports in host order.
struct QueueRequest {
  const char *host;
  const char *job_id;
  const char *service;
  uint16_t local_port;
  uint16_t phy_port;
  uint16_t tcp_port;
};

// Writes the whole request into out: every byte that no field sets is 0.
void encode_queue_request(const QueueRequest &req, unsigned char out[kRequestSize]);

// The job's names that both datagrams carry, decoded: NUL-terminated texts, each its field up to
// the first NUL, never more than the field (17 bytes; the request's service field is 16).
struct JobNames {
  char host[kTextField + 1];
  char job[kTextField + 1];
  char service[kTextField + 1];
};

// The fields of a status block, numbers in host order.
struct StatusBlock {
  uint16_t interval;
  JobNames names;
  uint16_t tcp_port;
  uint16_t phy_port;
  uint8_t type;
  uint8_t reason;
  uint16_t entries;
  uint16_t queue_no;
  uint16_t port_pos;
  uint16_t gen_pos;
};

StatusBlock decode_status_block(const unsigned char in[kStatusSize]);

// The other two directions, the server's side: the request as the server reads it (texts up to
// their first NUL, never more than their field), and the status block as it writes it (every byte
// that no field sets is 0; texts cut to kMaxText characters and counted where the request counts
// its own, at bytes 2, 20 and 38).
struct DecodedRequest {
  JobNames names;
  uint16_t local_port;
  uint16_t phy_port;
  uint16_t tcp_port;
};

DecodedRequest decode_queue_request(const unsigned char in[kRequestSize]);
void encode_status_block(const StatusBlock &b, unsigned char out[kStatusSize]);

}  // namespace wire
