#include <cstdio>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "scanner/run.h"

int main(int argc, char** argv) {
  // The TLS library is set up once, before any thread exists.
  if (auto r = orv::net::InitHttp(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return orv::scanner::run(args);
}
