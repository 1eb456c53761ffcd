/*
 * Posts one heartbeat and turns the JSON answer into typed settings. Send checks the URL, makes
 * the request and hands the body of a 200 answer to DecodeResponse, which works down through one
 * decoder for each nesting level: answer, threat detection, exception, condition. A level finishes
 * its own simple members before it looks at nested ones. The first error at any level abandons the
 * whole answer, so a caller gets complete settings or an error.
 */
#include "heartbeat/heartbeat.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "net/http_status.h"
#include "json/json.h"
#include "net/proxy_rule.h"

namespace orv::heartbeat {
namespace {

namespace bjson = boost::json;
using falco::ExceptionCondition;
using falco::ThreatDetectionException;

// A list member that is absent or null decodes to nothing; anything but an array is a type error.
base::Result<const bjson::array*> listMember(const bjson::object& obj, std::string_view name,
                                            std::string_view field) {
  const bjson::value* v = json::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array())
    return base::Fail(base::Error(fmt::format("json: cannot unmarshal {} into field {} of type array",
                                              json::JsonKindName(*v), field),
                                  base::Code::kInvalid));
  // Points into the parsed document, so it is good only while that lives; DecodeResponse holds the
  // document until decoding is over.
  return &v->get_array();
}

base::Result<ExceptionCondition> decodeCondition(const bjson::value& v) {
  ExceptionCondition c;
  json::JsonObjectDecoder d(v, "ExceptionCondition");
  d.String("field", c.Field).String("operator", c.Operator).String("value", c.Value);
  // The chained reads above return no result of their own, so a member of the wrong type comes to
  // light here.
  if (auto r = d.Finish(); !r) return base::Fail(r.error());
  return c;
}

base::Result<ThreatDetectionException> decodeException(const bjson::value& v) {
  ThreatDetectionException e;
  // Read into an optional first because the record's own list is plain: rule_names that is absent
  // or null leaves RuleNames empty.
  std::optional<std::vector<std::string>> ruleNames;
  json::JsonObjectDecoder d(v, "ThreatDetectionException");
  d.Int("id", e.ID).String("name", e.Name).StringList("rule_names", ruleNames);
  if (auto r = d.Finish(); !r) return base::Fail(r.error());
  if (ruleNames) e.RuleNames = std::move(*ruleNames);
  if (d.Object() == nullptr) return e;  // a null element is an empty record
  auto conditions = listMember(*d.Object(), "conditions", "ThreatDetectionException.conditions");
  if (!conditions) return base::Fail(conditions.error());
  // The first star opens the Result, the second follows the pointer. Absent, null and empty
  // conditions all end as an empty list here, a difference that is kept for exceptions.
  if (*conditions != nullptr) {
    for (const bjson::value& cv : **conditions) {
      auto c = decodeCondition(cv);
      if (!c) return base::Fail(c.error());
      e.Conditions.push_back(std::move(*c));
    }
  }
  return e;
}

base::Result<ThreatDetectionHeartbeat> decodeThreatDetection(const bjson::value& v) {
  ThreatDetectionHeartbeat hb;
  json::JsonObjectDecoder d(v, "ThreatDetectionHeartbeat");
  d.Bool("enabled", hb.Enabled).StringList("rules", hb.Rules);
  if (auto r = d.Finish(); !r) return base::Fail(r.error());
  // A null value keeps the defaults, disabled with neither list sent, and has no object for
  // listMember to search.
  if (d.Object() == nullptr) return hb;
  auto list = listMember(*d.Object(), "exceptions", "ThreatDetectionHeartbeat.exceptions");
  if (!list) return base::Fail(list.error());
  if (*list != nullptr) {
    // Filled aside and assigned even when it has no elements: "exceptions":[] must give a present
    // list of size 0, not nullopt.
    std::vector<ThreatDetectionException> out;
    out.reserve((*list)->size());
    for (const bjson::value& ev : **list) {
      auto e = decodeException(ev);
      if (!e) return base::Fail(e.error());
      out.push_back(std::move(*e));
    }
    hb.Exceptions = std::move(out);
  }
  return hb;
}

}  // namespace

base::Result<Response> DecodeResponse(std::string_view body) {
  auto doc = json::ParseFirstJson(body);
  if (!doc) return base::Fail(doc.error());
  Response resp;
  json::JsonObjectDecoder d(doc->Root(), "Response");
  // No member has been read yet, but this still rejects an answer that is not an object, such as
  // [].
  if (auto r = d.Finish(); !r) return base::Fail(r.error());
  if (const bjson::value* td = d.Raw("threat_detection"); td != nullptr) {
    auto hb = decodeThreatDetection(*td);
    if (!hb) return base::Fail(hb.error());
    resp.ThreatDetection = std::move(*hb);
  }
  return resp;
}

Client::Client(net::HttpClientOptions options) : http_(std::move(options)) {}

base::Result<ThreatDetectionHeartbeat> Client::Send(const base::Context& ctx, const std::string& url,
                                                    const std::string& token, const std::string& hostname) {
  // Checked first so that a bad URL gets its own error text and nothing is sent. The parsed form
  // is dropped; the request takes the original string.
  if (auto parsed = net::ParseURL(url); !parsed)
    return base::Fail("failed to create heartbeat request", parsed.error());

  net::HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Headers = {{"Authorization", "Bearer " + token}, {"X-ORV-HOSTNAME", hostname}};
  req.Timeout = kRequestTimeout;
  req.MaxBodyBytes = kMaxResponseBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail("failed to send heartbeat", resp.error());
  // Other success codes fail too: a 204 has no body to decode.
  if (resp->Status != 200)
    return base::Fail("heartbeat received non-200 response: " + net::StatusLine(resp->Status));
  auto decoded = DecodeResponse(resp->Body);
  if (!decoded) return base::Fail("failed to decode heartbeat response", decoded.error());
  // A member of a local is not moved on return by itself; without std::move the lists would be
  // copied.
  return std::move(decoded->ThreatDetection);
}

}  // namespace orv::heartbeat
