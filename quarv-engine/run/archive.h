#pragma once
// Run archives: the zip form in which runs leave and enter the engine.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::run {

// The Unix external attributes of a zip entry of the given file type
// (S_IFREG, S_IFDIR) for an item of mode `mode`: its own permission bits
// without write for group and others (0644, 0755 at most).
uint32_t ZipEntryAttributes(mode_t type, mode_t mode);

// The modes of a new exported archive and of the folders made for it: a run
// holds the workload's environment and command lines, so only its owner
// reads it.
constexpr mode_t kExportFileMode = 0600;
constexpr mode_t kExportDirMode = 0700;

// Writes the directory `src` into the zip archive `zip_path`: one Store entry
// per directory ("<name>/"), one Deflate entry per regular file, depth first
// in name order, with modification times; the top-level "render" directory is
// left out, links and special files are skipped with a warning. The archive
// appears at its path only when complete. Entries keep the mode of their
// file or directory without write for group and others (0644, 0755 at
// most). A new archive is kExportFileMode in folders made kExportDirMode;
// an existing archive keeps its owner, group and mode. A regular file named
// in `rewrites` by its path below `src` is read whole (never through a link)
// and stored as its rewrite gives it; a rewrite that fails fails the archive.
using ContentRewrite = std::function<Result<std::string>(const std::string& content)>;
Error zipDirectory(const Context& ctx, const std::string& src, const std::string& zip_path,
                   const std::map<std::string, ContentRewrite>& rewrites = {});

// The run ID an archive carries: the last element of its first entry's name.
Result<std::string> getRunIDFromZipFn(const std::string& zip_path);
// The sum of the declared uncompressed sizes of the archive's files.
Result<uint64_t> estimatedUnzipSizeFn(const std::string& zip_path);
// Whether every entry's local header and compressed data lie apart from
// every other entry's and from the archive's directory, read from the
// archive's own records (zip64 too). Overlap gives engine.run.ZIP_ENTRIES_OVERLAP
// (metadata `zipPath`, `entry`, `otherEntry`); a directory that cannot be
// read as such gives a plain error.
Error checkArchiveEntriesApart(const std::string& zip_path);
// Extracts the archive below `dst`, once checkArchiveEntriesApart holds:
// plain directories (0700) and plain files
// (0600, created exclusively, never through a link), each written only up to
// its declared size.
Error unzipFn(const std::string& zip_path, const std::string& dst);
// The absolute path an entry extracts to, refusing absolute names, paths
// that exist already and paths outside `dst`.
Result<std::string> sanitizeArchiveEntry(const std::string& name, const std::string& dst);

}  // namespace lumetra::run
