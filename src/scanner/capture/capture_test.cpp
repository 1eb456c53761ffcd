/*
 * Checks line cutting, substring search, line dropping, tail keeping and write fan-out by feeding
 * chunks in and comparing what comes out at the far end. Splitter and search tests mix hand-cut
 * streams with pseudo-random ones, compared with split or std::string_view::find as the reference.
 * Writer tests put a recording or failing destination downstream, or read the kept tail back. The
 * last test chains the writers, a locked head, a fan-out, a line filter and a tail, and runs them
 * from several threads while another reads the tail.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/capture/finder.h"
#include "scanner/capture/line_filter.h"
#include "scanner/capture/line_splitter.h"
#include "scanner/capture/sync_writer.h"
#include "scanner/capture/tail_writer.h"
#include "scanner/capture/text.h"
#include "scanner/capture/writer.h"

namespace orv::scanner::capture {
namespace {

// Records every write it is given, whole.
class recorder final : public Writer {
 public:
  // Copies the bytes, since a caller such as lineFilter reuses its line buffer for the next write.
  // Keeping one entry per call lets a test check how the output was divided, not just its joined
  // text.
  WriteResult Write(std::string_view chunk) override {
    writes.emplace_back(chunk);
    return {chunk.size(), std::nullopt};
  }
  std::vector<std::string> writes;
};

// Takes the splitter by reference so that the caller can inspect what is still held afterwards.
// Lines are copied because a view passed to the callback is valid only during that call.
std::vector<std::string> splitAll(lineSplitter& s, std::initializer_list<std::string_view> chunks) {
  std::vector<std::string> lines;
  for (std::string_view c : chunks) {
    EXPECT_EQ(s.split(c, [&](std::string_view l) { lines.emplace_back(l); }), c.size());
  }
  return lines;
}

TEST(LineSplitter, PassesLinesAcrossChunksAndKeepsCarriageReturns) {
  lineSplitter s;
  auto lines = splitAll(s, {"ab", "c\r\nde", "f\n\ng\n", "unterminated"});
  EXPECT_EQ(lines, (std::vector<std::string>{"abc\r", "def", "", "g"}));
  // The 12 bytes of "unterminated" stay held, as no newline completes them.
  EXPECT_EQ(s.held(), 12u);
}

TEST(LineSplitter, HoldLimitAppliesToHeldTextOnly) {
  // Either half fits under the 65,536-byte limit, but together they make 70,000. The limit is
  // tested only when an unterminated end is stored, so the same 70,000 bytes pass or are skipped
  // depending on where the chunks are cut.
  const std::string a(35'000, 'a'), b(35'000, 'b'), long70(70'000, 'x');
  {  // A long line that arrives whole is passed whole.
    lineSplitter s;
    auto lines = splitAll(s, {long70 + "\n"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 70'000u);
  }
  {  // A held start within the limit is completed by a long chunk.
    lineSplitter s;
    auto lines = splitAll(s, {a, b + "\n"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], a + b);
  }
  {  // Held text over the limit: the whole line is skipped, its end included.
    lineSplitter s;
    auto lines = splitAll(s, {a, b, "end\nnext\n"});
    EXPECT_EQ(lines, (std::vector<std::string>{"next"}));
    EXPECT_EQ(s.held(), 0u);
  }
  {  // Exactly at the limit is still held.
    lineSplitter s;
    // The limit test is a strict greater-than, so 65,536 held bytes survive and the lone newline
    // completes them.
    auto lines = splitAll(s, {std::string(lineSplitter::kHoldLimit, 'y'), "\n"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), lineSplitter::kHoldLimit);
  }
  {  // Skipping stays on through chunks without a newline.
    lineSplitter s;
    auto lines = splitAll(s, {std::string(70'000, 'z'), "more", "still\nafter\n"});
    EXPECT_EQ(lines, (std::vector<std::string>{"after"}));
  }
}

TEST(LineSplitter, WholeLinesAreViewsIntoTheChunk) {
  lineSplitter s;
  std::string chunk = "one\ntwo\n";
  std::vector<const char*> starts;
  s.split(chunk, [&](std::string_view l) { starts.push_back(l.data()); });
  // Comparing const char* values compares addresses, so this fails if a line was copied first. The
  // second line starts 4 bytes in, after "one" and its newline.
  EXPECT_EQ(starts, (std::vector<const char*>{chunk.data(), chunk.data() + 4}));
}

// splitMatching must pass exactly the lines split passes that hold the marker, however the stream is cut.
TEST(LineSplitter, SplitMatchingAndSplitWithoutAgreeWithSplit) {
  // The marker appears whole and in two halves, so it can be formed across pieces as well as cut
  // by a chunk edge. Three long pieces in a row give 90,000 bytes without a newline, enough to
  // start skipping if chunk cuts leave them to be held.
  const std::vector<std::string> pieces = {"task completed",         "task", " completed", "\n",  "\r\n", "x",
                                           std::string(30'000, 'l'), "gc ",  "",           "\n\n"};
  // A fixed seed makes each run use the same streams, so a failing round can be repeated. Unsigned
  // overflow wraps by definition, and the shift discards the low bits, which are the weakest in
  // this kind of generator.
  uint64_t s = 99;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  };
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    for (int i = 0, n = static_cast<int>(next() % 40); i < n; ++i) stream += pieces[next() % pieces.size()];
    lineSplitter all, matching, without;
    // The marker must hold no newline: the searches run over many lines at once and could
    // otherwise match across a line end.
    const substringFinder marker("task completed");
    std::vector<std::string> want, got, wantOthers, gotOthers;
    for (size_t at = 0; at < stream.size();) {
      size_t len = std::min<size_t>(stream.size() - at, 1 + next() % 50'000);
      std::string_view chunk = std::string_view(stream).substr(at, len);
      all.split(chunk, [&](std::string_view l) {
        if (l.find("task completed") != std::string_view::npos) {
          want.emplace_back(l);
        } else {
          wantOthers.emplace_back(l);
        }
      });
      without.splitWithout(chunk, marker, [&](std::string_view l) { gotOthers.emplace_back(l); });
      matching.splitMatching(chunk, marker, [&](std::string_view l) { got.emplace_back(l); });
      at += len;
    }
    ASSERT_EQ(got, want) << round;
    ASSERT_EQ(gotOthers, wantOthers) << round;
    // Held text must agree after the last chunk too, because a difference there would only show up
    // in a later line.
    ASSERT_EQ(without.held(), all.held());
    ASSERT_EQ(matching.held(), all.held());
    ASSERT_EQ(matching.skipping(), all.skipping());
  }
}

TEST(SubstringFinder, AgreesWithStdFindAtEveryLengthAndOffset) {
  // The empty and one-byte needles take their own paths in find, "aa" has two equally rare bytes,
  // and the longer ones exceed one 16-byte block.
  const std::vector<std::string> needles = {
      "task completed", "gc ", "parsing file contents", "path=", "x", "", "aa", "indexing filetree"};
  uint64_t s = 7;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  };
  for (const std::string& n : needles) {
    substringFinder f(n);
    for (int round = 0; round < 3'000; ++round) {
      // Hay from a small alphabet so that partial matches are frequent, sometimes with the needle placed.
      std::string hay(next() % 140, 'a');
      // Lengths of 0 to 139 reach every search stage. For the 14-byte needle in 139 bytes, the
      // last start is 125: with AVX2, starts 0 to 95 go in 32-wide blocks, 96 to 111 in one
      // 16-wide block, and 112 to 125 one at a time.
      for (char& c : hay) c = "aptgc skd="[next() % 10];
      if (!n.empty() && next() % 2 == 0 && hay.size() >= n.size()) {
        // The added 1 lets the needle end exactly at the end of the hay, and keeps the modulus
        // above zero when both have the same length.
        hay.replace(next() % (hay.size() - n.size() + 1), n.size(), n);
      }
      ASSERT_EQ(f.find(hay), std::string_view(hay).find(n)) << n << " in [" << hay << "]";
    }
  }
}

TEST(LineFilter, DropsMatchingLinesAndWritesEachKeptLineOnce) {
  recorder dest;
  lineFilter f(dest, "parsing file contents");
  std::string_view second = "def\nx parsing file contents y\nghi\n";
  // The chunk counts as taken although nothing reaches the destination until the next write
  // completes "abcdef".
  EXPECT_EQ(f.Write("abc").Taken, 3u);
  WriteResult r = f.Write(second);
  EXPECT_EQ(r.Taken, second.size());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(dest.writes, (std::vector<std::string>{"abcdef\n", "ghi\n"}));
  (void)f.Write("cr\r\ntail-without-newline");
  EXPECT_EQ(dest.writes.back(), "cr\r\n");
  EXPECT_EQ(dest.writes.size(), 3u);
}

TEST(TailWriter, KeepsTheNewestBytesAndCountsTheRest) {
  tailWriter t(65'536);
  EXPECT_EQ(t.Tail(), (std::pair<std::string, int64_t>{"", 0}));
  std::string big(100'000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(t.Write(big).Taken, 100'000u);
  auto [text, dropped] = t.Tail();
  // 100,000 written less the 65,536 kept leaves 34,464 dropped; the ten bytes written next push
  // out ten more.
  EXPECT_EQ(dropped, 34'464);
  EXPECT_EQ(text, big.substr(34'464));

  EXPECT_EQ(t.Write("0123456789").Taken, 10u);
  std::tie(text, dropped) = t.Tail();
  EXPECT_EQ(dropped, 34'474);
  EXPECT_EQ(text, big.substr(34'474) + "0123456789");
}

TEST(TailWriter, ManySmallWritesMatchAModelOfTheStream) {
  tailWriter t(100);
  std::string all;
  for (int i = 0; i < 5'000; ++i) {
    std::string piece(static_cast<size_t>(i % 37), static_cast<char>('A' + i % 23));
    all += piece;
    (void)t.Write(piece);
    // The last index needs its own test, as 4,999 is not a multiple of 499.
    if (i % 499 == 0 || i == 4'999) {
      auto [text, dropped] = t.Tail();
      size_t keep = std::min<size_t>(all.size(), 100);
      ASSERT_EQ(text, all.substr(all.size() - keep)) << i;
      ASSERT_EQ(dropped, static_cast<int64_t>(all.size() - keep)) << i;
    }
  }
  tailWriter small(4);  // a single write that never overflowed keeps everything
  (void)small.Write("abc");
  EXPECT_EQ(small.Tail(), (std::pair<std::string, int64_t>{"abc", 0}));
}

TEST(TailWriter, LastLine) {
  // A collection trace line in the form the Go runtime prints; the cases expect it to be passed
  // over in favour of an earlier line.
  const std::string gc = "gc 12 @3.5s 3%: 0.1+1.2+0.01 ms clock, 40->42->20 MB, 41 MB goal, 4 P";
  struct Case {
    std::string name, buf, want;
  };
  for (const Case& c : std::vector<Case>{
           {"second", "first\nsecond\r\n\n", "second"},
           {"collector passed over", "step 3\n" + gc + "\n", "step 3"},
           {"collector with padding", "step 4\n  " + gc + "  \n", "step 4"},
           {"only collector and space", gc + "\n \t\n" + gc + "\n", ""},
           {"empty", "", ""},
           {"redrawn with carriage returns", "10%\r20%\r30%", "30%"},
           {"unicode space trimmed", "\xE2\x80\x83 cataloging \xC2\xA0\n", "cataloging"},
           {"trimmed before the collector test", "x\n gc 1 @0.1s 0%: y\n", "x"},
           {"gc without the percent is a line", "gc 1 @0.1s: y\n", "gc 1 @0.1s: y"},
           {"cut at 512", "a\n" + std::string(600, 'q') + "\n", std::string(512, 'q') + "..."},
           {"exactly 512 kept", std::string(512, 'r'), std::string(512, 'r')},
       }) {
    // A new writer per case keeps one case's text from becoming another's last line.
    tailWriter t(65'536);
    (void)t.Write(c.buf);
    EXPECT_EQ(t.LastLine(), c.want) << c.name;
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("\x85 x"), "\x85 x");  // a stray continuation byte is not space
  // C2 85 encodes U+0085 and E3 80 80 encodes U+3000, both Unicode white space. The bare 85 byte
  // above is not a valid encoding of either.
  EXPECT_EQ(TrimSpace("\xC2\x85x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not white space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8A\v"), "");
}

class failing final : public Writer {
 public:
  WriteResult Write(std::string_view) override { return {0, base::Error("disk full")}; }
};

TEST(FanOut, PassesEachChunkInOrderAndStopsAtAFailure) {
  recorder a, b;
  FanOut both({&a, &b});
  EXPECT_EQ(both.Write("xy").Taken, 2u);
  EXPECT_EQ(a.writes, std::vector<std::string>{"xy"});
  EXPECT_EQ(b.writes, std::vector<std::string>{"xy"});

  failing bad;
  recorder after;
  FanOut broken({&bad, &after});
  WriteResult r = broken.Write("z");
  // Must be an ASSERT, since the next line dereferences the error.
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "disk full");
  EXPECT_TRUE(after.writes.empty());
}

// The tail, read by another task while the copying task writes through the syncWriter.
TEST(SyncWriter, ConcurrentWritersAndReadersKeepTheTailConsistent) {
  tailWriter tail(1'000);
  lineFilter filter(tail, "drop me");
  FanOut fan({&filter});
  syncWriter head(fan);
  // Declared after the writers, so it is destroyed first and its threads are joined before
  // anything they use goes away.
  std::vector<std::jthread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2'000; ++i) (void)head.Write("keep line\ndrop me\n");
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      std::string last = tail.LastLine();
      // Empty is allowed only because the reader may run before the first write arrives. Each kept
      // line reaches the tail with its newline in one write, so half a line would mean a torn
      // read.
      EXPECT_TRUE(last.empty() || last == "keep line") << last;
      EXPECT_LE(tail.Tail().first.size(), 1'000u);
    }
  });
  // Destroying a jthread joins it, so the checks below see all writes finished.
  threads.clear();
  auto [text, dropped] = tail.Tail();
  // Three writers times 2,000 writes give 6,000 kept lines of 10 bytes, newline included, so kept
  // and dropped bytes must add up to 60,000.
  EXPECT_EQ(dropped + static_cast<int64_t>(text.size()), 6'000 * 10);
  EXPECT_EQ(tail.LastLine(), "keep line");
}

}  // namespace
}  // namespace orv::scanner::capture
