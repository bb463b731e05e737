#pragma once
// Components of a run: typed, versioned files (or families of files) inside a
// run directory, and the byte streams through which they are read.

#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::cdf {

// What a component holds and in which layout. Two types are equal when both
// texts are equal byte for byte.
struct ComponentType {
  std::string Name;           // "name"
  std::string SchemaVersion;  // "schema_version"

  // "{name version}", the form used in messages.
  std::string String() const { return "{" + Name + " " + SchemaVersion + "}"; }
  // "{Name:name SchemaVersion:version}".
  std::string DetailedString() const { return "{Name:" + Name + " SchemaVersion:" + SchemaVersion + "}"; }

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);

  bool operator==(const ComponentType&) const = default;
};

// The type given to a file found in a run directory without a manifest
// entry: name "unknown", empty schema version.
const ComponentType& UnknownComponentType();

// "[{Name:a SchemaVersion:1} {Name:b SchemaVersion:2}]".
std::string DetailedTypeList(const std::vector<ComponentType>& types);

// True exactly for "log-text" and "log-json".
bool IsLogComponentType(std::string_view name);

// Error values tested by identity through any wrapping.
const Error& ComponentNotFound();         // "component not found"
const Error& ComponentPendingTransfer();  // "component pending transfer"

// A readable byte stream that the caller closes. Destroying an unclosed
// stream releases it as Close would, dropping the error.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Error Close() = 0;
};

// The most bytes a component is read whole into memory by default: a
// compressed component from another machine may inflate to far more than
// its file size.
inline constexpr uint64_t kMaxComponentReadBytes = uint64_t{256} << 20;

// A component resolved for reading (never stored).
struct Component {
  ComponentType Type;
  // The path within the run as the manifest names it (a pattern entry's own
  // pattern, or the concrete file path when found by listing files).
  std::string RelativePath;
  // The host path of the stored file, ".zst" included when compressed.
  std::string AbsolutePath;
  bool Compressed = false;

  // The uncompressed content as a stream. Opening failures are the host's
  // errors unchanged; for a compressed component a decoder that cannot be
  // started gives "open compressed component %q: %w".
  Result<std::unique_ptr<ReadCloser>> Open() const;
  // The whole uncompressed content; a read error wins over a close error.
  // Content longer than `limit` bytes is not read on: the read fails with an
  // error naming the component.
  Result<std::string> ReadAll(uint64_t limit = kMaxComponentReadBytes) const;
  // A host path for file matching built from AbsolutePath: the suffix
  // appended, or, when compressed, put before the ".zst".
  std::string GlobPath(std::string_view suffix) const;

  bool operator==(const Component&) const = default;
};

// A directory of a run that groups components; "/"-separated and relative
// to the run directory (the run directory itself is the empty path).
struct Entity {
  std::string RelativePath;
  bool operator==(const Entity&) const = default;
};

}  // namespace lumetra::cdf
