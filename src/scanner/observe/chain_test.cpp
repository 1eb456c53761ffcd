// The capture chain as a scan attempt wires it in diagnostics mode, fed hostile output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "scanner/capture/line_filter.h"
#include "scanner/capture/sync_writer.h"
#include "scanner/capture/tail_writer.h"
#include "scanner/capture/writer.h"
#include "scanner/observe/directory_profile.h"
#include "scanner/observe/watchers.h"

namespace orv::scanner::observe {
namespace {

using namespace std::chrono_literals;

TEST(CaptureChain, BadOutputStaysBoundedAndGoodLinesStillCount) {
  std::chrono::nanoseconds now = 0ns;
  auto clock = [&] { return now; };
  capture::tailWriter tail(65'536);
  taskWatcher tasks(clock);
  gcWatcher gc;
  directoryProfile profile(clock);
  capture::lineFilter filter(tail, "parsing file contents");
  capture::FanOut fan({&filter, &tasks, &gc, &profile});
  capture::syncWriter head(fan);

  std::string garbage;
  uint64_t s = 1;
  for (int i = 0; i < 3'000'000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    garbage.push_back(static_cast<char>(s >> 56));
  }
  std::vector<std::string> stream = {
      garbage,
      "\n",
      std::string(3'000'000, 'm'),  // a megabyte line in pieces, never terminated until later
      std::string(2'000'000, '\0') + "\n",
      "task completed task=" + std::string(2'000'000, 'n') + " elapsed=1s\n",  // whole in one chunk
      "gc 99999999999999999999999 @1.0s 5%: 1->2->3 MB, 99999999999999999999 MB goal, 4 P\n",
      "msg=\"parsing file contents\" path=\"/bad\\q\xff/\x01x/y\"\n",
      "msg=\"parsing file contents\" path=/usr/lib/\xc3\x28/z.so size=1\n",
      "task completed task=alpha elapsed=99999999999h\n",
      "task completed task=beta elapsed=2s\n",
      "still running\r",
  };
  for (const std::string& piece : stream) {
    // Pipe-sized chunks, as the copying task reads them, except for the long task line, which arrives
    // whole (a line held across chunks beyond 64 KiB would be skipped).
    const size_t step = piece.starts_with("task completed task=n") ? piece.size() : 65'536;
    for (size_t at = 0; at < piece.size(); at += step) {
      auto r = head.Write(std::string_view(piece).substr(at, step));
      ASSERT_FALSE(r.Err);
      now += 1ms;
    }
  }
  auto [text, dropped] = tail.Tail();
  EXPECT_LE(text.size(), 65'536u);
  EXPECT_EQ(tail.LastLine(), "task completed task=beta elapsed=2s");  // the unterminated line never arrives

  auto [timings, tasksDropped] = tasks.Timings();
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].Task, "beta");
  EXPECT_EQ(timings[1].Task.size(), taskWatcher::kMaxText);
  EXPECT_EQ(timings[2].Task, "alpha");  // unparsable duration: 0 seconds
  EXPECT_EQ(tasksDropped, 0);

  ASSERT_TRUE(gc.Summary());
  EXPECT_EQ(*gc.Summary(), (gcSummary{0, 5, 4, 3, 0}));

  directorySummary summary = profile.Summarise();
  std::vector<std::string> dirs;
  for (const auto& d : summary.Directories) dirs.push_back(d.Directory);
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"/bad/q\xEF\xBF\xBD/?x", "/usr/lib/\xEF\xBF\xBD("}));
}

}  // namespace
}  // namespace orv::scanner::observe
