#include "scanner/submit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <zlib.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/cpus.h"
#include "net/http_client.h"
#include "net/proxy_rule.h"
#include "json/json.h"
#include "base/logger.h"
#include "base/task.h"
#include "orv/build_settings.h"
#include "scanner/cloud.h"
#include "sbom/utils.h"
#include "scanner/http_client.h"
#include "install/install.h"

namespace orv::scanner {
namespace fs = std::filesystem;

namespace {

// The upload sets its own bound: a large SBOM on a slow link takes minutes, but a cloud that accepts
// the connection and never answers must not hold the run for ever.
constexpr std::chrono::minutes kUploadLimit{30};

// Gives memory the process no longer uses back to the system, so a large SBOM's earlier forms do not
// stay counted against the host after they are dropped.
void reclaimMemory() { malloc_trim(0); }

base::Result<> mustBeObject(const json::CompactJson& doc) {
  using json::CompactJson;
  if (doc.Root().GetKind() == CompactJson::Kind::kObject) return {};
  return base::Fail("failed to unmarshal SBOM data",
                    base::Error(fmt::format("cannot unmarshal {} into an SBOM document, which must be an object",
                                            CompactJson::KindName(doc.Root().GetKind())),
                                base::Code::kInvalid));
}

// The body's members around the document: "ip", "purpose", then "syft_sbom" (before), "version" and
// "vm_name" (after).
std::string bodyBefore(const SubmissionFields& fields) {
  std::string s = "{\"ip\":";
  json::AppendJsonString(s, fields.Ip);
  s += ",\"purpose\":";
  json::AppendJsonString(s, fields.Purpose);
  s += ",\"syft_sbom\":";
  return s;
}
std::string bodyAfter(const SubmissionFields& fields) {
  std::string s = ",\"version\":";
  json::AppendJsonString(s, install::kVersion);
  s += ",\"vm_name\":";
  json::AppendJsonString(s, fields.VmName);
  s += '}';
  return s;
}

// Room before the document for the members that come first: an outbound address is at most this long.
constexpr std::size_t kAddressRoom = 64;

// The SBOM read as a tree, on threads when large. Fails as getSBOMJson does.
base::Result<json::CompactJson> parseSbomFile(const fs::path& path, const json::CompactJson::ParseOptions& opts) {
  using json::CompactJson;
  auto doc = CompactJson::ParseFile(path, false, opts);
  if (!doc) {
    switch (doc.error().Failed) {
      case CompactJson::Step::kOpen: return base::Fail("failed to open SBOM file", doc.error().Err);
      case CompactJson::Step::kRead: return base::Fail("failed to read SBOM file", doc.error().Err);
      case CompactJson::Step::kParse: return base::Fail("failed to unmarshal SBOM data", doc.error().Err);
    }
  }
  if (auto r = mustBeObject(*doc); !r) return base::Fail(r.error());
  return std::move(*doc);
}

// The upload body built from the file's own bytes. The filtered SBOM this step uploads is already in the
// body's form (compact, members sorted, as the filter wrote it), so the document's text is the file's
// bytes. The file is parsed where it is mapped (its pages are the page cache's, not a copy) and
// checked to be in that form; only then, with the tree gone, are the bytes read into the body's buffer,
// between room for the members around them, and checked to be the bytes that were checked. So the body
// never exists beside the tree nor beside a second copy of the document.
class InPlaceBody {
 public:
  // Fails as getSBOMJson does. Then either Ready() (the body's buffer holds the document) or Tree() (it
  // is not in the body's form, or not a regular file: the body is written from the tree), or neither
  // (the file changed after it was checked: the caller reads it again the general way).
  base::Result<> Read(const fs::path& path, const SubmissionFields& fields) {
    auto doc = parseSbomFile(path, {.Threads = base::UsableCpus()});
    if (!doc) return base::Fail(doc.error());
    doc_ = std::move(*doc);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::uint32_t checked = 0;
    if (!asWritten(checked)) return {};
    size_ = doc_->InputText().size();
    doc_.reset();

    base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return {};
    const int fd = file.Get();
    head_ = bodyBefore(fields).size() + kAddressRoom;
    std::size_t tail = bodyAfter(fields).size();
    buf_.resize_and_overwrite(head_ + size_ + tail, [](char*, std::size_t n) { return n; });
    std::size_t got = 0;
    while (got <= size_) {
      // One byte more than the size asks whether the file grew.
      ssize_t n = ::read(fd, buf_.data() + head_ + got, size_ + 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != size_ || crc(Document()) != checked) {
      std::string().swap(buf_);
      return {};
    }
    ready_ = true;
    return {};
  }

  bool Ready() const { return ready_; }
  std::string_view Document() const { return std::string_view(buf_.data() + head_, size_); }
  const json::CompactJson* Tree() const { return doc_ ? &*doc_ : nullptr; }

  // As the body's writer writes the document, on as many threads as the filter uses.
  static json::CompactJson::WriteOptions writeOptions() {
    json::CompactJson::WriteOptions o;
    o.Threads = sbom::FilterThreads();
    return o;
  }

  // The body around the document's bytes (Ready() only).
  std::string_view Body(const SubmissionFields& fields) {
    std::string before = bodyBefore(fields), after = bodyAfter(fields);
    char* start = buf_.data() + head_ - before.size();
    std::memcpy(start, before.data(), before.size());
    std::memcpy(buf_.data() + head_ + size_, after.data(), after.size());
    return std::string_view(start, before.size() + size_ + after.size());
  }

  // The memory of both forms, when the body is built elsewhere.
  void Drop() {
    doc_.reset();
    std::string().swap(buf_);
  }

 private:
  static std::uint32_t crc(std::string_view text, std::uint32_t from = 0) {
    // zlib takes at most 4 GiB a call.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    uLong c = from;
    for (std::size_t at = 0; at < text.size(); at += kStep) {
      std::size_t n = std::min(kStep, text.size() - at);
      c = ::crc32(c, reinterpret_cast<const Bytef*>(text.data() + at), static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(c);
  }

  // Whether the document is already in the body's form: what the writer gives for it is its text.
  // checked: the CRC-32 of that text, to know it again once read into the body's buffer.
  bool asWritten(std::uint32_t& checked) const {
    std::string_view rest = doc_->InputText();
    std::uint32_t c = 0;
    auto same = doc_->WriteCompactSortedTo(
        [&](std::string_view piece) -> base::Result<> {
          if (!rest.starts_with(piece)) return base::Fail("differs");
          c = crc(piece, c);
          rest.remove_prefix(piece.size());
          return {};
        },
        writeOptions());
    checked = c;
    return same && rest.empty();
  }

  std::string buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool ready_ = false;
  std::optional<json::CompactJson> doc_;
};

}  // namespace

base::Result<json::CompactJson> getSBOMJson(const fs::path& path) { return parseSbomFile(path, {}); }

base::Result<std::string> outboundIPTowards(std::string_view hostPort) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("address {} has no port", hostPort));
  std::string host(hostPort.substr(0, colon));
  std::string_view portText = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size())
    return base::Fail(fmt::format("address {} has an invalid port", hostPort));

  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&remote); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    remoteLen = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote); inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    remoteLen = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return base::Fail(fmt::format("address {} is not an IP address", hostPort));
  }

  base::Fd sock(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return base::Fail(base::Error::FromErrno("dial udp: socket", errno));
  if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0)
    return base::Fail(base::Error::FromErrno(fmt::format("dial udp {}: connect", hostPort), errno));
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return base::Fail(base::Error::FromErrno("getsockname", errno));
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = local.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
  if (inet_ntop(local.ss_family, addr, text, sizeof text) == nullptr)
    return base::Fail(base::Error::FromErrno("inet_ntop", errno));
  return std::string(text);
}

base::Result<std::string> getOutboundIP() { return outboundIPTowards(settings::kPublicProbeAddress); }

base::Result<std::string> buildSubmissionBody(const SubmissionFields& fields, const json::CompactJson& sbom,
                                              std::size_t sizeHint) {
  std::string body;
  // Room for the document plus a little for escapes, so the buffer is not regrown (and briefly held
  // twice) while the largest form is being written.
  body.reserve(sizeHint + sizeHint / 32 + 1024);
  // Members in key order: ip, purpose, syft_sbom, version, vm_name.
  body += bodyBefore(fields);
  if (auto r = sbom.AppendCompactSorted(body); !r) return base::Fail(r.error());
  body += bodyAfter(fields);
  return body;
}

base::Result<> submitSBOM(const fs::path& path, const exec::Config& config) {
  return submitSBOMWithin(path, config, kUploadLimit);
}

base::Result<> submitSBOMWithin(const fs::path& path, const exec::Config& config, std::chrono::milliseconds limit) {
  base::Logf("Submitting SBOM: {}", path.string());
  struct stat st {};
  const size_t fileSize = stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;

  std::string body;
  std::string_view bodyText;
  std::string ip;
  InPlaceBody inPlace;
  {
    reclaimMemory();
    std::optional<json::CompactJson> doc;
    if (auto read = inPlace.Read(path, {config.Hostname, config.VmType, ""}); !read)
      return base::Fail("failed to get SBOM JSON", read.error());
    auto outbound = getOutboundIP();
    if (!outbound) {
      base::Logf("Failed to get outbound IP: {}", outbound.error().Text());
    } else {
      ip = std::move(*outbound);
    }
    SubmissionFields fields{config.Hostname, config.VmType, ip};
    if (inPlace.Ready() && ip.size() <= kAddressRoom) {
      bodyText = inPlace.Body(fields);
    } else {
      if (inPlace.Tree() == nullptr) {
        // The file changed after it was checked (or the address does not fit): read it again.
        inPlace.Drop();
        reclaimMemory();
        auto general = getSBOMJson(path);
        if (!general) return base::Fail("failed to get SBOM JSON", general.error());
        doc = std::move(*general);
      }
      reclaimMemory();
      auto built = buildSubmissionBody(fields, doc ? *doc : *inPlace.Tree(), fileSize);
      if (!built) return base::Fail("failed to marshal request body", built.error());
      body = std::move(*built);
      bodyText = body;
      inPlace.Drop();
    }
  }  // the tree is dropped here, once the body exists
  reclaimMemory();

  if (auto parsed = net::ParseURL(config.ApiUrl); !parsed) return base::Fail("failed to create request", parsed.error());
  net::HttpRequest req;
  req.Method = "POST";
  req.URL = config.ApiUrl;
  req.Headers = {{"X-ORV-API-SECRET", config.ApiKey}, {"Content-Type", "application/json"}};
  req.BodyRef = bodyText;
  req.Timeout = limit;
  auto client = newHTTPClient(config.ApiUrl);
  auto resp = client->Do(base::Background(), req);
  if (!resp) return base::Fail("failed http client submit", resp.error());
  if (resp->Status != 200) return base::Fail(fmt::format("got non-200 http status code {}", resp->Status));

  base::Logf("SBOM \"{}\" (hostname \"{}\", ip \"{}\") successfully submitted to {}", path.string(), config.Hostname, ip,
             net::RedactPassword(config.ApiUrl));
  base::Logf("View your results at: {}", net::RedactPassword(config.ViewResultsUrl));
  return {};
}

}  // namespace orv::scanner
