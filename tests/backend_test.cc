// The spooler backend: device URIs and the tpfeed command line made from them, the exit-code
// mapping, the job log turned into spooler messages, and the backend program run end to end
// (tpfeed-backend_t runs this build's tpfeed_t) against the fake server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/device_uri.h"
#include "spooler/job_report.h"
#include "spooler/report_words.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"

namespace {

using Words = std::vector<std::string>;

// One accepted device URI and what parse_device_uri must make of it.
struct GoodUri {
  const char *uri;
  // True for the HOST:PORT form, false for the name of a printcap entry.
  bool direct;
  const char *name;
  // "" in the printcap form, where the URI gives no port.
  const char *port;
  // The words for tpfeed's command line, in the order of the URI's options.
  Words options;
};

// Besides the two forms the table pins down the rewriting: the scheme's case does not matter, the
// port "0515" becomes "515", empty pieces between "&" are skipped, and repeated options stay, in
// order. Switches change their spelling: text=disable becomes "-text" and ld=keep becomes "-ld",
// while text=enable is passed on as it is.
TEST(BackendUri, AcceptsBothFormsWithOrWithoutSlashAndQuery) {
  const GoodUri cases[] = {
      {"tpfeed://lp0", false, "lp0", "", {}},
      {"tpfeed://lp0/", false, "lp0", "", {}},
      {"TPFEED://lp0/", false, "lp0", "", {}},
      {"tpfeed://lp0/?pi=5&service=LPT1", false, "lp0", "", {"pi=5", "service=LPT1"}},
      {"tpfeed://lp0?pi=5", false, "lp0", "", {"pi=5"}},
      {"tpfeed://lp0/?", false, "lp0", "", {}},
      {"tpfeed://lp0/?&pi=-3&&", false, "lp0", "", {"pi=-3"}},
      {"tpfeed://10.1.2.3:9100", true, "10.1.2.3", "9100", {}},
      {"tpfeed://10.1.2.3:9100?pi=5", true, "10.1.2.3", "9100", {"pi=5"}},
      {"tpfeed://print-srv.example_1:0515/", true, "print-srv.example_1", "515", {}},
      {"tpfeed://10.1.2.3:9100/?text=disable", true, "10.1.2.3", "9100", {"-text"}},
      {"tpfeed://h:1/?text=enable&ld=keep&tc=disable&q=disable", true, "h", "1",
       {"text=enable", "-ld", "-tc", "-q"}},
      {"tpfeed://h:1/?eof=0&ct=2&resetok=enable&resetok=disable", true, "h", "1",
       {"eof=0", "ct=2", "resetok=enable", "resetok=disable"}},
      {"tpfeed://h:65535/?retry=-1&cd=3&phyport=65535&pt=%07&dd=x", true, "h", "65535",
       {"retry=-1", "cd=3", "phyport=65535", "pt=\x07", "dd=x"}},
      // Values are percent-decoded byte for byte; "+" stays a plus sign.
      {"tpfeed://lp0/?ps=%1BE%20a+b%3a&pr=%ff%25", false, "lp0", "",
       {std::string("ps=\x1b") + "E a+b:", "pr=\xff%"}},
      {"tpfeed://lp0/?pi=1&pi=2", false, "lp0", "", {"pi=1", "pi=2"}},
      // An IPv6 server: tpfeed gets the address bare, a link-local one with its interface.
      {"tpfeed://[::1]:9100", true, "::1", "9100", {}},
      {"tpfeed://[2001:DB8::20]:631/?text=disable&retry=2", true, "2001:DB8::20", "631", {"-text", "retry=2"}},
      {"tpfeed://[::ffff:10.1.2.3]:9100/", true, "::ffff:10.1.2.3", "9100", {}},
      {"tpfeed://[fe80::1%25eth0]:9100/?pi=5", true, "fe80::1%eth0", "9100", {"pi=5"}},
  };
  // The trace names the URI when a check fails. A URI that does not parse ends the whole test, as
  // its target would hold nothing worth comparing.
  for (const GoodUri &c : cases) {
    SCOPED_TRACE(c.uri);
    DeviceTarget t;
    std::string error;
    ASSERT_TRUE(parse_device_uri(c.uri, t, error)) << error;
    EXPECT_EQ(t.direct, c.direct);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.options, c.options);
  }
}

// snmp goes into its own field and must leave no trace in options, whether it stands first or last
// in the query. The last case shows that its value is percent-decoded like the others: %5B and %5D
// turn into brackets.
TEST(BackendUri, SnmpOptionIsTheBackendsOwnAndReachesNoTpfeedWord) {
  const struct {
    const char *uri;
    // The decoded value; "" when the URI has no snmp option.
    const char *snmp;
    Words options;
  } cases[] = {
      {"tpfeed://lp0/", "", {}},
      {"tpfeed://lp0/?snmp=no&pi=5", "no", {"pi=5"}},
      {"tpfeed://10.1.2.3:9100/?snmp=10.1.2.4", "10.1.2.4", {}},
      {"tpfeed://lp0/?snmp=printer-agent.example&text=disable", "printer-agent.example", {"-text"}},
      {"tpfeed://lp0/?snmp=%5Bfe80::1%25eth0%5D", "[fe80::1%eth0]", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    DeviceTarget t;
    std::string error;
    ASSERT_TRUE(parse_device_uri(c.uri, t, error)) << error;
    EXPECT_EQ(t.snmp, c.snmp);
    EXPECT_EQ(t.options, c.options);
  }
}

// Each case breaks one rule, and the reason is compared as well, so a URI refused for another
// cause fails the test. The cases sit close to the limits: port 0 and 65536, an interface name of
// 16 characters where 15 are allowed, a pt value of 10 bytes where 9 are. Option names are matched
// with their case, so "PI" is unknown.
TEST(BackendUri, RefusesAnythingOutsideTheFormsAndTheAllowList) {
  // One character more than the 76 that a name may have.
  const std::string long_name(77, 'a');
  const struct {
    // A std::string, unlike in the tables above, because one case is put together from long_name.
    std::string uri;
    const char *reason;  // part of the error text
  } cases[] = {
      {"socket://h:9100", "does not begin with tpfeed://"},
      {"tpfeed:/h:9100", "does not begin with tpfeed://"},
      {"tpfeed://", "names no printer name"},
      {"tpfeed:///?pi=5", "names no printer name"},
      {"tpfeed://:9100", "names no host"},
      {"tpfeed://h:", "port"},
      {"tpfeed://h:0", "port"},
      {"tpfeed://h:65536", "port"},
      {"tpfeed://h:12a", "port"},
      {"tpfeed://h:1:2", "port"},
      {"tpfeed://user@h:9100", "user name"},
      {"tpfeed://h[1]:9100", "IPv6 address in brackets"},
      {"tpfeed://[::1]", "needs a port"},
      {"tpfeed://[::1]/?pi=5", "needs a port"},
      {"tpfeed://[::1]x:9100", "only \":PORT\""},
      {"tpfeed://[::1:9100/", "no closing"},
      {"tpfeed://[::1]:0", "port"},
      {"tpfeed://[::1]:99999", "port"},
      {"tpfeed://[]:9100", "no valid IPv6"},
      {"tpfeed://[10.1.2.3]:9100", "no valid IPv6"},
      {"tpfeed://[::g]:9100", "no valid IPv6"},
      {"tpfeed://[1:2:3:4:5:6:7:8:9]:9100", "no valid IPv6"},
      {"tpfeed://[::1 ]:9100", "no valid IPv6"},
      {"tpfeed://[%3A%3A1]:9100", "after \"%25\""},  // no escapes but the interface's
      {"tpfeed://[fe80::1%eth0]:9100", "after \"%25\""},
      {"tpfeed://[fe80::1%25]:9100", "after \"%25\""},
      {"tpfeed://[fe80::1%25a%2Fb]:9100", "an interface with other"},
      {"tpfeed://[fe80::1%25eth0;rm]:9100", "an interface with other"},
      {"tpfeed://[fe80::1%251234567890123456]:9100", "1 to 15"},
      {"tpfeed://lp%30", "only letters"},
      {"tpfeed://lp 0", "only letters"},
      {"tpfeed://" + long_name, "longer than 76"},
      {"tpfeed://lp0/queue", "no path"},
      {"tpfeed://lp0//?pi=5", "no path"},
      {"tpfeed://lp0/?pi=5#x", "fragment"},
      {"tpfeed://lp0/?filter=%2Fbin%2Fsh", "\"filter\" is not supported"},
      {"tpfeed://lp0/?log=%2Fx", "\"log\" is not supported"},
      {"tpfeed://lp0/?lognm=%2Fx", "\"lognm\" is not supported"},
      {"tpfeed://lp0/?-ld=keep", "\"-ld\" is not supported"},
      {"tpfeed://lp0/?PI=5", "\"PI\" is not supported"},
      {"tpfeed://lp0/?pi", "has no value"},
      {"tpfeed://lp0/?pi=", "whole number"},
      {"tpfeed://lp0/?pi=5x", "whole number"},
      {"tpfeed://lp0/?retry=1234567890", "whole number"},
      {"tpfeed://lp0/?cd=%205", "whole number"},
      {"tpfeed://lp0/?phyport=-1", "0 to 65535"},
      {"tpfeed://lp0/?phyport=65536", "0 to 65535"},
      {"tpfeed://lp0/?ps=a%00b", "bad %-escape"},
      {"tpfeed://lp0/?ps=%zz", "bad %-escape"},
      {"tpfeed://lp0/?ps=%4", "bad %-escape"},
      {"tpfeed://lp0/?pt=0123456789", "1 to 9 characters"},
      {"tpfeed://lp0/?service=", "1 to 79 characters"},
      {"tpfeed://lp0/?text=binary", "enable or disable"},
      {"tpfeed://lp0/?ld=yes", "keep"},
      {"tpfeed://lp0/?mode=Raw", "raw or binary or text"},
      {"tpfeed://lp0/?snmp=", "host name or address, or no"},
      {"tpfeed://lp0/?snmp=a%0Ab", "host name or address, or no"},
      {"tpfeed://lp0/?snmp=a/b", "host name or address, or no"},
      // The service name reaches tpfeed's log: no line breaks or other control characters.
      {"tpfeed://lp0/?service=x%0A00:00:00%20FATAL%20ERROR", "control characters (byte 0x0a)"},
      {"tpfeed://lp0/?service=a%1Bb", "control characters (byte 0x1b)"},
      {"tpfeed://lp0/?service=a%7F", "control characters (byte 0x7f)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    DeviceTarget t;
    std::string error;
    EXPECT_FALSE(parse_device_uri(c.uri, t, error));
    // Only a part of the text is compared; the full error is printed when that part is missing.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // The accepted side of the limits: a name of 76 characters passes, and so does a ps value of 39
  // bytes, while 40 are refused.
  DeviceTarget t;
  std::string error;
  EXPECT_TRUE(parse_device_uri("tpfeed://" + std::string(76, 'a'), t, error)) << error;
  EXPECT_TRUE(parse_device_uri("tpfeed://lp0/?ps=" + std::string(39, 'x'), t, error)) << error;
  EXPECT_FALSE(parse_device_uri("tpfeed://lp0/?ps=" + std::string(40, 'x'), t, error));
}

// The default mode depends on the document: a type other than text/plain adds mode=raw, and an
// unset or empty type adds nothing. A text or mode option in the URI wins over the type. The mode
// option itself is translated, binary to "-text" and text to "text=enable".
TEST(BackendUri, DocumentsOtherThanTextAreSentInRawModeUnlessTheUriChoosesAMode) {
  const struct {
    const char *uri;
    const char *content_type;  // nullptr: not set
    Words options;
  } cases[] = {
      {"tpfeed://lp0/", "application/pdf", {"mode=raw"}},
      {"tpfeed://lp0/", "application/vnd.cups-raw", {"mode=raw"}},
      {"tpfeed://lp0/", "text/plain", {}},
      {"tpfeed://lp0/", "Text/PLAIN", {}},
      {"tpfeed://lp0/", "", {}},
      {"tpfeed://lp0/", nullptr, {}},
      {"tpfeed://lp0/?text=enable", "application/octet-stream", {"text=enable"}},
      {"tpfeed://lp0/?text=disable", "application/pdf", {"-text"}},
      {"tpfeed://lp0/?text=disable", "text/plain", {"-text"}},
      {"tpfeed://lp0/?mode=binary", "application/pdf", {"-text"}},
      {"tpfeed://lp0/?mode=text", "image/pwg-raster", {"text=enable"}},
      {"tpfeed://lp0/?mode=raw", "text/plain", {"mode=raw"}},
  };
  for (const auto &c : cases) {
    // A null content type needs its own word here, since a std::string cannot be made from a null
    // pointer.
    SCOPED_TRACE(std::string(c.uri) + " " + (c.content_type ? c.content_type : "(unset)"));
    DeviceTarget t;
    std::string error;
    ASSERT_TRUE(parse_device_uri(c.uri, t, error)) << error;
    // Has to come after the parse, because it looks at the options the URI gave before it adds its
    // own.
    apply_content_type(t, c.content_type);
    EXPECT_EQ(t.options, c.options);
  }
}

TEST(BackendUri, PrintcapNamesAreTheLpFieldsOfEveryEntry) {
  // The entries cover a comment, continuation lines, a name used twice, a name with a slash, an
  // empty one, and a last entry without a newline. The name before the colon does not count:
  // "again" and "bad" are never listed, only lp= values are.
  const std::string printcap =
      "# lp=commented:\n"
      "net1|first printer:\\\n\t:lp=net1:tpfd_n=10.0.0.1:tpfd_p=9100:\n"
      "net2:lp=net2:tpfd_n=10.0.0.2:\n"
      "again:lp=net1:\n"
      "bad:lp=no/slash:lp=:\n"
      "joined:\\\nlp=joined:\n"  // tpfeed keeps the backslash and newline in the field: no name
      "crlf:\\\r\nlp=crlf:\n"  // the same with a carriage return before the newline
      "last:\\\n  :tpfd_p=1:lp=last";
  // net1 comes once although two entries have it, and the order is that of the file.
  EXPECT_EQ(printcap_names(printcap), (Words{"net1", "net2", "last"}));
  EXPECT_EQ(printcap_names(""), Words{});
}

// Checks the whole word list in both forms. The job number follows the printer's name or host, a
// direct target adds "-pc" and its port, and the log folder stands ahead of all options from the
// URI.
TEST(BackendUri, CommandLinePutsTheLogFolderBeforeTheUriOptions) {
  DeviceTarget t;
  std::string error;
  ASSERT_TRUE(parse_device_uri("tpfeed://lp0/?pi=5&service=LPT1", t, error));
  EXPECT_EQ(tpfeed_arguments("/x/tpfeed", t, "42", "/tmp/d"),
            (Words{"/x/tpfeed", "lp0", "42", "log=/tmp/d", "pi=5", "service=LPT1"}));
  // t is used a second time: pi=5 and service=LPT1 must be gone, so a parse has to replace the old
  // target and not add to it.
  ASSERT_TRUE(parse_device_uri("tpfeed://10.1.2.3:9100/?text=disable", t, error));
  EXPECT_EQ(tpfeed_arguments("/x/tpfeed", t, "7", "/tmp/d"),
            (Words{"/x/tpfeed", "10.1.2.3", "7", "-pc", "9100", "log=/tmp/d", "-text"}));
}

// A real wait status: a child that exits with code, or (code < 0) is killed by -code.
int status_of(int code) {
  // The verdict works on a status as waitpid fills it in. Its layout is the system's business, so
  // a short-lived child produces a real one instead of a number made up here.
  pid_t pid = fork();
  if (pid == 0) {
    // The signal ends the child inside kill; the 99 below would show up only if it did not.
    if (code < 0) kill(getpid(), -code);
    // _exit skips the exit handlers and output buffers that the child inherited from the test
    // program, which would otherwise run or be written twice.
    _exit(code < 0 ? 99 : code);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// The verdict of a run whose log is log and whose wait status is that of code.
Verdict verdict_of(const std::string &log, int code, bool cancelled = false,
                   const std::string &printcap = "/etc/tpfeed/printcap") {
  // The printer is named p1, which is why p1 appears in the expected reasons below.
  LogReport r(printcap, "p1");
  std::string out;
  r.feed(log.data(), log.size(), out);
  // Some of the logs could end without a newline; finish makes the report take in what is left
  // before the verdict is asked for.
  r.finish(out);
  return r.verdict(status_of(code), cancelled);
}

// The table runs from good to bad. Exit status 0 means success whatever the log or a cancel says.
// A cancelled run that failed gives kBackendCancel without a reason. Causes in the setup, such as
// a missing entry or port or a filter that cannot be run, stop the queue; a network failure, a
// failing filter or a stray signal gives kBackendFailed. With an empty log the status decides: 2
// stops, 3 fails.
TEST(BackendVerdict, StopsForWhatNoRetryMendsAndLeavesTheRestToThePolicy) {
  // The line tpfeed logs about its printcap. With it the reason is "no entry with lp=p1"; the last
  // check of this test has the same fatal error without it and expects "cannot read the printcap".
  const std::string opened = "\t\t Printcap file: /etc/tpfeed/printcap\n";
  // A limit of one retry, then the address. The reasons name the server from this line, and the
  // two failed connects after it make "gave up after 2 tries".
  const std::string server = "         Max Retries: 1.\n"
                             "         Connecting to Server: 127.0.0.1, Port: 9\n";
  const struct {
    std::string log;
    // The exit code, or minus a signal's number, as status_of takes it.
    int code;
    bool cancelled;
    int expected;
    const char *reason;  // part of the reason ("" for none at all)
  } cases[] = {
      {"", 0, false, kBackendOk, ""},
      {"00:00:00 FATAL ERROR -  conskt close failed\n", 0, false, kBackendOk, ""},
      {"", 0, true, kBackendOk, ""},
      {"00:00:01 FATAL ERROR -  Received SIGTERM signal.\n", 2, true, kBackendCancel, ""},
      {"", -SIGKILL, true, kBackendCancel, ""},
      {opened + "00:00:00 FATAL ERROR -  no TCP port specified\n", 1, false, kBackendStop,
       "no TCP port for printer p1: give its entry a tpfd_p= port in the printcap "
       "/etc/tpfeed/printcap"},
      {opened + "00:00:00 FATAL ERROR -  get_server_info: No printcap or print data entry for "
                "device\n",
       2, false, kBackendStop, "no entry with lp=p1 in the printcap /etc/tpfeed/printcap"},
      {"00:00:00 FATAL ERROR -  could not resolve printer name and no IP in printcap\n", 2, false,
       kBackendFailed, "cannot resolve the host name p1 (its entry in the printcap"},
      {"00:00:00 FATAL ERROR -  could not resolve printer name\n", 2, false, kBackendFailed,
       "cannot resolve the host name p1"},
      {server + "00:00:00 Connect failed. errno = 111.\n00:00:01 Connect failed. errno = 111.\n"
                "00:00:01 FATAL ERROR -  can't connect to the printer. retries exhausted\n",
       1, false, kBackendFailed,
       "gave up after 2 tries; the last: connection refused by 127.0.0.1 port 9"},
      {server + "00:00:01 Connection Established\n00:00:01 Sending Data...\n"
                "00:00:02 FATAL ERROR -  circuit apparently dropped\n",
       1, false, kBackendFailed, "127.0.0.1 port 9 dropped the connection during the data"},
      {"00:00:00 Filter: /nonexistent/filter < /tmp/x\n00:00:00 FATAL ERROR -  Filter failed\n", 1,
       false, kBackendStop, "the filter program /nonexistent/filter cannot be run: no such file"},
      {"00:00:00 Filter: 'no such filter' < /tmp/x\n00:00:00 FATAL ERROR -  Data filter failed\n",
       2, false, kBackendStop, "the filter program no such filter is in no folder of PATH"},
      {"00:00:00 Filter: false < /tmp/x\n00:00:00 FATAL ERROR -  Filter failed\n", 1, false,
       kBackendFailed, "the filter failed: false < /tmp/x"},
      {"00:00:01 FATAL ERROR -  Received SIGTERM signal.\n", 2, false, kBackendFailed,
       "SIGTERM that did not come from the spooler"},
      {"00:00:01 FATAL ERROR -  Received SIGHUP signal.\n", 2, false, kBackendFailed,
       "tpfeed was ended by a SIGHUP that did not come from the spooler"},
      {"00:00:01 Received SIGINT signal: job cut after 10 bytes\n"
       "00:00:01 FATAL ERROR -  Received SIGINT signal: the end of the job reached the server\n",
       2, false, kBackendFailed, "tpfeed was ended by a SIGINT that did not come from the spooler"},
      {"00:00:01 FATAL ERROR -  Received SIGTERM signal after the data: the end of the job did not reach the "
       "server (connection aborted)\n",
       2, false, kBackendFailed, "tpfeed was ended by a SIGTERM that did not come from the spooler"},
      {"00:00:01 FATAL ERROR -  Received SIGTERM signal: the end of the job reached the server\n", 2, true,
       kBackendCancel, ""},
      {"00:00:00 FATAL ERROR -  value of tpfd_f= too long\n", 2, false, kBackendStop,
       "value of tpfd_f= too long"},
      {"00:00:00 FATAL ERROR -  delivery failed: connection reset by the server after every byte was acknowledged\n",
       1, false, kBackendFailed,
       "delivery failed: connection reset by the server after every byte was acknowledged (a printer that ends "
       "every job with a reset can be trusted so with resetok=enable)"},
      {"00:00:00 FATAL ERROR -  something new\n", 1, false, kBackendFailed, "something new"},
      {"", 2, false, kBackendStop, "tpfeed ended with status 2"},
      {"", 3, false, kBackendFailed, "tpfeed ended with status 3"},
      {"", -SIGKILL, false, kBackendFailed, "tpfeed was ended by signal 9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.log + " / " + std::to_string(c.code));
    Verdict v = verdict_of(c.log, c.code, c.cancelled);
    EXPECT_EQ(v.code, c.expected);
    // An empty expectation is compared for equality, because find("") succeeds on any text and
    // would let an unwanted reason pass.
    if (c.reason[0] == '\0')
      EXPECT_EQ(v.reason, "");
    else
      EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
  }
  // A printcap that tpfeed could not open: the reason names the file and the error.
  Verdict v = verdict_of(
      "00:00:00 FATAL ERROR -  get_server_info: No printcap or print data entry for device\n", 2,
      false, "/nonexistent/printcap");
  // The folder does not exist, so the system's own words for that error must be part of the
  // reason.
  EXPECT_EQ(v.code, kBackendStop);
  EXPECT_EQ(v.reason, "cannot read the printcap /nonexistent/printcap: no such file or directory");
}

// A device URI's host without a port and without a printcap entry: an address (or a name that
// resolves) gets the hint that the port is missing.
TEST(BackendVerdict, AnAddressWithoutAnEntryIsToldToAddItsPort) {
  // The printcap line is there, so the verdict is about a missing entry and not about an
  // unreadable file; the hint is added to that reason.
  const std::string log = "\t\t Printcap file: /etc/tpfeed/printcap\n"
                          "00:00:00 FATAL ERROR -  get_server_info: No printcap or print data entry for device\n";
  // Three hosts get a hint and the path gets none. The IPv6 address is bare in the sentence but in
  // brackets in the example URI, where its colons would otherwise run into the port.
  const struct {
    const char *host, *hint;
  } cases[] = {
      {"10.0.0.5", "; if 10.0.0.5 is the print server, add :PORT (e.g. tpfeed://10.0.0.5:9100/)"},
      {"::1", "; if ::1 is the print server, add :PORT (e.g. tpfeed://[::1]:9100/)"},
      {"localhost", "; if localhost is the print server, add :PORT (e.g. tpfeed://localhost:9100/)"},
      {"/var/spool/lpd/q1/q1.dev", ""},
  };
  for (const auto &c : cases) {
    LogReport r("/etc/tpfeed/printcap", c.host);
    std::string out;
    r.feed(log.data(), log.size(), out);
    // No finish is needed: the log ends with a newline, so its last line is complete after feed.
    // The reason is compared whole, which also shows that nothing follows the hint.
    Verdict v = r.verdict(status_of(2), false);
    EXPECT_EQ(v.code, kBackendStop);
    EXPECT_EQ(v.reason, "no entry with lp=" + std::string(c.host) + " in the printcap /etc/tpfeed/printcap" + c.hint);
  }
}

// The units are steps of 1000 and the division cuts off: 65536 / 1000 gives 65 and 4194304 /
// 1000000 gives 4. 999 is the last count told in bytes.
TEST(BackendReport, ProgressInPlainWords) {
  EXPECT_EQ(progress_words(0), "Sending the job: 0 bytes so far");
  EXPECT_EQ(progress_words(999), "Sending the job: 999 bytes so far");
  EXPECT_EQ(progress_words(65536), "Sending the job: 65 kB so far");
  EXPECT_EQ(progress_words(4'194'304), "Sending the job: 4 MB so far");
}

// A run that fails three times, connects and finishes. The expected text holds every log line as
// DEBUG, followed directly by the message it gives rise to, if any, so the order of the two is
// checked as well.
TEST(BackendReport, TurnsAJobLogIntoMessagesWhateverTheReadSizes) {
  // A limit of 399 retries means 400 tries in the messages. The failures name their causes by
  // error numbers, 111 for a refused connection and 110 for one that timed out, or in words. The
  // poll in the middle of the data ("@ offset 12") gives no INFO line of its own.
  const std::string log =
      "In tpfeed (REV=V4.03a: SYSV SOCK  LING=1) Jan  1 00:00:00 2030\n"
      "TCP/IP INTERFACE=SOCKETS\n"
      "00:00:00 Printer Name is lp=p1\n"
      "\t\t Printcap file: printcap\n"
      "         Max Retries: 399.\n"
      "         Connecting to Server: 192.168.1.20, Port: 9100\n"
      "00:00:00 Connect failed. errno = 111.\n"
      "00:00:01 Connect failed. errno = 110.\n"
      "00:00:03 Connect failed: no answer from 192.168.1.20 port 9100 within 10 s\n"
      "00:00:13 Connection Established\n"
      "00:00:03 Polling printer\n"
      "00:00:03 Sending Data...\n"
      "00:00:03 Polling printer @ offset 12\n"
      "00:00:04 Transfer complete (12 bytes in 1 seconds)\n"
      "00:00:04 Waiting for the server to take the whole job\n"
      "00:00:14 Server did not confirm the end of the job (no close within 10 s); every byte was acknowledged\n"
      "00:00:14 Remote print complete\n";
  // The pauses told are 1, 2 and 3 s after the first, second and third failure.
  // connecting-to-device is set once, at the server's line, and cleared once, at the connection;
  // failed tries in between do not repeat it.
  const std::string expected =
      "DEBUG: In tpfeed (REV=V4.03a: SYSV SOCK  LING=1) Jan  1 00:00:00 2030\n"
      "DEBUG: TCP/IP INTERFACE=SOCKETS\n"
      "DEBUG: 00:00:00 Printer Name is lp=p1\n"
      "DEBUG: \t\t Printcap file: printcap\n"
      "DEBUG:          Max Retries: 399.\n"
      "DEBUG:          Connecting to Server: 192.168.1.20, Port: 9100\n"
      "INFO: Connecting to 192.168.1.20 port 9100\n"
      "STATE: +connecting-to-device\n"
      "DEBUG: 00:00:00 Connect failed. errno = 111.\n"
      "WARNING: connection refused by 192.168.1.20 port 9100; try 1 of 400, next in 1 s\n"
      "DEBUG: 00:00:01 Connect failed. errno = 110.\n"
      "WARNING: no answer from 192.168.1.20 port 9100 (connection timed out); try 2 of 400, "
      "next in 2 s\n"
      "DEBUG: 00:00:03 Connect failed: no answer from 192.168.1.20 port 9100 within 10 s\n"
      "WARNING: no answer from 192.168.1.20 port 9100 within 10 s; try 3 of 400, next in 3 s\n"
      "DEBUG: 00:00:13 Connection Established\n"
      "INFO: Connected to 192.168.1.20 port 9100\n"
      "STATE: -connecting-to-device\n"
      "DEBUG: 00:00:03 Polling printer\n"
      "INFO: Polling the printer\n"
      "DEBUG: 00:00:03 Sending Data...\n"
      "INFO: Sending the job\n"
      "DEBUG: 00:00:03 Polling printer @ offset 12\n"
      "DEBUG: 00:00:04 Transfer complete (12 bytes in 1 seconds)\n"
      "INFO: Sent 12 bytes in 1 s\n"
      "DEBUG: 00:00:04 Waiting for the server to take the whole job\n"
      "INFO: Waiting for the printer to finish\n"
      "DEBUG: 00:00:14 Server did not confirm the end of the job (no close within 10 s); every byte was acknowledged\n"
      "WARNING: 192.168.1.20 port 9100 did not confirm the end of the job (no close within 10 s); every byte was "
      "acknowledged, so the job counts as printed\n"
      "DEBUG: 00:00:14 Remote print complete\n"
      "INFO: The printer took the whole job\n";
  // Log data arrives cut at any place. One byte at a time, seven at a time and all at once must
  // give the same messages, so a line has to be held back until its newline has come.
  for (size_t chunk : {size_t{1}, size_t{7}, log.size()}) {
    SCOPED_TRACE(chunk);
    // A new report for each size, since it remembers the server, the tries and an unfinished line.
    LogReport r;
    std::string out;
    for (size_t i = 0; i < log.size(); i += chunk)
      r.feed(log.data() + i, std::min(chunk, log.size() - i), out);
    r.finish(out);
    EXPECT_EQ(out, expected);
    // Failed tries alone are not fatal; only a FATAL ERROR line sets this.
    EXPECT_FALSE(r.saw_fatal());
  }
}

// A run that never connects, with lines in its log that look like the spooler's own messages.
// Those must come out behind "DEBUG: ", where the spooler does not act on them.
TEST(BackendReport, FailedTriesCountAgainstTheLimitAndEveryLineIsTheBackendsOwn) {
  LogReport r("", "p1");
  std::string out;
  // One retry allows two tries, so the second warning says "no tries left". A dropped connection
  // (104) counts as a try just like a failed connect (113).
  const std::string log =
      "         Max Retries: 1.\n"
      "         Connecting to Server: 127.0.0.1, Port: 9\n"
      "00:00:00 Stability read failed. errno = 104.\n"
      "00:00:01 Connect failed. errno = 113.\n"
      "00:00:-5 FATAL ERROR -  can't connect to the printer. retries exhausted\n"
      "STATE: +pwned\n"
      "ERROR: Toner!!\n"
      "00:00:03 Odd \x01\x7f\xc3\xa9\ttab";  // no newline: the run ended mid-line
  r.feed(log.data(), log.size(), out);
  r.finish(out);
  // The four bytes outside printable ASCII turn into four question marks, the two of the UTF-8
  // letter one each, while the tab stays. The unfinished last line is told too, and after it
  // connecting-to-device is cleared, as no connection did that.
  EXPECT_EQ(out,
            "DEBUG:          Max Retries: 1.\n"
            "DEBUG:          Connecting to Server: 127.0.0.1, Port: 9\n"
            "INFO: Connecting to 127.0.0.1 port 9\n"
            "STATE: +connecting-to-device\n"
            "DEBUG: 00:00:00 Stability read failed. errno = 104.\n"
            "WARNING: 127.0.0.1 port 9 dropped the connection at once (connection reset by peer); "
            "try 1 of 2, next in 1 s\n"
            "DEBUG: 00:00:01 Connect failed. errno = 113.\n"
            "WARNING: no route to 127.0.0.1 port 9; try 2 of 2, no tries left\n"
            "DEBUG: 00:00:-5 FATAL ERROR -  can't connect to the printer. retries exhausted\n"
            "DEBUG: STATE: +pwned\n"
            "DEBUG: ERROR: Toner!!\n"
            "DEBUG: 00:00:03 Odd ????\ttab\n"
            "STATE: -connecting-to-device\n");
  // The negative seconds in that line's time stamp must not hide the fatal error.
  EXPECT_TRUE(r.saw_fatal());
  // Without a limit the count goes on; a socket failure pauses like a refused connect, and a
  // server that closes in the stability wait is a failed try too.
  LogReport u;
  // out is shared with the first report, so its text has to go before the searches below.
  out.clear();
  // Without a limit there is no total: the warnings say "try 1" and "try 2" without "of".
  const std::string unlimited = "         Max Retries: Unlimited\n"
                                "         Connecting to Server: 127.0.0.9, Port: 9100\n"
                                "00:00:00 Socket failed. errno = 24.\n"
                                "00:00:01 Server closed the connection during the stability wait.\n";
  u.feed(unlimited.data(), unlimited.size(), out);
  EXPECT_NE(out.find("WARNING: cannot make a socket: too many open files; try 1, next in 1 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("WARNING: 127.0.0.9 port 9100 closed the connection during the stability wait; try 2, next in 2 s\n"),
      std::string::npos)
      << out;
}

// The three arguments are the environment's value, whether the program runs with privileges, and
// the built-in path. The first is taken only when it is absolute and there are no privileges; a
// relative, empty or unset value falls back to the built-in path.
TEST(BackendProgram, EnvironmentOverrideOnlyForUnprivilegedAbsolutePaths) {
  EXPECT_EQ(choose_program("/opt/t/tpfeed", false, "/usr/sbin/tpfeed"), "/opt/t/tpfeed");
  EXPECT_EQ(choose_program("/opt/t/tpfeed", true, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
  EXPECT_EQ(choose_program("t/tpfeed", false, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
  EXPECT_EQ(choose_program("", false, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
  EXPECT_EQ(choose_program(nullptr, false, "/usr/sbin/tpfeed"), "/usr/sbin/tpfeed");
}

// The INFO words of a cancelled job: the bytes tpfeed sent, from its log.
TEST(BackendReport, CancelledJobToldWithTheBytesSent) {
  // The log up to the start of the data. A cancel after these lines and without a count cannot be
  // told in bytes.
  const std::string sending = "00:00:00 Connection Established\n00:00:00 Sending Data...\n";
  // The count comes from the "job cut after" line, or from "Transfer complete" when the signal
  // came after the data. A log that never reached "Sending Data" means 0 bytes. When the data had
  // begun and no count follows, the words name just the phase.
  const struct {
    std::string log;
    const char *words;
  } cases[] = {
      {"00:00:00 FATAL ERROR -  Received SIGTERM signal.\n", "job cancelled after 0 bytes"},
      {sending + "00:00:01 Received SIGTERM signal: job cut after 1048576 bytes\n00:00:01 FATAL ERROR -  Received "
                 "SIGTERM signal: the end of the job did not reach the server (connection aborted)\n",
       "job cancelled after 1048576 bytes"},
      {sending + "00:00:01 Received SIGTERM signal: job cut after 4096 bytes\n", "job cancelled after 4096 bytes"},
      {sending + "00:00:01 Transfer complete (70001 bytes in 0 seconds)\n00:00:02 FATAL ERROR -  Received SIGTERM "
                 "signal after the data: the end of the job did not reach the server (connection aborted)\n",
       "job cancelled after 70001 bytes"},
      {sending, "job cancelled during the transfer"},  // killed before its log could say
  };
  for (const auto &c : cases) {
    LogReport r("", "p1");
    std::string out;
    // Asked right after feed: each of these logs ends with a newline.
    r.feed(c.log.data(), c.log.size(), out);
    EXPECT_EQ(r.cancelled_words(), c.words) << c.log;
  }
}

// ---- the backend program ------------------------------------------------------------------

std::string backend() { return bin_path("tpfeed-backend_t"); }

// The backend's environment as the spooler gives it: the device URI, and more.
Env device(const std::string &uri, Env more = {}) {
  // more is a copy, so the caller's list is not changed; the URI is added after the extra
  // variables.
  more.push_back("DEVICE_URI=" + uri);
  return more;
}

// The backend run with the device URI uri.
RunResult run_backend(const std::string &uri, const std::vector<std::string> &args, const std::string &input = "",
                      const std::string &cwd = "", Env more = {}) {
  // Arguments follow the order the spooler uses: job number, user, title, copies, options and,
  // when there is one, the file. Without a file the document is the input given here. cwd matters
  // for the printcap tests, as this build's printcap paths are relative.
  return run(backend(), args, input, cwd, 120, device(uri, std::move(more)));
}

// Compares whole lines, so a message quoted inside a DEBUG line does not count as the message
// itself.
bool has_line(const std::string &text, const std::string &line) {
  for (const std::string &l : lines_of(text))
    if (l == line) return true;
  return false;
}

// rfind with position 0 looks at the line's start and nowhere else.
bool has_line_starting(const std::string &text, const std::string &start) {
  for (const std::string &l : lines_of(text))
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// The private log folder named in the backend's "running" line.
std::string log_folder(const std::string &err) {
  // Skips the 4 characters of "log=" and stops at the next space or line end: found at 10 with its
  // end at 40, the path is the 26 characters from 14. "" means that tpfeed was never started.
  size_t at = err.find("log=/tmp/tpfeed-backend.");
  if (at == std::string::npos) return "";
  size_t end = err.find_first_of(" \n", at);
  return err.substr(at + 4, end - at - 4);
}

// The path in the "job log is kept as" line, or "".
std::string kept_log(const std::string &err) {
  const std::string head = "DEBUG: tpfeed's job log is kept as ";
  for (const std::string &l : lines_of(err))
    if (l.rfind(head, 0) == 0) return l.substr(head.size());
  return "";
}

// Without arguments the backend lists devices. The same folder is used in three states: without a
// printcap, with a directory in its place, and with a real one. The generic line must come first
// each time, so a missing or unreadable printcap does not hide the device type.
TEST(BackendRun, DiscoveryListsTheGenericDeviceAndEveryPrinterOfItsPrintcap) {
  TempDir dir;
  // The folder is the working directory, where this build looks for its printcap files.
  RunResult r = run(backend(), {}, "", dir.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "network tpfeed \"Unknown\" \"tpfeed network print server\"\n");
  EXPECT_NE(r.err.find("DEBUG: no printcap printcap: no tpfeed printers to list\n"), std::string::npos) << r.err;
  // A printcap the spooler's user cannot read lists nothing, but says so.
  mkdir(dir.file("backend-printcap").c_str(), 0700);
  r = run(backend(), {}, "", dir.path());
  EXPECT_EQ(r.out, "network tpfeed \"Unknown\" \"tpfeed network print server\"\n");
  EXPECT_NE(r.err.find("WARNING: the printcap backend-printcap is not a plain file; its printers are not listed\n"),
            std::string::npos)
      << r.err;
  // The directory has to go before a file can be written under the same name.
  rmdir(dir.file("backend-printcap").c_str());
  write_file(dir.file("backend-printcap"),
             "net1|first:\\\n\t:lp=net1:tpfd_n=10.0.0.1:\nnet2:lp=net2:tpfd_n=10.0.0.2:\n");
  r = run(backend(), {}, "", dir.path());
  // Each printer is listed under its lp= name, in the order of the file.
  EXPECT_EQ(r.out,
            "network tpfeed \"Unknown\" \"tpfeed network print server\"\n"
            "network tpfeed://net1/ \"Unknown\" \"net1 (tpfeed printcap)\"\n"
            "network tpfeed://net2/ \"Unknown\" \"net2 (tpfeed printcap)\"\n");
  // Three arguments fit neither the listing (none) nor a job (five or six), so the usage text is
  // expected with a failure code.
  r = run(backend(), {"1", "user", "title"});
  EXPECT_EQ(r.exit_status, kBackendFailed);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
}

// pi=5 is a good option, so the refusal must come from the second one. A wrong URI cannot mend
// itself, hence kBackendStop and not a retry.
TEST(BackendRun, BadUriOptionStopsTheQueueWithAnErrorLine) {
  RunResult r = run_backend("tpfeed://127.0.0.1:9100/?pi=5&filter=x", {"1", "user", "title", "1", ""}, "data");
  EXPECT_EQ(r.exit_status, kBackendStop);
  EXPECT_TRUE(has_line_starting(r.err, "ERROR: the device URI option \"filter\" is not supported"));
  EXPECT_EQ(log_folder(r.err), "");  // refused before anything ran
}

// Two copies of a file are two runs of tpfeed and two connections. The title and the job options
// carry shell characters to show that neither finds its way to a command line.
TEST(BackendRun, FileIsSentOncePerCopyAndNothingIsLeftBehind) {
  // Started before the backend, as the port it got is part of the URI.
  FakeServer srv;
  TempDir dir;
  write_file(dir.file("job"), "a\nb\n");
  RunResult r = run_backend("tpfeed://127.0.0.1:" + srv.port_str() + "/",
                            {"42", "user", "title; rm -rf x", "2", "opt=$(x)", dir.file("job")});
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  // Both connections must be finished before their bytes are read, or a part of the second could
  // still be missing.
  ASSERT_TRUE(srv.wait_done(2));
  EXPECT_EQ(srv.connections(), 2);
  // In text mode a carriage return follows each line feed and a form feed ends the job: 4 bytes in
  // the file, 7 on the wire.
  EXPECT_EQ(srv.received(0), "a\n\rb\n\r\f");
  EXPECT_EQ(srv.received(1), "a\n\rb\n\r\f");
  EXPECT_TRUE(has_line(r.err, "STATE: +connecting-to-device"));
  EXPECT_TRUE(has_line(r.err, "INFO: Connected to 127.0.0.1 port " + srv.port_str()));
  EXPECT_TRUE(has_line(r.err, "STATE: -connecting-to-device"));
  EXPECT_TRUE(has_line(r.err, "INFO: The printer took the whole job"));
  EXPECT_FALSE(has_line_starting(r.err, "ERROR:"));
  EXPECT_EQ(r.err.find("rm -rf"),
            std::string::npos);  // title and job options stay off the command line
  EXPECT_EQ(r.err.find("opt="), std::string::npos);
  std::string folder = log_folder(r.err);
  ASSERT_NE(folder, "");
  // The private folder goes away with the job.
  EXPECT_FALSE(file_exists(folder));
  EXPECT_EQ(kept_log(r.err), "");  // the log of a successful job is deleted
}

// Three copies are asked for, but standard input can be read only once, so one connection is
// expected.
TEST(BackendRun, BinaryModeFromStandardInputIsSentOnceWhole) {
  FakeServer srv;
  // The length is given because the first byte is a NUL, which would end the literal at once.
  std::string data("\x00\x1b\n\xff", 4);
  for (unsigned i = 0; data.size() < 300000; ++i)
    data += static_cast<char>(i * 7919u % 251u);  // more than a pipe holds
  RunResult r = run_backend("tpfeed://127.0.0.1:" + srv.port_str() + "/?text=disable",
                            {"43", "user", "title", "3", ""}, data);
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.connections(), 1);
  // With text=disable the bytes arrive unchanged but for one \x04 at the end. The raw mode used
  // for a PDF further down adds nothing at all.
  EXPECT_EQ(srv.received(0), data + "\x04");
}

// The backend follows a log in its own folder, but the printcap moves it elsewhere during the run.
// The messages must go on after the move.
TEST(BackendRun, PrintcapNameKeepsThePrintcapLogSettingsAndIsFollowedAfterTheRename) {
  FakeServer srv;
  TempDir dir;
  // tpfd_lognm gives the log its final name and tpfd_ld=keep makes tpfeed leave it after a good
  // job.
  write_file(dir.file("printcap"),
             "p1|test printer:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() +
                 ":tpfd_lognm=" + dir.file("job.log") + ":tpfd_ld=keep:\n");
  // A bare name without a port or slash: server and port come from the printcap in the working
  // directory.
  RunResult r = run_backend("tpfeed://p1", {"44", "user", "title", "1", ""}, "x\n", dir.path());
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), "x\n\r\f");
  // The log went to the printcap's name and stayed there; its lines after the rename still
  // reached the spooler.
  EXPECT_NE(read_file(dir.file("job.log")).find("Remote print complete"), std::string::npos);
  // This message belongs to the log's last lines, written after the rename, so it proves that the
  // backend kept reading.
  EXPECT_TRUE(has_line(r.err, "INFO: The printer took the whole job")) << r.err;
  EXPECT_EQ(kept_log(r.err), dir.file("job.log"));  // kept where the printcap put it
}

// A rename does not work across file systems, so here the log ends up in a new file with the old
// content. A reader that starts the new file from the beginning would tell the first lines twice.
TEST(BackendRun, LogCopiedToAnotherFileSystemIsStillFollowed) {
  struct stat tmp_st, shm_st;
  // Different device numbers mean different file systems; where both folders are on the same one
  // the test has nothing to show and is skipped.
  if (stat("/tmp", &tmp_st) != 0 || stat("/dev/shm", &shm_st) != 0 ||
      tmp_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system other than /tmp's";
  // An array and not a pointer, because mkdtemp writes the real name over the X's.
  char shm[] = "/dev/shm/tpfeed-backend-test.XXXXXX";
  ASSERT_NE(mkdtemp(shm), nullptr);
  const std::string log = std::string(shm) + "/job.log";
  FakeServer srv;
  TempDir dir;
  // No "_ld=keep": the successful job deletes its log, and the backend must still see its end.
  write_file(dir.file("printcap"), "p2:\\\n\t:lp=p2:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() +
                                       ":tpfd_lognm=" + log + ":\n");
  RunResult r = run_backend("tpfeed://p2/", {"48", "user", "title", "1", ""}, "y\n", dir.path());
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  EXPECT_TRUE(has_line(r.err, "DEBUG: \t\t log file renamed to " + log)) << r.err;
  EXPECT_TRUE(has_line(r.err, "INFO: The printer took the whole job")) << r.err;
  // The log's first line is found from the front and from the back at the same place, so it
  // appears no more than once.
  EXPECT_EQ(r.err.find("In tpfeed_t"), r.err.rfind("In tpfeed_t"));  // no line read twice
  // tpfeed has deleted its log by now, so the folder is empty and rmdir can remove it.
  EXPECT_FALSE(file_exists(log));
  rmdir(shm);
}

// The printcap exists but has no entry of that name. No retry mends this, so the queue stops, and
// the error line carries both the reason and the place of the log.
TEST(BackendRun, UnknownPrinterStopsTheQueueWithTheReason) {
  TempDir dir;
  write_file(dir.file("printcap"), "other:\\\n\t:lp=other:tpfd_n=127.0.0.1:tpfd_p=9:\n");
  RunResult r = run_backend("tpfeed://nosuch/", {"45", "user", "title", "1", ""}, "x", dir.path());
  EXPECT_EQ(r.exit_status, kBackendStop);
  std::string kept = kept_log(r.err);  // a failed job keeps its log, and the reason names it
  ASSERT_NE(kept, "");
  // Position 0 means that the path starts so: the kept log lies directly under /tmp and not in the
  // private folder that was removed.
  EXPECT_EQ(kept.rfind("/tmp/tpfd", 0), 0u);
  EXPECT_TRUE(has_line(r.err, "ERROR: no entry with lp=nosuch in the printcap printcap; job log "
                              "kept as " + kept))
      << r.err;
  EXPECT_NE(read_file(kept).find("No printcap or print data entry"), std::string::npos);
  // A kept log stays on the disk after the backend ends, so the test removes it; the other tests
  // of failed and cancelled jobs do the same.
  unlink(kept.c_str());
}

// A refused port may open again, so this gives kBackendFailed and leaves the next step to the
// spooler's policy, unlike the missing entry above.
TEST(BackendRun, RefusedPortFailsWithTheReasonAfterTheRetries) {
  // Gives a port on which nobody listens, so the connect is refused at once and the test need not
  // wait for a timeout.
  ClosedPort port;
  RunResult r = run_backend("tpfeed://127.0.0.1:" + port.port_str() + "/?retry=0",
                            {"46", "user", "title", "1", ""}, "x");
  EXPECT_EQ(r.exit_status, kBackendFailed);
  const std::string refused = "connection refused by 127.0.0.1 port " + port.port_str();
  // The total after "of" is left out, as it is not what this test is about.
  EXPECT_TRUE(has_line_starting(r.err, "WARNING: " + refused + "; try 1 of ")) << r.err;
  EXPECT_TRUE(has_line(r.err, "STATE: -connecting-to-device"));
  std::string kept = kept_log(r.err);
  ASSERT_NE(kept, "");
  EXPECT_TRUE(has_line_starting(r.err, "ERROR: gave up after ")) << r.err;
  struct stat st;  // kept under a fresh name of its own, for its owner only
  // lstat does not follow a symbolic link, so a link under that name would fail the check for a
  // regular file.
  ASSERT_EQ(lstat(kept.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Position 0: the kept file begins with tpfeed's first log line, so the log is there from its
  // start.
  EXPECT_EQ(read_file(kept).find("In "), 0u);
  // The order within the error line is checked here: the last failure first, then the place of the
  // log.
  EXPECT_NE(r.err.find("; the last: " + refused + "; job log kept as " + kept + "\n"),
            std::string::npos)
      << r.err;
  unlink(kept.c_str());
}

// The cancel arrives while tpfeed sleeps between two tries. It must reach tpfeed through the
// backend, end the pause early and keep copies 2 and 3 from starting.
TEST(BackendRun, CancelDuringTheConnectBackOffReachesTpfeed) {
  ClosedPort port;
  TempDir dir;
  write_file(dir.file("job"), "x\n");
  // A file and three copies, so that further runs would follow without the cancel; 20 retries keep
  // the first run busy long enough.
  Child c(backend(), {"47", "user", "title", "3", "", dir.file("job")}, "", "",
          device("tpfeed://127.0.0.1:" + port.port_str() + "/?retry=20"));
  // The first failure at once, the second after a pause of 1 second: cancelled in the 2-second pause.
  ASSERT_TRUE(c.wait_for_err("; try 2 of ", 10));
  // Sent to the backend alone; that tpfeed got it as well is seen from its own FATAL ERROR line
  // below.
  c.signal(SIGTERM);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.term_signal, SIGTERM) << r.err;  // the spooler's cancel: ended by its signal
  // The time of the whole run, with the 1-second pause before the second try in it.
  EXPECT_LT(r.seconds, 4.0);
  EXPECT_NE(r.err.find("FATAL ERROR -  Received SIGTERM signal.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(has_line_starting(r.err, "ERROR:")) << r.err;  // a cancel is no failure
  EXPECT_EQ(r.err.find("copy 2 of 3"), std::string::npos);  // no further copy is started
  std::string folder = log_folder(r.err);
  ASSERT_NE(folder, "");
  // The folder is removed after a cancel too; the log was moved out of it before.
  EXPECT_FALSE(file_exists(folder));
  std::string kept = kept_log(r.err);
  ASSERT_NE(kept, "");
  // The backend adds its own line after tpfeed's last one. "before the transfer" is right here, as
  // no connection was ever made.
  EXPECT_NE(read_file(kept).find("Received SIGTERM signal.\n"
                                  "tpfeed-backend: the spooler cancelled the job before the "
                                  "transfer\n"),
            std::string::npos);
  unlink(kept.c_str());
}

// A printer that has stopped reading: the cancel cuts the job within a second, an ordinary cancel
// told as INFO, with no warning or error.
TEST(BackendRun, CancelOfAStalledTransferEndsWithinASecond) {
  // The server takes the connection and then reads nothing for far longer than the test lasts.
  FakeServer srv(ConnScript().pause_after(0, 30000));
  // 8 MiB are more than the socket buffers on both sides are expected to hold, so tpfeed is stuck
  // in the middle of the data when the cancel comes.
  Child c(backend(), {"49", "user", "title", "1", ""}, random_bytes(8 << 20, 3), "",
          device("tpfeed://127.0.0.1:" + srv.port_str() + "/?text=disable"));
  // Waits for the connection and then for the message about the data, so that the signal falls
  // into the transfer and not into the start.
  ASSERT_TRUE(wait_until([&] { return srv.connections() == 1; }, 10));
  ASSERT_TRUE(c.wait_for_err("INFO: Sending the job\n", 10));
  // Taken before the signal is sent, so the measured time covers the whole cancel.
  double cancelled = now_seconds();
  c.signal(SIGTERM);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.term_signal, SIGTERM) << r.err;  // the spooler's cancel: ended by its signal
  EXPECT_LT(now_seconds() - cancelled, 1.5);
  EXPECT_TRUE(has_line_starting(r.err, "INFO: job cancelled after ")) << r.err;
  EXPECT_FALSE(has_line_starting(r.err, "WARNING:")) << r.err;
  EXPECT_FALSE(has_line_starting(r.err, "ERROR:")) << r.err;
  // The backend must not have had to kill tpfeed: the cut is tpfeed's own work.
  EXPECT_EQ(r.err.find("did not end within"), std::string::npos) << r.err;
  std::string kept = kept_log(r.err);
  ASSERT_NE(kept, "");
  std::vector<std::string> log = lines_of(read_file(kept));
  // Three lines are needed for the index below: the cut, tpfeed's fatal error and the backend's
  // closing line.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.back(), "tpfeed-backend: the spooler cancelled the job during the transfer");
  const std::string cut = log[log.size() - 3];
  EXPECT_NE(cut.find("Received SIGTERM signal: job cut after "), std::string::npos) << cut;
  // The INFO line gives the count of the log's cut line.
  const size_t at = cut.find("after ") + 6;
  // From "job cut after 4096 bytes" this takes "4096", the text between "after " and the next
  // space, and expects the same number in the spooler's message.
  EXPECT_TRUE(has_line_starting(r.err, "INFO: job cancelled after " + cut.substr(at, cut.find(' ', at) - at) +
                                           " bytes; job log kept as "))
      << r.err;
  unlink(kept.c_str());
}

// A tpfeed that holds the cancel (tpfd_cancel=finish) while the printer reads nothing: the
// backend's kill after its grace is the last resort.
TEST(BackendRun, CancelThatTpfeedHoldsKillsItAfterTheGrace) {
  FakeServer srv(ConnScript().pause_after(0, 30000));
  TempDir dir;
  // tpfd_cancel=finish makes tpfeed go on with the job after a SIGTERM, and as the printer reads
  // nothing it would not end by itself in the test's time.
  write_file(dir.file("printcap"), "p3:\\\n\t:lp=p3:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() +
                                       ":tpfd_text=disable:tpfd_cancel=finish:\n");
  Child c(backend(), {"50", "user", "title", "1", ""}, random_bytes(8 << 20, 3), dir.path(), device("tpfeed://p3/"));
  ASSERT_TRUE(c.wait_for_err("INFO: Sending the job\n", 10));
  double cancelled = now_seconds();
  c.signal(SIGTERM);
  RunResult r = c.wait(20);
  EXPECT_EQ(r.term_signal, SIGTERM) << r.err;  // the spooler's cancel: ended by its signal
  // The grace and 2 s more for a slow machine; without the kill the server's long pause would
  // break this bound.
  EXPECT_LT(now_seconds() - cancelled, 2 + 2.0);  // the grace of this build is 2 s
  EXPECT_TRUE(has_line(r.err, "DEBUG: tpfeed did not end within 2 s of the cancel: killed"));
  // No byte count here: tpfeed was killed before it could log one, so the words fall back to the
  // phase.
  EXPECT_TRUE(has_line_starting(r.err, "INFO: job cancelled during the transfer; job log kept as ")) << r.err;
  std::string kept = kept_log(r.err);
  ASSERT_NE(kept, "");
  std::vector<std::string> log = lines_of(read_file(kept));
  ASSERT_FALSE(log.empty());
  // The closing line tells the kill as well, which sets this log apart from that of a cancel
  // tpfeed obeyed.
  EXPECT_EQ(log.back(),
            "tpfeed-backend: the spooler cancelled the job during the transfer; tpfeed was killed "
            "2 s after its SIGTERM");
  unlink(kept.c_str());
}

// Two things at once: the content type selects raw mode although the URI names no mode, and the
// backend hands its own printcap to tpfeed.
TEST(BackendRun, DocumentThatIsNotTextIsSentUnchangedAndItsOwnPrintcapIsRead) {
  FakeServer srv;
  TempDir dir;
  // Only the backend's own printcap names the printer; tpfeed's built-in one does not exist.
  write_file(dir.file("backend-printcap"),
             "net1:\\\n\t:lp=net1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":\n");
  // The random bytes in the middle would show any conversion, such as a carriage return added to a
  // line feed.
  const std::string pdf = "%PDF-1.4\n" + random_bytes(5000, 9) + "\n%%EOF\n";
  RunResult r = run_backend("tpfeed://net1/", {"50", "user", "title", "1", ""}, pdf, dir.path(),
                            {"CONTENT_TYPE=application/pdf"});
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_EQ(srv.received(0), pdf);  // raw: not a byte added
  // The log must name the mode, so the bytes are not equal by chance.
  EXPECT_NE(r.err.find(" Data output in raw mode\n"), std::string::npos) << r.err;
  EXPECT_TRUE(has_line(r.err, "DEBUG: \t\t Printcap file: backend-printcap")) << r.err;
}

// A filter inherits tpfeed's standard error. If that were the backend's own, the filter could set
// printer states or raise errors at the spooler, so its output has to come back marked as
// something tpfeed said.
TEST(BackendRun, WhatTpfeedAndItsFilterWriteReachesTheSpoolerOnlyAsTheBackendsLines) {
  FakeServer srv;
  TempDir dir;
  // The script writes two false spooler messages and a terminal escape to standard error, then
  // passes the job through with cat so that the run still succeeds. It needs mode 0755 to be run.
  write_file(dir.file("noisy"),
             "#!/bin/sh\nprintf 'STATE: +pwned\\nERROR: Toner!!\\n\\033]0;x\\n' >&2\ncat\n", 0755);
  write_file(dir.file("printcap"), "p1:\\\n\t:lp=p1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() +
                                       ":tpfd_f=" + dir.file("noisy") + ":\n");
  RunResult r = run_backend("tpfeed://p1/", {"51", "user", "title", "1", ""}, "x\n", dir.path());
  EXPECT_EQ(r.exit_status, kBackendOk) << r.err;
  EXPECT_TRUE(has_line(r.err, "DEBUG: tpfeed said: STATE: +pwned")) << r.err;
  EXPECT_TRUE(has_line(r.err, "DEBUG: tpfeed said: ERROR: Toner!!")) << r.err;
  // The escape byte is replaced by a question mark; the printable rest of the sequence stays
  // readable.
  EXPECT_TRUE(has_line(r.err, "DEBUG: tpfeed said: ?]0;x")) << r.err;
  // Beyond the three known lines, each line of the run must start with one of the backend's own
  // prefixes. ERROR and WARNING are not among them, as this job succeeds at the first try.
  for (const std::string &l : lines_of(r.err)) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(l.rfind("DEBUG: ", 0) == 0 || l.rfind("INFO: ", 0) == 0 ||
                l.rfind("STATE: -connecting", 0) == 0 || l.rfind("STATE: +connecting", 0) == 0);
    // printable must find nothing to change, so no control byte has got through in any line.
    EXPECT_EQ(printable(l), l);
  }
}

}  // namespace
