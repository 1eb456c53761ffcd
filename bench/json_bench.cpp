// In-memory throughput of the JSON parsers and writers (the general tree and the compact SBOM tree) and
// the version ordering.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/compact_json.h"
#include "json/json.h"
#include "sbom/utils.h"

namespace {

// Builds the same text for the same count, with only the id changing from a0 upwards. A count of 0
// gives {"artifacts":[]}.
std::string sampleDocument(int artifacts) {
  std::string s = R"({"artifacts":[)";
  for (int i = 0; i < artifacts; ++i) {
    // The comma goes before each artifact but the first, so none trails at the end.
    if (i > 0) s += ',';
    s += R"({"id":"a)" + std::to_string(i) +
         R"(","name":"libexample","version":"1.2.3-4ubuntu0.1","type":"deb","foundBy":"dpkg-db-cataloger",)"
         R"("locations":[{"path":"/var/lib/dpkg/status","layerID":"sha256:0123456789abcdef"}],)"
         R"("licenses":["GPL-2.0"],"cpes":["cpe:2.3:a:libexample:libexample:1.2.3:*:*:*:*:*:*:*"],)"
         R"("purl":"pkg:deb/debian/libexample@1.2.3?arch=amd64&distro=debian-12","metadata":{"size":12345,"ratio":0.25}})";
  }
  s += "]}";
  return s;
}

void BM_ParseJson(benchmark::State& state) {
  // Built outside the timed loop, so only parsing is measured. The parsed document is destroyed at
  // the end of each pass, so freeing it counts too.
  std::string text = sampleDocument(20000);
  for (auto _ : state) {
    auto doc = orv::json::ParseJson(text);
    // Keeps the compiler from discarding a result that nothing reads.
    benchmark::DoNotOptimize(doc);
  }
  // Total input bytes over all passes, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson);

void BM_WriteCompactSorted(benchmark::State& state) {
  std::string text = sampleDocument(20000);
  auto doc = orv::json::ParseJson(text);
  for (auto _ : state) {
    std::string out;
    // Set to the input's size so that growing the string disturbs the timing less; the allocation
    // itself is still timed in each pass.
    out.reserve(text.size());
    auto r = orv::json::AppendCompactSorted(out, doc->Root(), {.NumbersAsDoubles = true});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteCompactSorted);

// Uses the same text as BM_ParseJson, so the two parsers' rates can be compared directly.
void BM_CompactJsonParse(benchmark::State& state) {
  std::string text = sampleDocument(20000);
  for (auto _ : state) {
    auto doc = orv::json::CompactJson::Parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CompactJsonParse);

void BM_CompactJsonWriteCompactSorted(benchmark::State& state) {
  std::string text = sampleDocument(20000);
  // Parsed once before the loop, which leaves writing as the timed work.
  auto doc = orv::json::CompactJson::Parse(text);
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    orv::json::CompactJson::WriteOptions opts;
    opts.NumbersAsDoubles = true;
    auto r = doc->AppendCompactSorted(out, opts);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CompactJsonWriteCompactSorted);

void BM_WriteIndented(benchmark::State& state) {
  std::string text = sampleDocument(20000);
  auto doc = orv::json::ParseJson(text);
  for (auto _ : state) {
    auto out = orv::json::WriteIndented(doc->Root());
    benchmark::DoNotOptimize(out);
  }
  // The rate is based on the compact input's size, not on the indented output's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteIndented);

void BM_CompareVersions(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"5.15.0-1051-aws", "5.15.0-1052"}, {"5.14.0-362.8.1.el9_3", "5.14.0-362.24.1.el9_3"},
      {"3.10.12", "3.8.10"}, {"1.0.0-rc.1", "1.0.0-rc.beta"}, {"abc", "abd"}};
  for (auto _ : state)
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(orv::sbom::CompareVersions(a, b));
  // One pass compares all five pairs, so 1000 passes count as 5000 comparisons.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_CompareVersions);

}  // namespace

BENCHMARK_MAIN();
