/*
 * Describes the columns as an Arrow C data interface schema, a struct root with one child per
 * field, and returns its IPC Schema message as base64, or the error of that serialization. The
 * ArrowSchema structs only borrow pointers into the caller's fields and local buffers, which must
 * stay alive and unmoved until SchemaMessage returns.
 */
#include "quarv-cli/tools-builtin/toolsupport/arrowschema.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "quarv-engine/query/arrowipc/arrowipc.h"

namespace lumetra::tools {

namespace {

// Native byte order, as the C data interface prescribes for metadata.
void AppendInt32(std::string& out, int32_t v) {
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out.append(bytes, 4);
}

// The C data interface's metadata encoding of key-value pairs.
std::string EncodeMetadata(const std::vector<std::pair<std::string, std::string>>& metadata) {
  // Counts and lengths replace terminators: the one pair {"k", "vw"} gives 1, 1, k, 2, vw, which
  // is 15 bytes.
  std::string out;
  AppendInt32(out, static_cast<int32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    AppendInt32(out, static_cast<int32_t>(key.size()));
    out += key;
    AppendInt32(out, static_cast<int32_t>(value.size()));
    out += value;
  }
  return out;
}

}  // namespace

Result<std::string> ArrowSchemaValue(const std::vector<ArrowField>& fields,
                                     const std::vector<std::pair<std::string, std::string>>& metadata) {
  // Sized up front because child_pointers keeps the elements' addresses, which a reallocation
  // would invalidate.
  std::vector<ArrowSchema> children(fields.size());
  std::vector<ArrowSchema*> child_pointers;
  for (size_t i = 0; i < fields.size(); ++i) {
    ArrowSchema& c = children[i];
    std::memset(&c, 0, sizeof c);
    c.format = fields[i].format.c_str();
    c.name = fields[i].name.c_str();
    c.flags = fields[i].nullable ? ARROW_FLAG_NULLABLE : 0;
    child_pointers.push_back(&c);
  }
  const std::string encoded = EncodeMetadata(metadata);
  ArrowSchema root;
  std::memset(&root, 0, sizeof root);
  root.format = "+s";
  root.name = "";
  root.metadata = metadata.empty() ? nullptr : encoded.data();
  root.n_children = static_cast<int64_t>(child_pointers.size());
  root.children = child_pointers.data();
  auto message = query::arrowipc::SchemaMessage(&root);
  if (!message.ok()) return message.error();
  return Base64(*message);
}

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // bytes reserve 9, n is 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace lumetra::tools
