#pragma once

// How the version helpers read artifacts: the members they look at, read once per artifact with the
// member names looked up once per document, and what a helper finds about an artifact kept apart from
// the line it logs, so that a walk over many artifacts on several threads can log afterwards, in order.

#include <string>
#include <string_view>

#include "json/compact_json.h"
#include "sbom/utils.h"

namespace orv::sbom::versionhelpers {

class ArtifactReader;

// One artifact with the members every helper reads ("version", "type", "name", "id").
struct Artifact {
  Value Object;
  ArtifactData Data;
  const ArtifactReader* Reader = nullptr;
};

// The member names of one document, looked up once; reading an artifact through it is a few scans of
// the artifact's members. Read-only after construction, so any number of threads may share one.
class ArtifactReader {
 public:
  // Any value of the document: member names belong to the whole tree.
  explicit ArtifactReader(Value ofDocument);

  // The artifact's members as GetArtifactDataFromMap reads them.
  Artifact Read(Value artifact) const;
  // The string "sourceRpm" of the object "metadata", else empty.
  std::string_view SourceRpm(Value artifact) const;

 private:
  json::CompactJson::Name version_, type_, name_, id_, metadata_, sourceRpm_;
};

// What a family's GetRelevantArtifactVersion finds for one artifact, and the line it logs for it.
struct Found {
  Found() = default;
  // A member, logged as the text and the version.
  Found(std::string_view text, std::string_view version) : Version(version), Text(text) {}
  // A member, logged as the text, the name, "version:" and the version.
  Found(std::string_view text, std::string_view name, std::string_view version)
      : Version(version), Text(text), Name(name), WithName(true) {}

  std::string_view Version;  // the family version; empty when not a member (a member may have none)
  std::string_view Text;     // the line's fixed text; empty when the artifact is not a family member
  std::string_view Name;     // logged after Text, before "version:", when WithName
  bool WithName = false;

  bool Member() const { return !Text.empty(); }
  // The fixed text and the values joined by single spaces.
  std::string LogText() const;
};

// Logs the line of a family member; nothing for other artifacts.
void LogFound(const Found& found);

}  // namespace orv::sbom::versionhelpers
