// parseEvent on arbitrary bodies: no crash, and an alert it decodes is one stripOrvaneTags can rewrite.
// The proxy's handler decodes in one pass what those two decode separately; it must agree with them: the
// same answer, the forwarded event stripOrvaneTags gives, and the same output_fields for a route filter.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "base/logger.h"
#include "net/http_server.h"
#include "intake/proxy.h"

namespace {

using namespace orv;

class Body : public net::BodyReader {
 public:
  explicit Body(std::string_view b) : body_(b) {}
  base::Result<std::string> ReadAll(std::uint64_t) override { return std::string(body_); }

 private:
  std::string_view body_;
};

class Recorder : public intake::EventSender {
 public:
  base::Result<> Close(const base::Context&) override { return {}; }
  base::Result<> SendContext(const base::Context&, std::string event) override {
    events.push_back(std::move(event));
    return {};
  }
  std::vector<std::string> events;
};

struct Handler {
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  std::optional<std::string> filterSaw;  // output_fields as the route filter saw them
  std::unique_ptr<intake::Proxy> proxy;
  Handler() {
    proxy = intake::NewProxy(0, {{"orvane:threat-detection", sink, nullptr, nullptr},
                                 {"orvane:filtered", sink, nullptr, [this](const intake::FalcoPayload& p) {
                                    filterSaw = boost::json::serialize(p.OutputFields);
                                    return true;
                                  }}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::base::SetLogDestinations({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  bool failed = true;
  orv::intake::FalcoPayload p = orv::intake::parseEvent(body, failed);
  auto stripped = orv::intake::stripOrvaneTags(body);
  if (!failed && !stripped) std::abort();
  (void)orv::intake::hasOrvaneTag(p.Tags);

  static Handler h;
  h.sink->events.clear();
  h.filterSaw.reset();
  Body reader(body);
  net::ServerRequest req;
  req.Method = "POST";
  req.Path = "/detection";
  req.Body = &reader;
  net::ServerResponse w;
  h.proxy->handleRequest(w, req);
  if (w.Status != 202) std::abort();
  size_t routed = 0;
  for (const std::string& t : p.Tags) routed += t == "orvane:threat-detection";
  if (failed || routed == 0) {
    if (!h.sink->events.empty()) std::abort();
  } else if (h.sink->events.size() != 1 || h.sink->events[0] != *stripped) {
    std::abort();
  }
  bool filtered = false;
  for (const std::string& t : p.Tags) filtered = filtered || t == "orvane:filtered";
  if (!failed && filtered && h.filterSaw != boost::json::serialize(p.OutputFields)) std::abort();
  return 0;
}
