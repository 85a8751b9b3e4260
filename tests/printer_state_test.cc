// What the backend makes of a printer's SNMP data: state keywords from the error bits and the
// supply levels, the STATE:, ATTR: marker-* and PAGE: lines, the side channel's state bits and
// SNMP answers; the community from snmp.conf; a session's bounded wait for a silent printer, also
// as tpfeed-check's probe meets it.
#include <cups/sidechannel.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "spooler/printer_state.h"
#include "backend/printer_watch.h"
#include "spooler/snmp.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"
#include "tests/loopback.h"
#include "util/clock.h"

namespace {

using Words = std::vector<std::string>;

// Builds one row of the supply table. The index is fixed at 1, so a test that needs another index
// sets it afterwards. An empty colorant stands for a supply that names no colour.
Supply supply(int supply_class, int type, long long level, long long max, std::string name = "s",
              std::string colorant = "") {
  Supply s;
  s.index = 1;
  s.supply_class = supply_class;
  s.type = type;
  s.level = level;
  s.max_capacity = max;
  s.description = std::move(name);
  s.colorant = std::move(colorant);
  return s;
}

// Sets the error bits and nothing else, so what a test sees can't come from status or supplies. A
// plain literal stops at its first NUL byte when it becomes a std::string; bit strings that
// contain a zero byte must be passed with an explicit length.
PrinterSnapshot with_errors(std::string bits) {
  PrinterSnapshot p;
  p.have_errors = true;
  p.error_bits = std::move(bits);
  return p;
}

// Leaves have_errors false, so the supply levels alone decide the result.
PrinterSnapshot with_supplies(std::vector<Supply> s) {
  PrinterSnapshot p;
  p.have_supplies = true;
  p.supplies = std::move(s);
  return p;
}

// The bits count from the top of the first byte: 0x80 is low paper, 0x40 no paper, 0x20 low toner,
// 0x10 no toner, 0x08 door open, 0x04 jammed, 0x02 offline. The string "\x88" is 0x80 + 0x08 and
// so gives two keywords. In the second byte, 0xc8 is 0x80 + 0x40 + 0x08: input tray missing,
// output tray missing, output full.
TEST(PrinterState, KeywordsFromErrorBitsAndSupplyLevels) {
  const struct {
    const char *what;
    PrinterSnapshot snap;
    Words keywords;
  } cases[] = {
      {"nothing read", PrinterSnapshot{}, {}},
      {"no error bits", with_errors(std::string(2, '\0')), {}},
      {"no paper", with_errors("\x40"), {"media-empty"}},
      {"input tray empty (second byte) and no paper: one keyword", with_errors(std::string("\x40\x04", 2)),
       {"media-empty"}},
      {"low paper and door open", with_errors("\x88"), {"media-low-report", "door-open"}},
      {"jammed, offline", with_errors("\x06"), {"media-jam", "offline"}},
      {"low toner, no toner", with_errors("\x30"), {"toner-low-report", "toner-empty"}},
      {"trays missing, output full", with_errors(std::string("\x00\xc8", 2)),
       {"input-tray-missing", "output-tray-missing", "output-area-full"}},
      {"service requested alone: no keyword", with_errors("\x01"), {}},
      {"toner at 80 %", with_supplies({supply(3, 21, 80, 100)}), {}},
      {"toner cartridge at 5 %", with_supplies({supply(3, 21, 5, 100)}), {"toner-low-report"}},
      {"toner at 0", with_supplies({supply(3, 3, 0, 400)}), {"toner-empty"}},
      {"ink at 10 %", with_supplies({supply(3, 5, 40, 400)}), {"marker-supply-low-report"}},
      {"ink empty", with_supplies({supply(3, 6, 0, 100)}), {"marker-supply-empty"}},
      {"some left, unknown, no maximum: no keyword",
       with_supplies({supply(3, 21, -3, 100), supply(3, 21, -2, 100), supply(3, 21, 0, -2)}), {}},
      {"waste toner almost full, full", with_supplies({supply(4, 4, 95, 100), supply(4, 4, 100, 100)}),
       {"marker-waste-almost-full-report", "marker-waste-full"}},
      {"waste toner at 50 %", with_supplies({supply(4, 4, 50, 100)}), {}},
  };
  // Words are compared as vectors, so the order of the keywords counts too. For class 3 the level
  // is what is left: 40 of 400 is 10 % and already low. For class 4 it is how full the container
  // is, so 95 of 100 warns and 50 of 100 does not. Types 3 and 21 give toner keywords, the ink
  // types 5 and 6 the marker-supply ones.
  for (const auto &c : cases) EXPECT_EQ(state_keywords(c.snap), c.keywords) << c.what;

  // Both sources together: each keyword once.
  PrinterSnapshot both = with_errors("\x20");
  // The bit 0x20 says low toner and the supply at 2 of 100 says the same, so a plain concatenation
  // of both sources would repeat the keyword.
  both.have_supplies = true;
  both.supplies = {supply(3, 21, 2, 100)};
  EXPECT_EQ(state_keywords(both), Words{"toner-low-report"});
}

// The first argument is the previous look. A null pointer means there was none, which differs from
// a pointer to an empty list: the latter is a look that found nothing, after which there is
// nothing to clear.
TEST(PrinterState, StateLinesClearWhatThePrinterNoLongerShows) {
  const Words none, empty = {"media-empty"}, jam = {"media-jam", "offline"};
  // The first look clears every other keyword the backend can set.
  std::string cleared;
  // The expected text is built from known_state_keywords() in its own order, so a newly added
  // keyword is covered here without a change to the test.
  for (const std::string &k : known_state_keywords())
    if (k != "media-empty") cleared += (cleared.empty() ? "" : ",") + k;
  // The keyword that holds now is left out of the clearing line, and clearing comes before
  // setting.
  EXPECT_EQ(state_lines(nullptr, empty), "STATE: -" + cleared + "\nSTATE: +media-empty\n");
  // An unchanged state writes no line at all.
  EXPECT_EQ(state_lines(&empty, empty), "");
  EXPECT_EQ(state_lines(&empty, none), "STATE: -media-empty\n");
  EXPECT_EQ(state_lines(&empty, jam), "STATE: -media-empty\nSTATE: +media-jam,offline\n");
  EXPECT_EQ(state_lines(&none, empty), "STATE: +media-empty\n");
}

TEST(PrinterState, SupplyLevelsTypesAndColours) {
  const struct {
    long long level, max;
    int percent;
  } levels[] = {{80, 100, 80}, {1, 3, 33}, {0, 100, 0}, {150, 100, 100}, {-1, 100, -1},
                {-2, 100, -2}, {-3, 100, -3}, {-7, 100, -2}, {50, -2, -2}, {50, 0, -2},
                // the table's numbers are 32-bit; a larger one (a 64-bit counter's) is no level
                {2147483646, 2147483647, 99}, {LLONG_MAX, 1000, -2}, {50, LLONG_MAX, -2}};
  // The quotient is cut, not rounded: 1 of 3 gives 33, and 2147483646 of 2147483647 gives 99. A
  // level above the maximum is capped at 100. The levels -1, -2 and -3 are codes and pass through
  // unchanged; other negative levels, and a maximum that is zero or negative, become -2. LLONG_MAX
  // must be turned away before any multiplication by 100, which would overflow.
  for (const auto &l : levels)
    EXPECT_EQ(supply_percent(supply(3, 3, l.level, l.max)), l.percent) << l.level << "/" << l.max;

  EXPECT_EQ(supply_type_keyword(3), "toner");
  EXPECT_EQ(supply_type_keyword(4), "waste-toner");
  EXPECT_EQ(supply_type_keyword(21), "toner-cartridge");
  EXPECT_EQ(supply_type_keyword(34), "covers");
  // Type 34 is the last one with a name; the numbers on either side of the range must not index
  // past a table.
  for (int bad : {0, -1, 35, 1000}) EXPECT_EQ(supply_type_keyword(bad), "unknown") << bad;

  const struct {
    const char *name, *color;
  } colors[] = {{"black", "#000000"}, {"Cyan", "#00FFFF"}, {"magenta", "#FF00FF"}, {"YELLOW", "#FFFF00"},
                {"light cyan", "#80FFFF"}, {"photo-black", "#000000"}, {"", "none"}, {"unknown", "none"}};
  // Case is ignored, and a colour word inside a longer name is enough: "photo-black" is black.
  // "light cyan" has its own paler value, so it must not be taken for plain cyan.
  for (const auto &c : colors) EXPECT_EQ(colorant_color(c.name), c.color) << c.name;
}

TEST(PrinterState, SupplyAttributesInTheSpoolersForm) {
  // With no supplies there are no ATTR lines, not even ones with empty lists.
  EXPECT_EQ(supply_lines({}), "");
  std::vector<Supply> s = {supply(3, 21, 80, 100, "Black Toner", "black"),
                           supply(3, 5, -3, 100, std::string("Ink, \"cyan\"\n") + std::string(2, '\0'), "cyan"),
                           supply(4, 4, 30, 60, "", "")};
  // This supply has no description, so its name is made from the index, "supply 3". The value 3
  // also differs from the helper's 1, which shows that the index is used.
  s[2].index = 3;
  // The four lists run in parallel, one entry for each supply in the same order. In the second
  // name the comma becomes a space, hence the two spaces after "Ink"; the quotes are escaped, and
  // the trailing newline and NUL bytes are dropped. The level 30 of 60 is written as 50, while the
  // code -3 stays as it is.
  EXPECT_EQ(supply_lines(s),
            "ATTR: marker-colors=#000000,#00FFFF,none\n"
            "ATTR: marker-levels=80,-3,50\n"
            "ATTR: marker-names=\"Black Toner\",\"Ink  \\\"cyan\\\"\",\"supply 3\"\n"
            "ATTR: marker-types=toner-cartridge,ink,waste-toner\n");
}

TEST(PrinterState, PagesFromTheCounter) {
  EXPECT_EQ(page_lines(1000, 1003), "PAGE: total 3\n");
  EXPECT_EQ(page_lines(7, 7), "PAGE: total 0\n");
  // Both readings lie above the signed 32-bit range, just below the top of an unsigned 32-bit
  // counter.
  EXPECT_EQ(page_lines(4294967290LL, 4294967295LL), "PAGE: total 5\n");
  EXPECT_EQ(page_lines(10, 3), "");  // a reset counter tells nothing
  // A 64-bit counter can read as any number; the difference may exceed the signed range.
  EXPECT_EQ(page_lines(-2, LLONG_MAX), "PAGE: total 9223372036854775809\n");
}

TEST(PrinterState, SideChannelStateBits) {
  PrinterSnapshot idle;
  idle.have_status = true;
  idle.printer_status = 3;
  EXPECT_EQ(side_channel_state(idle), CUPS_SC_STATE_ONLINE);
  PrinterSnapshot printing = idle;
  printing.printer_status = 4;
  EXPECT_EQ(side_channel_state(printing), CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_BUSY);
  // Without a status reading the printer still counts as online. Empty paper also raises the error
  // bit, whereas low paper, below, is only a warning.
  EXPECT_EQ(side_channel_state(with_errors("\x40")),
            CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_ERROR | CUPS_SC_STATE_MEDIA_EMPTY);
  EXPECT_EQ(side_channel_state(with_errors("\x80")), CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_MEDIA_LOW);
  // Offline replaces the online bit instead of being added to it.
  EXPECT_EQ(side_channel_state(with_errors("\x02")), CUPS_SC_STATE_OFFLINE);
  EXPECT_EQ(side_channel_state(with_supplies({supply(3, 21, 3, 100)})),
            CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_MARKER_LOW);
  EXPECT_EQ(side_channel_state(with_supplies({supply(3, 5, 0, 100)})),
            CUPS_SC_STATE_ONLINE | CUPS_SC_STATE_ERROR | CUPS_SC_STATE_MARKER_EMPTY);
}

TEST(Snmp, OidTextAndSideChannelAnswers) {
  std::vector<unsigned long> parts;
  EXPECT_TRUE(parse_oid("1.3.6.1.2.1.43.10.2.1.4.1.1", parts));
  EXPECT_EQ(parts.size(), 13u);
  EXPECT_TRUE(parse_oid(".1.3.4294967295", parts));
  // The vector still held 13 parts from the call before; a successful parse replaces them. The
  // leading dot is accepted, and 4294967295 is the largest part allowed, so 4294967296 is refused
  // below.
  EXPECT_EQ(parts, (std::vector<unsigned long>{1, 3, 4294967295UL}));
  for (const char *bad : {"", ".", "1..3", "1.3.", "1.a", "1.3.4294967296", "-1.3", "1 .3"})
    EXPECT_FALSE(parse_oid(bad, parts)) << bad;

  SnmpValue v;
  v.oid = "1.3.6.1.2.1.1.1.0";
  v.kind = SnmpValue::kOctets;
  v.text = std::string("a\0b", 3);
  // The answer is the OID text, a NUL, then the raw value: 17 + 1 + 3 = 21 bytes. The value has a
  // NUL of its own, so the length must be given explicitly.
  EXPECT_EQ(side_channel_answer(v), std::string("1.3.6.1.2.1.1.1.0\0a\0b", 21));
}

TEST(Snmp, CommunityFromTheSpoolersSnmpConf) {
  TempDir dir;
  EXPECT_EQ(snmp_community(dir.path().c_str()), "public");  // no snmp.conf
  const struct {
    const char *conf, *community;
  } cases[] = {
      {"# a comment\nAddress @LOCAL\n  community   private  \nCommunity second\n", "private"},
      {"Communityx no\nDebugLevel 0\n", "public"},
      {"Community\tsite-ro\n", "site-ro"},
  };
  // The first Community line wins, its keyword matches in any case, and the blanks around the
  // value are dropped. "Communityx" is a different word and leaves the default in force.
  for (const auto &c : cases) {
    write_file(dir.file("snmp.conf"), c.conf);
    EXPECT_EQ(snmp_community(dir.path().c_str()), c.community) << c.conf;
  }
}

TEST(Snmp, SilentPrinterCostsOneWaitAndIsNotAskedAgain) {
  // A UDP socket that takes the requests and never answers.
  const int silent = bound_socket(SOCK_DGRAM);
  ASSERT_GE(silent, 0);
  SnmpSession s;
  // Opening succeeds although nobody answers; silence shows only at the first request.
  ASSERT_TRUE(s.open("127.0.0.1:" + std::to_string(local_port(silent)), "public", 300)) << s.error();
  EXPECT_TRUE(s.responding());
  SnmpValue v;
  const double t0 = monotonic_seconds();
  EXPECT_FALSE(s.get(snmp_oid::kHrPrinterStatus, v));
  const double first = monotonic_seconds() - t0;
  // The lower bound sits a little under the 300 ms wait and proves that the session did wait. The
  // upper one leaves room for a slow machine.
  EXPECT_GE(first, 0.25);
  EXPECT_LT(first, 2.0);
  EXPECT_FALSE(s.responding());
  EXPECT_EQ(s.error(), "no answer from 127.0.0.1:" + std::to_string(local_port(silent)) + " within 300 ms");
  const double t1 = monotonic_seconds();
  PrinterSnapshot snap = read_printer(s, true);
  EXPECT_EQ(read_device_id(s), "");
  // One more wait would take 300 ms, so this limit catches even a single further request that
  // waits.
  EXPECT_LT(monotonic_seconds() - t1, 0.1);  // asked no more
  // With every flag false, a caller can tell values that were not read from values that are zero.
  EXPECT_FALSE(snap.have_status || snap.have_errors || snap.have_supplies || snap.have_pages);
  close(silent);
}

TEST(CheckProbeSnmp, SilentPrinterIsToldOnceAndSnmpNoAsksNothing) {
  FakeServer srv;
  TempDir dir;
  write_file(dir.file("snmp.conf"), "Community probe-ro\n");
  const int silent = bound_socket(SOCK_DGRAM);
  ASSERT_GE(silent, 0);
  const std::string agent = "127.0.0.1:" + std::to_string(local_port(silent));
  // Counts the places where the text occurs, so the checks below can demand exactly one message,
  // not just its presence.
  auto count = [](const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const double t0 = monotonic_seconds();
  // CUPS_SERVERROOT points at the temporary directory, which is how the probe comes to use
  // "probe-ro" and not the default community.
  RunResult r = run(bin_path("tpfeed-check"), {"--probe", "127.0.0.1", "-pc", srv.port_str(), "snmp=" + agent}, "",
                    dir.path(), 60, {"CUPS_SERVERROOT=" + dir.path()});
  EXPECT_LT(monotonic_seconds() - t0, 5.0);
  EXPECT_EQ(r.exit_status, 0) << r.out;  // the printer's silence is no failure of the server
  EXPECT_NE(r.out.find("connection closed; nothing else was sent\nSNMP: asking " + agent +
                       " with the community \"probe-ro\" (from " + dir.path() + "/snmp.conf or the default)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count(r.out, "SNMP: no answer from " + agent + " within 1000 ms; a job then goes without"), 1) << r.out;
  // Two lines in all: the one that says who is asked and the one that reports the silence.
  EXPECT_EQ(count(r.out, "SNMP:"), 2) << r.out;

  r = run(bin_path("tpfeed-check"), {"--probe", "127.0.0.1", "-pc", srv.port_str(), "snmp=no"}, "", dir.path(), 60);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(count(r.out, "SNMP"), 0) << r.out;
  close(silent);
}

TEST(BackendSnmp, SilentPrinterCostsAtMostASecondAndIsToldOnce) {
  const int silent = bound_socket(SOCK_DGRAM);
  ASSERT_GE(silent, 0);
  const std::string agent = "127.0.0.1:" + std::to_string(local_port(silent));
  TempDir dir;
  // Prints one small job through a fresh server, so received(0) is this job's data, and hands back
  // the backend's stderr. The five arguments name no file, which makes a CUPS backend read the job
  // from standard input. The data must arrive whole whether or not SNMP is on.
  auto job = [&](const std::string &snmp, double &took) {
    FakeServer srv;
    const double t0 = monotonic_seconds();
    RunResult r = run(bin_path("tpfeed-backend_t"), {"7", "user", "title", "1", ""}, "%PDF-1.4\n", dir.path(), 60,
                      {"DEVICE_URI=tpfeed://127.0.0.1:" + srv.port_str() + "/?snmp=" + snmp,
                       "CONTENT_TYPE=application/pdf", "CUPS_SERVERROOT=" + dir.path()});
    took = monotonic_seconds() - t0;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(srv.wait_done(1));
    EXPECT_EQ(srv.received(0), "%PDF-1.4\n");
    return r.err;
  };
  double with = 0, without = 0;
  const std::string told = job(agent, with);
  const std::string silent_line = "INFO: SNMP: no answer from " + agent +
                                  " within 1000 ms; no printer state, supplies or page count for this job "
                                  "(snmp=no in the device URI turns SNMP off)\n";
  size_t at = told.find(silent_line);
  EXPECT_NE(at, std::string::npos) << told;
  EXPECT_EQ(told.find(silent_line, at + 1), std::string::npos) << told;
  // A first look at a printer that answers would clear the known keywords, so a clearing line here
  // would mean that silence was taken for a healthy state.
  EXPECT_EQ(told.find("STATE: -media"), std::string::npos) << told;  // nothing said of a printer not heard
  EXPECT_EQ(told.find("PAGE:"), std::string::npos) << told;
  const std::string off = job("no", without);
  EXPECT_EQ(off.find("SNMP"), std::string::npos) << off;
  // Comparing the two runs cancels the start-up and printing time they share, which leaves the
  // 1000 ms wait and half a second to spare.
  EXPECT_LT(with - without, 1.5) << with << " s against " << without << " s";
  close(silent);
}

TEST(BackendSnmp, PrintcapQueueAsksTheServerTheLogNames) {
  // The printer's own port 161 on loopback, silent: where the backend asks a printcap entry's
  // server once the job's log names it (only where this test may take the port).
  const int silent = bound_socket(SOCK_DGRAM, "127.0.0.1", 161);
  // Ports below 1024 usually need privileges, and an SNMP agent may already hold this one.
  if (silent < 0) GTEST_SKIP() << "UDP port 161 of 127.0.0.1 is not to be had here";
  FakeServer srv;
  TempDir dir;
  // The device URI names only the queue net1; host and port come from this entry, so the SNMP
  // address can't be taken from the URI.
  write_file(dir.file("backend-printcap"), "net1:\\\n\t:lp=net1:tpfd_n=127.0.0.1:tpfd_p=" + srv.port_str() + ":\n");
  RunResult r = run(bin_path("tpfeed-backend_t"), {"8", "user", "title", "1", ""}, "x", dir.path(), 60,
                    {"DEVICE_URI=tpfeed://net1/", "CUPS_SERVERROOT=" + dir.path()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("INFO: SNMP: no answer from 127.0.0.1 within 1000 ms;"), std::string::npos) << r.err;
  close(silent);
}

TEST(BackendSnmp, ModelWithoutSupplyMonitoringTurnsSnmpOff) {
  TempDir dir;
  const struct {
    const char *ppd;
    bool off;
  } cases[] = {
      {"*PPD-Adobe: \"4.3\"\n*cupsSNMPSupplies: False\n", true},
      {"*PPD-Adobe: \"4.3\"\n*cupsSNMPSupplies:\tFalse\n", true},
      {"*PPD-Adobe: \"4.3\"\n*cupsSNMPSupplies: True\n", false},
      {"*PPD-Adobe: \"4.3\"\n*%cupsSNMPSupplies: False\n", false},
      {"", false},
  };
  // A tab separates as well as a space does, and a line that starts with "*%" is a PPD comment and
  // has no effect. Only an explicit False turns SNMP off; an empty file, a missing one or a null
  // path leaves it on.
  for (const auto &c : cases) {
    write_file(dir.file("q.ppd"), c.ppd);
    EXPECT_EQ(model_turns_snmp_off(dir.file("q.ppd").c_str()), c.off) << c.ppd;
  }
  EXPECT_FALSE(model_turns_snmp_off(dir.file("none.ppd").c_str()));
  EXPECT_FALSE(model_turns_snmp_off(nullptr));

  // The backend then asks nothing: a printer not heard would cost its wait and a line.
  write_file(dir.file("q.ppd"), "*PPD-Adobe: \"4.3\"\n*cupsSNMPSupplies: False\n");
  FakeServer srv;
  // The URI has no snmp option, so the PPD alone decides here.
  RunResult r = run(bin_path("tpfeed-backend_t"), {"9", "user", "title", "1", ""}, "x", dir.path(), 60,
                    {"DEVICE_URI=tpfeed://127.0.0.1:" + srv.port_str() + "/", "PPD=" + dir.file("q.ppd")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("DEBUG: SNMP: off (the queue's PPD says *cupsSNMPSupplies: False)\n"), std::string::npos)
      << r.err;
  // The search is for the INFO prefix because the DEBUG line expected above contains "SNMP"
  // itself.
  EXPECT_EQ(r.err.find("INFO: SNMP"), std::string::npos) << r.err;
}

}  // namespace
