/*
 * Reads the few fields the version rules need from an artifact in the document tree, using key
 * names looked up once per document, and words the log lines for what those rules find.
 */
#include "sbom/artifact.h"

#include <fmt/format.h>

#include "base/logger.h"

namespace orv::sbom {

ArtifactReader::ArtifactReader(Value ofDocument)
    : version_(ofDocument.NameOf("version")),
      type_(ofDocument.NameOf("type")),
      name_(ofDocument.NameOf("name")),
      id_(ofDocument.NameOf("id")),
      metadata_(ofDocument.NameOf("metadata")),
      sourceRpm_(ofDocument.NameOf("sourceRpm")) {}

// The result keeps a pointer to this reader, used later to fetch the source RPM, so the reader
// must outlive it.
Artifact ArtifactReader::Read(Value artifact) const {
  return Artifact{artifact,
                  ArtifactData{artifact.Find(version_).String(), artifact.Find(type_).String(),
                               artifact.Find(name_).String(), artifact.Find(id_).String()},
                  this};
}

std::string_view ArtifactReader::SourceRpm(Value artifact) const {
  return artifact.Find(metadata_).Find(sourceRpm_).String();
}

std::string Found::LogText() const {
  if (WithName) return fmt::format("{} {} version: {}", Text, Name, Version);
  return fmt::format("{} {}", Text, Version);
}

void LogFound(const Found& found) {
  if (found.Member()) base::LogLine(found.LogText());
}

}  // namespace orv::sbom
