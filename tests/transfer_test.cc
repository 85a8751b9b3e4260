// The data transfer: the two block readers on their own, then the bytes that reach the fake server
// when the real program sends a job in text and binary mode, with and without triggers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "driver/job_state.h"
#include "driver/text_copy.h"
#include "driver/transfer.h"
#include "tests/e2e_util.h"
#include "tests/fake_server.h"
#include "util/io.h"

namespace {

// The blocks a reader makes of input: each entry is the reader's result and the block's bytes.
// nap: with a record of the delay trigger, whether the block ended at it.
struct Block {
  int r;
  std::string bytes;
  int nap = 0;
  bool operator==(const Block &o) const { return r == o.r && bytes == o.bytes && nap == o.nap; }
};
std::ostream &operator<<(std::ostream &os, const Block &b) {
  return os << "{" << b.r << ", " << b.bytes.size() << " bytes, nap " << b.nap << "}";
}

// Where the reader's stream comes from: a file (read from its descriptor, like the job's data), a
// pipe written in pieces of random sizes (so that reads end anywhere; its reading end is left
// non-blocking, so reads also find it empty), or memory (no descriptor).
enum class Source { kFile, kPipe, kMemory };

// With took_pause, each block's nap is whether the reader's block ended at the delay trigger.
template <class Reader>
std::vector<Block> blocks_of(Reader reader, const std::string &input, int size = 1024, Source from = Source::kFile,
                             bool (*took_pause)() = nullptr) {
  std::string copy = input;
  FILE *f = nullptr;
  std::thread writer;
  if (from == Source::kMemory) {
    f = copy.empty() ? std::fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
  } else if (from == Source::kFile) {
    f = std::tmpfile();
    if (f != nullptr && (std::fwrite(copy.data(), 1, copy.size(), f) != copy.size() || std::fseek(f, 0, SEEK_SET) != 0)) {
      std::fclose(f);
      f = nullptr;
    }
  } else {
    int p[2];
    signal(SIGPIPE, SIG_IGN);  // a reader that stops early fails the comparison, not the process
    if (pipe(p) == 0) {
      fcntl(p[0], F_SETFL, O_NONBLOCK);
      f = fdopen(p[0], "r");
      writer = write_in_pieces(p[1], copy, 5000);
    }
  }
  std::vector<Block> out;
  if (f == nullptr) {
    ADD_FAILURE() << "no stream";
    return out;
  }
  forget_read_ahead();
  std::vector<char> buf(static_cast<size_t>(size) + 1, '\0');
  for (int guard = 0; guard < 100000; ++guard) {
    int r = reader(buf.data(), size, f);
    int n = r >= 0 ? r : -r - 1;
    out.push_back({r, std::string(buf.data(), static_cast<size_t>(n)), took_pause != nullptr && took_pause() ? 1 : 0});
    if (r == 0) break;
  }
  std::fclose(f);
  if (writer.joinable()) writer.join();
  return out;
}

std::string xs(size_t n) { return std::string(n, 'x'); }

// A job in text or binary mode with the poll and delay triggers given ("" for none).
void job(int binary, const std::string &poll_trigger = "", const std::string &delay_trigger = "") {
  std::vector<std::string> words = {"p", "job1"};
  if (binary) words.push_back("-text");
  if (!poll_trigger.empty()) words.push_back("pt=" + poll_trigger);
  if (!delay_trigger.empty()) words.push_back("dd=" + delay_trigger);
  start_job_state(words);
}

// Runs check once with each form of the text copy this processor has, then goes back to the best.
template <class Check>
void with_each_copy_form(Check check) {
  const struct {
    TextCopyForm form;
    const char *name;
  } forms[] = {{TextCopyForm::kPlain, "plain copy"}, {TextCopyForm::kWide, "32-byte copy"},
               {TextCopyForm::kWidest, "64-byte copy"}};
  for (const auto &f : forms) {
    if (!use_text_copy_form(f.form)) continue;
    SCOPED_TRACE(f.name);
    check();
  }
  for (TextCopyForm best : {TextCopyForm::kWidest, TextCopyForm::kWide, TextCopyForm::kPlain})
    if (use_text_copy_form(best)) break;
}

class Readers : public ::testing::Test {
 protected:
  void SetUp() override { reset_job_state(); }
  void TearDown() override { reset_job_state(); }
};

TEST_F(Readers, PlainModeBlocks) {
  struct Case {
    const char *name;
    int binary;
    std::string input;
    std::vector<Block> want;
  } cases[] = {
      {"text line end and end byte", 0, "a\n", {{4, "a\n\r\f"}, {0, ""}}},
      {"text already ends in FF", 0, "ab\f", {{3, "ab\f"}, {0, ""}}},
      {"text FF then LF", 0, "\f\n", {{4, "\f\n\r\f"}, {0, ""}}},
      {"text full block of 1022", 0, xs(1023), {{1022, xs(1022)}, {2, "x\f"}, {0, ""}}},
      {"text full block of 1023 after a LF", 0, xs(1021) + "\n", {{1023, xs(1021) + "\n\r"}, {0, ""}}},
      {"text stream ends at a block end", 0, xs(1022), {{1022, xs(1022)}, {0, ""}}},
      {"binary end byte", 1, "a\nb", {{4, "a\nb\x04"}, {0, ""}}},
      {"binary already ends in 04", 1, "ab\x04", {{3, "ab\x04"}, {0, ""}}},
      {"binary FF is data", 1, "ab\f", {{4, "ab\f\x04"}, {0, ""}}},
      {"binary full block of 1023", 1, xs(1024), {{1023, xs(1023)}, {2, "x\x04"}, {0, ""}}},
      {"empty input", 0, "", {{0, ""}}},
  };
  for (const auto &c : cases) {
    job(c.binary);
    EXPECT_EQ(blocks_of(get_line, c.input), c.want) << c.name;
  }
  // Too small a buffer: nothing is read.
  job(0);
  EXPECT_EQ(blocks_of(get_line, "abc", 2), (std::vector<Block>{{0, ""}}));
}

// The plain-mode reader as a byte-at-a-time loop: the reference the real one must match block for
// block, whatever the buffer size and however dense the line ends.
int reference_get_line(char *buf, int size, FILE *f) {
  if (size < 3) return 0;
  int n = 0;
  const int limit = settings.binary ? size - 1 : size - 2;
  while (n < limit) {
    int c = getc(f);
    if (c == EOF) {
      char eoj = settings.binary ? '\x04' : '\f';
      if (n > 0 && buf[n - 1] != eoj) buf[n++] = eoj;
      return n;
    }
    buf[n++] = static_cast<char>(c);
    if (!settings.binary && c == '\n') buf[n++] = '\r';
  }
  return n;
}

TEST_F(Readers, PlainModeMatchesByteAtATimeReading) {
  // Inputs where the runs between line ends meet the block's edges; then random ones.
  std::vector<std::string> table = {"", "\n", "\r\n", std::string(3000, '\n'), "a\r\n\r\nb", "#~\f\n\x04"};
  for (size_t at : {1019u, 1020u, 1021u, 1022u, 1023u, 2043u, 2044u, 2045u}) {
    table.push_back(xs(at) + "\n" + xs(1030));
    table.push_back(xs(at) + "\n");
    table.push_back(xs(at) + "\r\n\n");
    table.push_back(xs(at - 600) + std::string(600, '\n') + "z");
  }
  // Line ends on either side of where the copy takes 32 or 64 bytes at once, from the block's
  // start and towards its end, alone and two in a row.
  for (size_t at = 0; at < 140; ++at) {
    table.push_back(xs(at) + "\n" + xs(1100));
    table.push_back(xs(900 + at) + "\n\n" + xs(300));
  }
  // A 64-byte step with one line end (at its start, middle or end) where the block of 1024 has 60
  // to 68 places left: the line ends before it take the places it would have.
  for (size_t lfs = 58; lfs <= 66; ++lfs)
    for (size_t at : {0u, 31u, 62u, 63u}) table.push_back(std::string(lfs, '\n') + xs(896 - lfs + at) + "\n" + xs(300));
  // Lines of every length up to past 128 bytes: line ends at every place in the 32-, 64- and
  // 128-byte steps and near every block end, one or several in a step.
  for (size_t length = 1; length <= 130; ++length) {
    std::string lines;
    while (lines.size() < 2500) lines += xs(length - 1) + "\n";
    table.push_back(lines);
  }
  with_each_copy_form([&] {
    for (int binary : {0, 1}) {
      job(binary);
      for (const std::string &input : table)
        for (int size : {3, 4, 1024})
          EXPECT_EQ(blocks_of(get_line, input, size), blocks_of(reference_get_line, input, size))
              << "binary " << binary << " size " << size << " input of " << input.size();
    }
    std::mt19937 rng(5);
    for (int binary : {0, 1}) {
      job(binary);
      for (int size : {3, 4, 5, 64, 1024, 3000}) {
        for (int density : {0, 1, 2, 5, 50}) {  // one byte in `density` is a LF (0: none)
          std::string input(static_cast<size_t>(rng() % 9000), 'a');
          for (char &c : input) {
            c = static_cast<char>(rng());
            if (c == '\n' || (density > 0 && rng() % static_cast<unsigned>(density) == 0)) c = '\n';
          }
          auto got = blocks_of(get_line, input, size);
          auto want = blocks_of(reference_get_line, input, size);
          EXPECT_EQ(got, want) << "binary " << binary << " size " << size << " density " << density;
        }
      }
    }
  });
}

// The trigger-mode reader as a byte-at-a-time loop, the reference for the one that reads ahead,
// with its own record of the delay trigger.
bool reference_paused = false;
bool take_reference_pause() {
  const bool paused = reference_paused;
  reference_paused = false;
  return paused;
}
int reference_getline_or_trigger(char *buf, int size, FILE *f) {
  if (size < 2) return 0;
  const int poll_byte = settings.poll_trigger[0] != '\0' ? static_cast<unsigned char>(settings.poll_trigger[0]) : -1;
  const int delay_byte = settings.delay_trigger[0] != '\0' && !settings.binary ? static_cast<unsigned char>(settings.delay_trigger[0]) : -1;
  int n = 0;
  while (n < (settings.binary ? size : size - 1)) {
    int c = getc(f);
    if (c == EOF) return n;
    if (c == poll_byte) return -(n + 1);
    if (c == delay_byte) {
      reference_paused = true;
      return -(n + 1);
    }
    buf[n++] = static_cast<char>(c);
    if (!settings.binary && c == '\n') buf[n++] = '\r';
  }
  return n;
}

TEST_F(Readers, ReadAheadGivesTheBlocksOfByteAtATimeReading) {
  // Line ends and trigger bytes on either side of where a piece read ahead ends (every 64 KiB of a
  // file), also as the stream's last bytes; then dense random ones. Each from a file, from a pipe
  // written in pieces of random sizes (reads end anywhere), and from memory.
  const size_t piece = 64 * 1024;
  std::vector<std::string> table;
  for (size_t at : {piece - 2, piece - 1, piece, piece + 1, 2 * piece - 1}) {
    for (const char *mark : {"\n", "#", "~", "\n#", "#\n", "~#", "##"}) {
      table.push_back(xs(at) + mark + xs(1500) + "\n");
      table.push_back(xs(at) + mark);
    }
  }
  // Lines of lengths around the copy's steps, a trigger byte after every seventh.
  for (size_t length : {1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 77u, 127u, 128u, 129u}) {
    std::string lines;
    for (int line = 1; lines.size() < 9000; ++line) lines += xs(length - 1) + (line % 7 == 0 ? "\n#" : "\n");
    table.push_back(lines);
  }
  std::mt19937 rng(9);
  for (unsigned density : {3u, 40u, 3000u}) {  // about one byte in density/3 is a LF, "#" or "~"
    std::string input(150000 + rng() % 1000, 'a');
    for (char &c : input) {
      const auto r = rng() % density;
      c = r == 0 ? '\n' : r == 1 ? '#' : r == 2 ? '~' : static_cast<char>('a' + rng() % 26);
    }
    table.push_back(input);
  }
  with_each_copy_form([&] {
    for (int binary : {0, 1}) {
      for (bool triggers : {false, true}) {
        job(binary, triggers ? "#" : "", triggers ? "~" : "");
        for (const std::string &input : table) {
          for (int size : {5, 1024}) {
            if (size == 5 && input.size() < 150000) continue;  // small blocks: the random inputs only
            auto want = triggers ? blocks_of(reference_getline_or_trigger, input, size, Source::kMemory, take_reference_pause)
                                 : blocks_of(reference_get_line, input, size, Source::kMemory);
            for (Source from : {Source::kFile, Source::kPipe, Source::kMemory}) {
              auto got = triggers ? blocks_of(getline_or_trigger, input, size, from, take_delay_pause)
                                  : blocks_of(get_line, input, size, from);
              EXPECT_EQ(got, want) << "binary " << binary << " triggers " << triggers << " size " << size
                                   << " source " << static_cast<int>(from) << " input of " << input.size();
            }
          }
        }
      }
    }
  });
}

TEST_F(Readers, TriggerModeBlocks) {
  struct Case {
    const char *name;
    int binary;
    const char *pt, *dd;
    std::string input;
    std::vector<Block> want;
    int nap;  // the first block ended at the delay trigger
  } cases[] = {
      {"poll trigger ends a block", 0, "#", "", "ab#cd", {{-3, "ab"}, {2, "cd"}, {0, ""}}, 0},
      {"trigger first, twice in a row", 0, "#", "", "##a", {{-1, ""}, {-1, ""}, {1, "a"}, {0, ""}}, 0},
      {"delay trigger sets nap_time", 0, "", "~", "a\n~b", {{-4, "a\n\r"}, {1, "b"}, {0, ""}}, 1},
      {"poll wins when both are the same", 0, "#", "#", "a#", {{-2, "a"}, {0, ""}}, 0},
      {"high-bit trigger byte", 0, "\xe9", "", "a\xe9z", {{-2, "a"}, {1, "z"}, {0, ""}}, 0},
      {"no end byte from the reader", 0, "#", "", "ab\n", {{4, "ab\n\r"}, {0, ""}}, 0},
      {"text full block of 1023", 0, "#", "", xs(1024), {{1023, xs(1023)}, {1, "x"}, {0, ""}}, 0},
      {"text full block of 1024 after a LF",
       0,
       "#",
       "",
       xs(1022) + "\nz",
       {{1024, xs(1022) + "\n\r"}, {1, "z"}, {0, ""}},
       0},
      {"binary full block of 1024", 1, "#", "", xs(1025), {{1024, xs(1024)}, {1, "x"}, {0, ""}}, 0},
      {"binary: delay trigger byte is data", 1, "#", "~", "a~\n#b", {{-4, "a~\n"}, {1, "b"}, {0, ""}}, 0},
      {"binary: only a delay trigger, NUL is data",
       1,
       "",
       "~",
       std::string("a\0~", 3),
       {{3, std::string("a\0~", 3)}, {0, ""}},
       0},
  };
  for (const auto &c : cases) {
    job(c.binary, c.pt, c.dd);
    std::string copy = c.input;
    FILE *f = fmemopen(copy.data(), copy.size(), "r");
    char buf[1024];
    forget_read_ahead();
    int first = getline_or_trigger(buf, sizeof buf, f);
    EXPECT_EQ(take_delay_pause(), c.nap == 1) << c.name;
    std::fclose(f);
    forget_read_ahead();  // the stream was left before its end
    auto got = blocks_of(getline_or_trigger, c.input);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(first, c.want[0].r) << c.name;
  }
  job(0, "#");
  EXPECT_EQ(blocks_of(getline_or_trigger, "#ab", 1), (std::vector<Block>{{0, ""}}));
}

// ---- the real program against the fake server -----------------------------------------------

struct SendCase {
  const char *name;
  std::vector<std::string> words;
  std::string input;
  std::string want;
  std::vector<std::string> log_has;  // lines (after the stamp) the log must contain, in order
};

void check_job(const SendCase &c) {
  FakeServer srv;
  JobRun j = run_job(srv.port_str(), c.words, c.input);
  ASSERT_EQ(j.res.exit_status, 0) << c.name << "\n" << j.log;
  ASSERT_TRUE(srv.wait_done(1)) << c.name;
  std::string got = srv.received(0);
  EXPECT_EQ(got.size(), c.want.size()) << c.name;
  EXPECT_TRUE(got == c.want) << c.name;
  std::string log = unstamp(j.log);
  size_t at = 0;
  for (const auto &line : c.log_has) {
    size_t found = log.find("TT " + line + "\n", at);
    EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << line << "\" in\n" << j.log;
    if (found != std::string::npos) at = found + 1;
  }
}

TEST(SendJob, PlainModeBytes) {
  std::string one_text = xs(1022), two_text = xs(2044);
  std::string one_bin = xs(1023), two_bin = xs(2046);
  SendCase cases[] = {
      {"text a LF", {}, "a\n", "a\n\r\f", {"Transfer complete (4 bytes in 0 seconds)"}},
      {"text ending in FF", {}, "page\f", "page\f", {"Transfer complete (5 bytes in 0 seconds)"}},
      {"text FF then LF", {}, "page\f\n", "page\f\n\r\f", {}},
      {"binary", {"-text"}, "a\nb\f", "a\nb\f\x04", {}},
      {"binary ending in 04", {"-text"}, "ab\x04", "ab\x04", {}},
      {"empty input", {}, "", "", {"Transfer complete (0 bytes in 0 seconds)"}},
      {"text one full block", {}, one_text, one_text + "\f", {"Transfer complete (1023 bytes in 0 seconds)"}},
      {"text two full blocks", {}, two_text, two_text + "\f", {}},
      {"binary one full block", {"-text"}, one_bin, one_bin + "\x04", {"Transfer complete (1024 bytes in 0 seconds)"}},
      {"binary two full blocks", {"-text"}, two_bin, two_bin + "\x04", {}},
      {"binary two full blocks ending in 04", {"-text"}, xs(2045) + "\x04", xs(2045) + "\x04", {}},
  };
  for (const auto &c : cases) check_job(c);
}

TEST(SendJob, ThreeMegabytesByteExact) {
  std::string data = random_bytes(3 << 20, 11);
  data.back() = 'z';
  check_job({"binary", {"-text"}, data, wire_form(data, true), {}});
  check_job({"text", {}, data, wire_form(data, false), {}});
}

TEST(SendJob, SlowReaderGetsEveryByte) {
  // The server stops reading for a while: the writes stall and then go on, nothing is lost.
  std::string data = random_bytes(3 << 20, 12);
  data.back() = 'z';
  FakeServer srv(ConnScript().pause_after(1000, 700));
  JobRun j = run_job(srv.port_str(), {"-text"}, data);
  ASSERT_EQ(j.res.exit_status, 0) << j.log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_TRUE(srv.received(0) == wire_form(data, true));
}

TEST(SendJob, ServerClosingMidBufferEndsWithWriteFailed) {
  // The server goes away partway through a gathered buffer: the job fails with the write's fatal
  // line, and the server holds exactly the bytes before its close.
  std::string data = random_bytes(4 << 20, 13);
  FakeServer srv(ConnScript().close_after(100000));
  JobRun j = run_job(srv.port_str(), {"-text"}, data, /*keep_log=*/false);
  EXPECT_EQ(j.res.exit_status, 1) << j.log;
  EXPECT_TRUE(j.log.ends_with(" FATAL ERROR -  write failed\n") ||
              j.log.ends_with(" FATAL ERROR -  circuit apparently dropped\n"))
      << j.log;
  EXPECT_EQ(j.log.find("Transfer complete"), std::string::npos) << j.log;
  ASSERT_TRUE(srv.wait_done(1));
  EXPECT_TRUE(srv.received(0) == data.substr(0, 100000));
}

TEST(SendJob, TriggerBytes) {
  // A poll string without a response configured is sent at each poll trigger and nothing is
  // awaited, so the poll strings in the received bytes show where each trigger acted.
  const std::vector<std::string> poll = {"pt=#", "ps=<P>"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  SendCase cases[] = {
      {"poll trigger",
       poll,
       "ab\n#cd",
       "ab\n\r<P>cd\f",
       {"Polling printer @ offset 4", "Transfer complete (7 bytes in 0 seconds)"}},
      {"trigger first", poll, "#ab", "<P>ab\f", {"Polling printer @ offset 0"}},
      {"two in a row", poll, "a##b", "a<P><P>b\f", {"Polling printer @ offset 1", "Polling printer @ offset 1"}},
      {"trigger last",
       poll,
       "ab#",
       "ab<P>\f",
       {"Polling printer @ offset 2", "Transfer complete (3 bytes in 0 seconds)"}},
      {"only triggers: no data, no end byte", poll, "##", "<P><P>", {"Transfer complete (0 bytes in 0 seconds)"}},
      {"high-bit trigger", {"pt=\xe9", "ps=<P>"}, "a\xe9z\xe8", "a<P>z\xe8\f", {"Polling printer @ offset 1"}},
      {"same character for both", with(poll, {"dd=#"}), "a#b", "a<P>b\f", {"Polling printer @ offset 1"}},
      {"binary", with(poll, {"-text"}), "a\n#b", "a\n<P>b\x04", {"Polling printer @ offset 2"}},
      {"binary: delay trigger byte is data",
       {"-text", "dd=~"},
       std::string("a~\0b", 4),
       std::string("a~\0b\x04", 5),
       {}},
      {"trigger at a block end", poll, xs(1023) + "#", xs(1023) + "<P>\f", {"Polling printer @ offset 1023"}},
      {"trigger mode, stream ends at a block end", poll, xs(1023), xs(1023) + "\f", {}},
      // Blocks are gathered before they are written: the offset counts all of them.
      {"trigger after many blocks",
       poll,
       xs(200000) + "#" + xs(70000) + "#",
       xs(200000) + "<P>" + xs(70000) + "<P>\f",
       {"Polling printer @ offset 200000", "Polling printer @ offset 270000",
        "Transfer complete (270001 bytes in 0 seconds)"}},
      // With only a delay trigger, a negative poll interval polls before the data and, turned
      // positive by the transfer, after it as well; 0 becomes 2, which polls after the data.
      {"poll interval -7 becomes 7", {"dd=~", "pi=-7", "ps=<P>"}, "ab", "<P>ab\f<P>", {}},
      {"poll interval 0 becomes 2", {"dd=~", "pi=0", "ps=<P>"}, "ab", "ab\f<P>", {}},
  };
  for (const auto &c : cases) check_job(c);
}

TEST(SendJob, DelayTriggerPausesFiveSeconds) {
  SendCase c = {"delay", {"dd=~"}, "ab\n~cd", "ab\n\rcd\f", {"Delay trigger hit @ offset 4"}};
  double t0 = now_seconds();
  check_job(c);
  double took = now_seconds() - t0;
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 8.0);
}

TEST(SendJob, HexDumpOfEverySentBlock) {
  FakeServer srv;
  JobRun j = run_job(srv.port_str(), {"pt=#", "ps=P"}, "AB#C", true, "tpfeed_hexdump");
  ASSERT_EQ(j.res.exit_status, 0) << j.log;
  std::string pad14(14 * 3, ' ');
  EXPECT_NE(j.log.find("41 42 " + pad14 + "  AB              \n"), std::string::npos) << j.log;
  EXPECT_NE(j.log.find("43 " + std::string(15 * 3, ' ') + "  C               \n"), std::string::npos) << j.log;
  EXPECT_NE(j.log.find("0c " + std::string(15 * 3, ' ') + "  .               \n"), std::string::npos) << j.log;
}

// What the log shows of a transfer: the hex dump of every block as it went out and the offset of
// every poll, the lines from "Sending Data..." to "Transfer complete", for inputs whose line ends
// and trigger bytes meet the blocks' edges. The blocks are those of the byte-at-a-time readers.
std::string dump_lines(const std::string &block) {
  std::string out;
  for (size_t at = 0; at < block.size(); at += 16) {
    std::string hex, text;
    for (size_t i = at; i < at + 16; ++i) {
      char b[4] = "   ";
      const auto c = i < block.size() ? static_cast<unsigned char>(block[i]) : 0;
      if (i < block.size()) std::snprintf(b, sizeof b, "%02x ", c);
      hex += b;
      text += i >= block.size() ? ' ' : c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
    }
    out += hex + "  " + text + "\n";
  }
  return out;
}

std::string transfer_log(const std::string &log) {
  const std::string from = "TT Sending Data...\n";
  size_t start = log.find(from), end = log.find("TT Transfer complete (");
  if (start == std::string::npos || end == std::string::npos) return "no transfer in:\n" + log;
  return log.substr(start + from.size(), log.find(" bytes in ", end) - start - from.size());
}

TEST(SendJob, LogShowsTheBlocksOfByteAtATimeReading) {
  const std::string random = random_bytes(5000, 21);
  std::vector<std::string> inputs = {"", "\n", "ab\n#cd", "##", random};
  for (size_t at : {1020u, 1021u, 1022u, 1023u, 1024u, 2044u, 2045u}) {
    inputs.push_back(xs(at) + "\n" + xs(50));
    inputs.push_back(xs(at) + "#" + xs(50));
    inputs.push_back(xs(at) + "\n#" + xs(50));
    inputs.push_back(xs(at) + "#\n");
    inputs.push_back(xs(at));
  }
  struct Mode {
    const char *name;
    std::vector<std::string> words;
  } modes[] = {{"text", {}}, {"binary", {"-text"}}, {"text, poll trigger", {"pt=#", "ps=<P>"}},
               {"binary, poll trigger", {"-text", "pt=#", "ps=<P>"}}};
  for (const Mode &m : modes) {
    for (const std::string &input : inputs) {
      // The blocks of the reference readers, sent and logged as the transfer does.
      std::vector<std::string> words = {"p", "job1"};
      words.insert(words.end(), m.words.begin(), m.words.end());
      start_job_state(words);
      const bool triggers = settings.poll_trigger[0] != '\0';
      const char eoj = settings.binary ? '\x04' : '\f';
      const auto blocks = triggers ? blocks_of(reference_getline_or_trigger, input, 1024, Source::kMemory)
                                   : blocks_of(reference_get_line, input, 1024, Source::kMemory);
      std::string want;
      long sent = 0;
      char last = 0;
      for (const Block &b : blocks) {
        want += dump_lines(b.bytes);
        sent += static_cast<long>(b.bytes.size());
        if (!b.bytes.empty()) last = b.bytes.back();
        if (b.r < 0) want += "TT Polling printer @ offset " + std::to_string(sent) + "\n";
      }
      if (sent > 0 && last != eoj) {
        want += dump_lines(std::string(1, eoj));
        ++sent;
      }
      want += "TT Transfer complete (" + std::to_string(sent);
      reset_job_state();

      FakeServer srv;
      JobRun j = run_job(srv.port_str(), m.words, input, true, "tpfeed_hexdump");
      ASSERT_EQ(j.res.exit_status, 0) << m.name << "\n" << j.log;
      EXPECT_EQ(transfer_log(unstamp(j.log)), want) << m.name << ", input of " << input.size();
    }
  }
}

}  // namespace
