/*
 * Answers the Host queries from public fields that a test may set at any point, so sizing and
 * environment code runs on chosen figures.
 */
#pragma once

// A Host with fixed figures, for tests.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/exec/host_sizing.h"

namespace orv::scanner::exec {

constexpr uint64_t kTestGiB = 1ull << 30;
constexpr uint64_t kTestMiB = 1ull << 20;

class FakeHost : public Host {
 public:
  uint64_t total = 16 * kTestGiB;
  uint64_t available = 10 * kTestGiB;
  int64_t processors = 8;
  std::vector<std::string> env;
  // std::less<> lets find take a string_view directly.
  std::set<std::string, std::less<>> programs{"taskset", "nice"};
  bool systemd = false;

  uint64_t TotalMemory() const override { return total; }
  uint64_t AvailableMemory() const override { return available; }
  int64_t Processors() const override { return processors; }
  // Returned as set, duplicates included, whereas SystemHost keeps only the first entry of a name.
  const std::vector<std::string>& Environ() const override { return env; }
  std::optional<std::string> LookPath(std::string_view program) const override {
    // A test removes a name from the set to make its lookup fail.
    if (programs.find(program) == programs.end()) return std::nullopt;
    return "/usr/bin/" + std::string(program);
  }
  bool SystemdRunning() const override { return systemd; }
};

}  // namespace orv::scanner::exec
