// The server status report (eight lines, exact columns), its classification, and the reject reasons.
#include "link/status.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/fake_queue_server.h"
#include "tests/log_fixture.h"

namespace {

// Builds status blocks field by field, passes them to the reporting code as raw bytes, and checks
// both the returned number and the text that reaches the log. Stamps are replaced before
// comparing, so the expected text does not depend on the time. The log grows through a test, so
// the tests that loop over cases note its length before each call and look only at what was added.
// The last test calls the reason printer directly, without a block.
class StatusTest : public LogTest {
 protected:
  // The log so far with the stamps replaced by "TT ".
  std::string log() { return unstamp(log_text()); }
  // Only a pointer is passed on, with no length, so b must stay alive until the call returns.
  int report(const BlockFields &f) {
    std::string b = status_block(f);
    return report_server_status(reinterpret_cast<const unsigned char *>(b.data()));
  }
};

const char kEnd[] = "         *********** End of Status Report **********\n";

TEST_F(StatusTest, ReportLinesForOperatorDeleted) {
  BlockFields f;
  f.type = 0xC0;
  f.reason = 0;
  f.interval = 0x003C;
  f.host = "srv01";
  f.job = "job=812";
  f.service = "LPT1";
  f.tcp_port = 9100;
  f.phy_port = 2;
  f.entries = 3;
  // All bits set must print as 65535, not -1: the field is unsigned.
  f.queue_no = 0xFFFF;
  f.port_pos = 0;
  f.gen_pos = 65535;
  EXPECT_EQ(report(f), -2);
  // The whole log is compared, so a reject line after the report would fail here too.
  EXPECT_EQ(log(),
            "TT ========== Server Status Report ===========\n"
            "Host Name    : srv01                Rpt Interval : 60\n"
            "Job Number   : job=812              Serv TCP Port: 9100\n"
            "Service Name : LPT1                 Serv Phy Port: 2\n"
            "Rpt Type     : c0                   Rej Reason   : 0\n"
            "# of Entries : 3                    Serv Queue # : 65535\n"
            "Port Position: 0                    Gen. Position: 65535\n" +
                std::string(kEnd));
}

TEST_F(StatusTest, FullWidthTextsAndLargeNumbers) {
  BlockFields f;
  f.type = 0x7F;
  f.reason = 0xFF;
  f.interval = 0xFFFF;
  f.host = std::string(17, 'H');  // fills the field: no NUL inside it
  // Padding counts the escaped text: these 5 bytes print as 11 characters, and 10 blanks fill the
  // 21 columns before the right-hand label.
  f.job = "\t\x7f~ \\";  // control bytes escaped; blank, tilde and backslash as they are
  f.service = "SERVICE-16-CHARS";
  f.entries = 0x8000;
  EXPECT_EQ(report(f), 1);
  std::string got = log();
  EXPECT_NE(got.find("Host Name    : HHHHHHHHHHHHHHHHH    Rpt Interval : 65535\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Job Number   : \\011\\177~ \\          Serv TCP Port: 9100\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Service Name : SERVICE-16-CHARS     Serv Phy Port: 1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Rpt Type     : 7f                   Rej Reason   : ff\n"), std::string::npos) << got;
  EXPECT_NE(got.find("# of Entries : 32768                Serv Queue # : 0\n"), std::string::npos) << got;
}

TEST_F(StatusTest, ClassifiesByReportType) {
  // Only type 0x80 prints a reason, returning -1 for a fatal one and 0 otherwise. 0x81 gives 1, so
  // testing the top bit alone would not do.
  struct Case {
    int type, reason, result;
    std::string after;  // what follows the report
  } cases[] = {
      {0x80, 12, -1, "TT FATAL ERROR -  job removed by operator\n"},
      {0x80, 5, 0, "TT server queue full\n"},
      {0x80, 3, 0, "TT unknown reject reason\n"},
      {0xC0, 12, -2, ""},
      {0x40, 12, 1, ""},
      {0x00, 5, 1, ""},
      {0x81, 5, 1, ""},
  };
  for (const Case &c : cases) {
    BlockFields f;
    f.type = static_cast<uint8_t>(c.type);
    f.reason = static_cast<uint8_t>(c.reason);
    // Measured on the unstamped text, so the offset fits log() and not log_text().
    size_t before = log().size();
    EXPECT_EQ(report(f), c.result) << "type " << c.type << " reason " << c.reason;
    std::string added = log().substr(before);
    size_t end = added.find(kEnd);
    ASSERT_NE(end, std::string::npos);
    // sizeof counts the closing NUL, hence the -1.
    EXPECT_EQ(added.substr(end + sizeof kEnd - 1), c.after) << "type " << c.type << " reason " << c.reason;
  }
}

TEST_F(StatusTest, EveryReasonCodeHasItsTextAndFlag) {
  // The flag marks a fatal reason: it adds the prefix and makes the result 1.
  const std::map<int, std::pair<std::string, bool>> known = {
      {-2, {"timed out, no response", false}},
      {2, {"server shutdown in progress", false}},
      {5, {"server queue full", false}},
      {6, {"resource in use", false}},
      {7, {"service does not exist", false}},
      {8, {"connections disabled", false}},
      {9, {"port not accessible", false}},
      {10, {"port not found", false}},
      {11, {"service with telnet enabled", false}},
      {12, {"job removed by operator", true}},
      {14, {"access denied", false}},
      {15, {"queue request corrupt", true}},
      {16, {"queuing not supported", false}},
      {17, {"can't start session", false}},
      {18, {"entry deleted by server", false}},
      {19, {"illegal request parameters", true}},
  };
  // Mixes gaps such as 13 and values past both ends with the known codes. A code added to the map
  // is tested only if it is listed here too.
  for (int code : {-1000, -3, -1, 0, 1, 3, 4, 13, 20, 64, 255, 256, -2, 2, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17,
                   18, 19}) {
    auto it = known.find(code);
    std::string text = it != known.end() ? it->second.first : "unknown reject reason";
    bool final = it != known.end() && it->second.second;
    size_t before = log().size();
    EXPECT_EQ(print_reject_message(code), final ? 1 : 0) << code;
    EXPECT_EQ(log().substr(before), (final ? "TT FATAL ERROR -  " : "TT ") + text + "\n") << code;
  }
}

}  // namespace
