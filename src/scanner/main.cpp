#include <curl/curl.h>

#include <string>
#include <vector>

#include "scanner/run.h"

int main(int argc, char** argv) {
  // libcurl's global state is set up once, before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  return orv::scanner::run(args);
}
