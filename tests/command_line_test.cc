/*
 * Checks how the words of a command line become the fields of the global settings, and how
 * complete_settings() then works out what the words left open. Most tests go through parse(),
 * which starts the job state from a word list, and then read the settings directly. Expectations
 * after a second parse() rely on nothing being carried over from the first. One test runs a whole
 * job instead and looks for its line in the log, and parse_decimal() and known_keyword() are also
 * called directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/settings.h"
#include "driver/job_state.h"
#include "tests/fake_server.h"

namespace {

// Runs the parser over "tpfeed PRINTER JOB words...".
void parse(std::vector<std::string> words, const std::string &job = "job1") {
  // The printer and the job identifier are positional and must come before the words under test.
  // The list is taken by value, so the insertion leaves the caller's own list as it was.
  words.insert(words.begin(), {"printer", job});
  start_job_state(words);
}

TEST(ParseDecimal, ReadsLikeAtoiAndSaturates) {
  // Leading blanks and one sign are accepted, and reading stops at the first character that is not
  // a digit: "12ab" gives 12, and "- 5" gives 0 because the blank after the sign ends the number.
  // A value outside int sticks at the nearer limit instead of wrapping, so 2147483648 gives
  // INT_MAX.
  struct Case {
    const char *in;
    int want;
  } cases[] = {{"42", 42},           {"  \t-17", -17}, {"+8", 8},         {"12ab", 12},
               {"abc", 0},           {"", 0},          {"- 5", 0},        {"2147483647", INT_MAX},
               {"2147483648", INT_MAX}, {"99999999999999999999", INT_MAX}, {"-2147483648", INT_MIN},
               {"-99999999999999999999", INT_MIN}};
  for (const auto &c : cases) EXPECT_EQ(parse_decimal(c.in), c.want) << c.in;
}

TEST(CommandLine, TwoArgumentsKeepInitialValues) {
  parse({});
  EXPECT_STREQ(settings.printer_name, "printer");
  EXPECT_STREQ(settings.job_id, "job1");
  EXPECT_EQ(settings.remove_log, 1);
  EXPECT_EQ(settings.use_printcap, 1);
  EXPECT_EQ(settings.binary, 0);
  // Zero means that no retry= word was given, and complete_settings() later puts
  // kJobDefaultAttempts in its place. An explicit retry=0 is stored as 1, so the two stay
  // distinct.
  EXPECT_EQ(settings.max_connects, 0);
  EXPECT_EQ(settings.post_delay, 3);
  EXPECT_EQ(settings.tcp_port, 0);
  EXPECT_STREQ(settings.filter_parms, "");
  EXPECT_STREQ(settings.log_folder, "/tmp");
  EXPECT_EQ(settings.refused_keyword, nullptr);
}

TEST(CommandLine, JobIdentifier) {
  // A "#" at the end of the identifier is replaced by the process number. In "job=#x" it is not
  // the last character, so the text stays as given.
  parse({}, "job=#");
  EXPECT_EQ(std::string(settings.job_id), "job=" + std::to_string(getpid()));
  parse({}, "123");
  EXPECT_STREQ(settings.job_id, "123");
  parse({}, "job=#x");
  EXPECT_STREQ(settings.job_id, "job=#x");
}

TEST(CommandLine, FlagsByLeadingCharacters) {
  // A flag matches on its first characters and the rest is ignored, so "-ldx" acts as "-ld" and
  // "-textual" as "-text", which turns text mode off. "-tc" shares only "-t" with it and sets a
  // different field.
  parse({"-ldx"});
  EXPECT_EQ(settings.remove_log, 0);
  parse({"-pcl"});
  EXPECT_EQ(settings.use_printcap, 0);
  parse({"-textual"});
  EXPECT_EQ(settings.binary, 1);
  EXPECT_EQ(settings.mode_from_command_line, 1);
  parse({"-tc"});
  EXPECT_EQ(settings.check_completion, 1);
}

// Queued mode is on from the start only in a variant built so; there a flag "-q..." clears it.
TEST(CommandLine, QFlagClearsQueuedMode) {
  ClosedPort closed;
  // retry=0 limits the job to a single connection attempt, so it does not go on retrying before
  // the log is read.
  JobRun j = run_job(std::to_string(closed.port()), {"retry=0", "-quiet"}, "", true, "tpfeed_queued");
  EXPECT_NE(j.log.find("         Queuing disabled. Connect delay 0.\n"), std::string::npos) << j.log;
}

// A port word and phyport= take 0 to 65535; a number beyond is refused, never cut to 16 bits.
TEST(CommandLine, PortWord) {
  // 4294967811 is 2^32 + 515, so a parser that kept only the low bits would take it for port 515.
  // A refused word leaves its port at 0 and sets refused_port.
  struct Case {
    const char *word;
    int port, phyport;
    bool refused;
  } cases[] = {{"515", 515, 0, false},          {"0", 0, 0, false},
               {"65535", 65535, 0, false},      {"515x", 515, 0, false},
               {"65536", 0, 0, true},           {"70000", 0, 0, true},
               {"4294967811", 0, 0, true},      {"99999999999", 0, 0, true},
               {"phyport=65535", 0, 65535, false}, {"phyport=70000", 0, 0, true}};
  for (const auto &c : cases) {
    parse({c.word});
    // The ports are stored in network byte order, hence the conversion before comparing.
    EXPECT_EQ(ntohs(settings.tcp_port), c.port) << c.word;
    EXPECT_EQ(ntohs(settings.physical_port), c.phyport) << c.word;
    EXPECT_EQ(settings.refused_port != nullptr, c.refused) << c.word;
  }
}

TEST(CommandLine, RetryKeyword) {
  // The word counts retries but the field counts attempts, so 5 becomes 6. Any negative number
  // becomes -1, and the largest value stays at INT_MAX, where adding one would overflow.
  struct Case {
    const char *word;
    int max;
  } cases[] = {{"retry=0", 1}, {"retry=5", 6}, {"retry=-1", -1}, {"retry=-9", -1},
               {"retry=x", 1}, {"retry=99999999999", INT_MAX}};
  for (const auto &c : cases) {
    parse({c.word});
    EXPECT_EQ(settings.max_connects, c.max) << c.word;
  }
}

TEST(CommandLine, EofKeyword) {
  parse({});
  EXPECT_EQ(settings.eof_wait, -1);  // not set: the job uses 10 seconds
  // Negative and unreadable values become 0, never -1, which is kept for "not set".
  struct Case {
    const char *word;
    int wait;
  } cases[] = {{"eof=0", 0}, {"eof=5", 5}, {"eof=-3", 0}, {"eof=x", 0}, {"eof=99999999999", INT_MAX}};
  for (const auto &c : cases) {
    parse({c.word});
    EXPECT_EQ(settings.eof_wait, c.wait) << c.word;
  }
}

TEST(CommandLine, Keywords) {
  parse({"log=/var/x", "lognm=/var/y.log", "dd=D", "pt=P", "ps=hello", "pr=OK", "pi=-7", "cd=5",
         "filter=/bin/cat", "service=LPT1", "phyport=3", "text=enable", "pt=Q"});
  EXPECT_STREQ(settings.log_folder, "/var/x");
  EXPECT_EQ(settings.log_name_given, 1);
  EXPECT_STREQ(settings.log_name, "/var/y.log");
  EXPECT_STREQ(settings.delay_trigger, "D");
  EXPECT_STREQ(settings.poll_trigger, "Q");  // the later word wins
  EXPECT_STREQ(settings.poll_string, "hello");
  EXPECT_STREQ(settings.poll_response, "OK");
  EXPECT_EQ(settings.poll_interval, -7);
  EXPECT_EQ(settings.connect_delay, 5);
  EXPECT_STREQ(settings.filter_name, "/bin/cat");
  EXPECT_STREQ(settings.service, "LPT1");
  EXPECT_EQ(ntohs(settings.physical_port), 3);
  EXPECT_EQ(settings.binary, 0);
  EXPECT_EQ(settings.mode_from_command_line, 1);
  EXPECT_STREQ(settings.filter_parms, "");
}

TEST(CommandLine, DataModeWords) {
  // Flags and keywords set the same field and the later word wins: "-text" after "mode=raw" gives
  // binary mode, and the reverse order gives raw mode.
  struct Case {
    std::vector<std::string> words;
    int mode;
  } cases[] = {
      {{"mode=raw"}, kRawMode},         {{"mode=binary"}, kBinaryMode}, {{"mode=text"}, kTextMode},
      {{"mode=raw", "-text"}, kBinaryMode}, {{"-text", "mode=raw"}, kRawMode}, {{"mode=raw", "text=enable"}, kTextMode},
  };
  for (const Case &c : cases) {
    parse(c.words);
    EXPECT_EQ(settings.binary, c.mode) << c.words[0];
    EXPECT_EQ(settings.mode_from_command_line, 1);
  }
  // Mode names must match exactly, including case, unlike flags, which may have trailing
  // characters.
  parse({"mode=RAW", "mode=", "mode=rawx"});
  EXPECT_EQ(settings.mode_from_command_line, 0);
}

TEST(CommandLine, IgnoredWords) {
  parse({"text=enabled", "log", "filter", "ps", "bogus=1"});
  EXPECT_EQ(settings.mode_from_command_line, 0);
  EXPECT_STREQ(settings.filter_name, "");
  EXPECT_STREQ(settings.poll_string, "");
  EXPECT_STREQ(settings.log_folder, "/tmp");
  // The checker's view of the same words: none is a keyword.
  for (const char *w : {"text=enabled", "log", "filter", "ps", "bogus=1", "retyr=5"})
    EXPECT_FALSE(known_keyword(w)) << w;
  for (const char *w : {"text=enable", "log=/x", "retry=5", "phyport=2", "pi=-3"})
    EXPECT_TRUE(known_keyword(w)) << w;
}

// What complete_settings() decides from the command line: the default attempts and wait, and the
// polls' seconds and places. A second call changes nothing.
TEST(CompleteSettings, DefaultsAndPolls) {
  struct Case {
    std::vector<std::string> words;
    // The sign of pi= picks the place of the poll: -5 gives 5 seconds before the data, 5 gives 5
    // seconds after it. With a pt= trigger either sign goes to the trigger poll, which is 2
    // seconds if pi= is missing. -2147483648 has no positive counterpart in int, so it becomes
    // INT_MAX.
    int attempts, eof, pre, trigger, post;
  } cases[] = {
      {{}, kJobDefaultAttempts, kJobDefaultEofWait, 0, 0, 0},
      {{"retry=0", "eof=0"}, 1, 0, 0, 0, 0},
      {{"retry=-1", "eof=3"}, -1, 3, 0, 0, 0},
      {{"pi=-5"}, kJobDefaultAttempts, kJobDefaultEofWait, 5, 0, 0},
      {{"pi=5"}, kJobDefaultAttempts, kJobDefaultEofWait, 0, 0, 5},
      {{"pi=-2147483648"}, kJobDefaultAttempts, kJobDefaultEofWait, INT_MAX, 0, 0},
      {{"pt=#"}, kJobDefaultAttempts, kJobDefaultEofWait, 0, 2, 0},
      {{"pt=#", "pi=-4"}, kJobDefaultAttempts, kJobDefaultEofWait, 0, 4, 0},
      {{"pt=#", "dd=~", "pi=7"}, kJobDefaultAttempts, kJobDefaultEofWait, 0, 7, 0},
      // A delay trigger alone: the trigger mode's time-out, and a poll after the data.
      {{"dd=~"}, kJobDefaultAttempts, kJobDefaultEofWait, 0, 0, 2},
      {{"dd=~", "pi=-7"}, kJobDefaultAttempts, kJobDefaultEofWait, 7, 0, 7},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const std::string &w : c.words) name += w + " ";
    parse(c.words);
    complete_settings();
    // The first round checks the call above, the second the repeated call at the end of the first.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(settings.max_connects, c.attempts) << name;
      EXPECT_EQ(settings.eof_wait, c.eof) << name;
      EXPECT_EQ(settings.pre_data_poll, c.pre) << name;
      EXPECT_EQ(settings.trigger_poll, c.trigger) << name;
      EXPECT_EQ(settings.post_data_poll, c.post) << name;
      complete_settings();
    }
  }
  reset_job_state();
}

TEST(CommandLine, UnrecognisedFlagStartsFilterParameters) {
  // The first "--" is no known flag, so it is dropped and everything after it belongs to the
  // filter, even a second "--", a port number or a keyword. Each word is joined with a blank in
  // front.
  parse({"-ld", "--", "a", "-x", "--", "b", "515", "pt=Z"});
  EXPECT_EQ(settings.remove_log, 0);
  EXPECT_STREQ(settings.filter_parms, " a -x -- b 515 pt=Z");
  EXPECT_STREQ(settings.poll_trigger, "");
  EXPECT_EQ(settings.tcp_port, 0);
  ASSERT_EQ(settings.filter_word_count, 6);
  EXPECT_STREQ(settings.filter_words[0], "a");
  EXPECT_STREQ(settings.filter_words[5], "pt=Z");

  parse({"-", "x"});
  EXPECT_STREQ(settings.filter_parms, " x");
  parse({"-zz"});
  EXPECT_STREQ(settings.filter_parms, "");
  EXPECT_EQ(settings.filter_word_count, 0);
}

TEST(CommandLine, FilterParameterBudget) {
  // Two words of cost 127 each: 254 in all, both kept.
  std::string w(126, 'a');
  parse({"-", w, w});
  // A word costs its length plus one for the blank before it, here 126 + 1.
  EXPECT_EQ(std::string(settings.filter_parms), " " + w + " " + w);
  EXPECT_EQ(settings.filter_word_count, 2);
  // One character more drops the last word, and every word after it.
  parse({"-", w, w + "b", "c"});
  // The words would now cost 127 + 128 = 255, one over the limit. "c" would still fit by itself,
  // but keeping it would give the filter a list with a gap.
  EXPECT_EQ(std::string(settings.filter_parms), " " + w);
  EXPECT_EQ(settings.filter_word_count, 1);
  parse({"-", std::string(5000, 'x')});
  EXPECT_STREQ(settings.filter_parms, "");
}

TEST(CommandLine, ValuesTooLongAreRefusedNotCut) {
  // The pairs mark the longest value that fits and the first that does not: 9 and 10 characters
  // for pt=, 39 and 40 for ps=, 255 and 256 for filter=. On refusal, refused_keyword holds the
  // keyword with its equals sign.
  struct Case {
    std::string word;
    const char *refused;
  } cases[] = {{"pt=123456789", nullptr},           {"pt=1234567890", "pt="},
               {"ps=" + std::string(39, 'p'), nullptr}, {"ps=" + std::string(40, 'p'), "ps="},
               {"filter=" + std::string(255, 'f'), nullptr}, {"filter=" + std::string(256, 'f'), "filter="},
               {"service=" + std::string(80, 's'), "service="}, {"lognm=" + std::string(80, 'l'), "lognm="},
               {"log=" + std::string(80, 'd'), "log="}, {"dd=" + std::string(10, 'd'), "dd="}};
  for (const auto &c : cases) {
    parse({c.word});
    if (c.refused == nullptr)
      EXPECT_EQ(settings.refused_keyword, nullptr) << c.word;
    else
      EXPECT_STREQ(settings.refused_keyword, c.refused) << c.word;
  }
  parse({"pt=" + std::string(9, 'z')});
  EXPECT_EQ(std::string(settings.poll_trigger), std::string(9, 'z'));
}

}  // namespace
