/*
 * Loads source text for a list of files, trying a file's candidate locations in order until one
 * yields non-empty content. FetchSourceFiles builds a target fetcher when it has both a target and
 * a provider, then hands the files to a small thread pool whose workers claim indexes from a
 * shared counter. Host paths go through ReadHostSource; target paths go through the fetcher, which
 * prepares the agent connection once and then calls FetchTargetFile. A location that fails becomes
 * an entry in Failures instead of ending the request.
 */
#include "quarv-engine/sourcecontent/sourcecontent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::sourcecontent {

namespace {

const char* const kTooLarge = "source file larger than 64 MiB";

}  // namespace

Result<std::string> ReadHostSource(const std::string& path) {
  if (path.empty() || path[0] != '/') return Error(errors::New("host source path " + path + " is not absolute"));
  // O_NONBLOCK lets the open of a FIFO return although no writer exists, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one; the type check below then refuses both.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error(util::NewSysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Checks the open descriptor, not the path, so the file tested is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Error(util::NewSysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Error(errors::New("host source path " + path + " is not a regular file"));
  if (st.st_size > kMaxSourceBytes) return Error(errors::New(kTooLarge));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = util::RetryOnEINTR([&] { return ::read(fd, buf, sizeof buf); });
    if (got < 0) {
      return Error(util::NewSysError("read", path, errno));
    }
    if (got == 0) break;
    // The size from fstat is a snapshot: a file that grows while it is read is caught here, before
    // the chunk is appended.
    if (static_cast<int64_t>(out.size()) + got > kMaxSourceBytes) return Error(errors::New(kTooLarge));
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

namespace {

// A null Err means success. The braced returns are positional, and the order differs from
// TargetFetchResult, where Reason comes before Err.
struct LocationResult {
  std::string Content;
  Error Err;
  SourceFailureReason Reason;
};

LocationResult fetchHostSourceLocation(const SourceFileLocation&, const std::string& path) {
  if (path.empty()) return {"", errors::New("missing host source mapping"), kMissingHostMapping};
  auto content = ReadHostSource(path);
  if (!content.ok()) return {"", content.error(), kHostSourcePathFailed};
  if (content->empty()) return {"", errors::New("empty source content"), kHostSourcePathFailed};
  return {std::move(*content), nullptr, ""};
}

LocationResult fetchTargetSourceLocation(const Context& ctx, const SourceFileLocation&, const std::string& path,
                                         const targetFileFetcher& fetcher) {
  if (path.empty()) return {"", errors::New("missing target source path"), kTargetSourcePathFailed};
  if (!fetcher) return {"", errors::New("target source fetcher required"), kTargetNotReachable};
  TargetFetchResult r = fetcher(ctx, path);
  if (r.Err) return {"", r.Err, r.Reason};
  if (r.Content.empty()) return {"", errors::New("empty source content"), kTargetSourcePathFailed};
  return {std::move(r.Content), nullptr, ""};
}

}  // namespace

std::string cleanTargetPath(const std::string& path, const std::string& os) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  // Tested before cleaning, which folds the two leading slashes into one. On Windows
  // \\server\share\a.c becomes //server/share/a.c, cleans to /server/share/a.c, loses that slash
  // and gets two back; on Linux //srv/a.c ends as /srv/a.c.
  const bool network = os == conductor::kOSWindows && p.size() > 1 && p.compare(0, 2, "//") == 0;
  std::string cleaned = util::CleanPath(p);
  if (network) {
    if (!cleaned.empty() && cleaned[0] == '/') cleaned.erase(0, 1);
    return "//" + cleaned;
  }
  return cleaned;
}

Result<std::string> FetchTargetFile(const Context& ctx, const targetagentproto::TargetAgentClient& client,
                                    const conductor::TargetPlatform& platform, const std::string& path,
                                    const agent::RetrieveFileFunc& retrieve) {
  const agent::RetrieveFileFunc& fn = retrieve ? retrieve : agent::RetrieveFileFunc(agent::RetrieveFileToMemory);
  std::string target_path = cleanTargetPath(path, platform.OS);
  if (platform.Path) target_path = platform.Path->ToOSPath(target_path);
  // The retrieval is ended once the cap is passed, so memory stays bounded
  // by the cap plus one chunk whatever the target streams.
  auto [bounded, cancel] = Context::WithCancel(ctx);
  std::atomic<int64_t> received{0};
  std::atomic<bool> too_large{false};
  auto progress = [&, stop = cancel](const std::string& chunk) {
    // fetch_add returns the total before this chunk, so the size is added again to get the new
    // total. Exactly 64 MiB passes; one byte more sets the flag and cancels.
    if (received.fetch_add(static_cast<int64_t>(chunk.size())) + static_cast<int64_t>(chunk.size()) >
        kMaxSourceBytes) {
      too_large = true;
      stop();
    }
  };
  auto got = fn(bounded, client, target_path, false, 0, progress);
  cancel();
  // Comes before the check of got, because the cancellation can make the retrieval fail with a
  // context error that would hide the real cause.
  if (too_large) return Error(errors::New(kTooLarge));
  if (!got.ok()) return got.error();
  // Covers a retrieve function that returns content without reporting it through progress.
  if (static_cast<int64_t>(got->size()) > kMaxSourceBytes) return Error(errors::New(kTooLarge));
  return got;
}

SourceFileContent fetchSourceFile(const Context& ctx, const std::vector<SourceFileLocation>& locations,
                                  const targetFileFetcher& fetcher) {
  SourceFileContent out;
  if (locations.empty()) {
    out.Failures.push_back({"", errors::New("missing source location"), ""});
    return out;
  }
  // Failures of earlier locations stay in the result when a later one succeeds, so a non-empty
  // Failures does not mean that the file is missing.
  for (const auto& loc : locations) {
    LocationResult r;
    if (loc.Location == kHostLocation) {
      r = fetchHostSourceLocation(loc, loc.Path);
    } else if (loc.Location == kTargetLocation) {
      r = fetchTargetSourceLocation(ctx, loc, loc.Path, fetcher);
    } else {
      r = {"", errors::New("unsupported source location \"" + loc.Location + "\""), ""};
    }
    if (!r.Err) {
      out.Content = std::move(r.Content);
      out.LoadedLocation = loc;
      return out;
    }
    out.Failures.push_back({loc.Location, r.Err, r.Reason});
  }
  return out;
}

std::vector<SourceFileContent> fetchSourceFiles(const Context& ctx, const std::vector<SourceFile>& files,
                                                const targetFileFetcher& fetcher, int workers) {
  const size_t n = files.size();
  std::vector<SourceFileContent> out(n);
  if (n == 0) return out;
  const size_t count = std::min(n, static_cast<size_t>(std::max(workers, 1)));
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(count);
  for (size_t w = 0; w < count; ++w) {
    pool.emplace_back([&] {
      // next++ gives an index to one worker, so the threads write separate elements of out without
      // a lock and the results keep request order. The fetcher runs on several threads at once and
      // must allow that.
      for (size_t i = next++; i < n; i = next++) out[i] = fetchSourceFile(ctx, files[i].Locations, fetcher);
    });
  }
  for (auto& t : pool) t.join();
  return out;
}

targetFileFetcher newTargetFileFetcher(std::shared_ptr<targetsession::TargetSessionProvider> provider,
                                       target::TargetPtr target, agent::RetrieveFileFunc retrieve) {
  struct Prepared {
    std::once_flag once;
    std::shared_ptr<agent::AgentConn> agent;
    conductor::TargetPlatform platform;
    Error err;
    SourceFailureReason reason;
  };
  // Shared because std::function copies its captures: copies of the fetcher then use one once_flag
  // and one connection.
  auto state = std::make_shared<Prepared>();
  return [state, provider, target, retrieve](const Context& ctx, const std::string& path) -> TargetFetchResult {
    // Concurrent callers wait here until the first has finished. A failure returns normally from
    // the lambda, so the flag counts as done and later paths get the stored error without a new
    // attempt. The first caller's ctx governs the setup.
    std::call_once(state->once, [&] {
      auto fail = [&](Error err, const SourceFailureReason& reason) {
        state->err = std::move(err);
        state->reason = reason;
      };
      auto session = provider->TargetSession(target);
      if (!session.ok()) return fail(session.error(), kTargetNotReachable);
      if (!*session) return fail(errors::New("target source fetcher required"), kTargetNotReachable);
      auto conn = (*session)->Connect(ctx);
      if (!conn.ok()) return fail(conn.error(), kTargetNotReachable);
      auto agent_conn = (*session)->TargetAgent(ctx);
      if (!agent_conn.ok()) return fail(agent_conn.error(), kTargetAgentUnavailable);
      auto platform = (*session)->TargetPlatform();
      if (!platform.ok()) return fail(platform.error(), kTargetAgentUnavailable);
      state->agent = *agent_conn;
      state->platform = *platform;
    });
    if (state->err) return {"", state->reason, state->err};
    auto client = state->agent->Client();
    if (!client) return {"", kTargetAgentUnavailable, errors::New("target agent has no client")};
    auto content = FetchTargetFile(ctx, *client, state->platform, path, retrieve);
    if (!content.ok()) return {"", kTargetSourcePathFailed, content.error()};
    return {std::move(*content), "", nullptr};
  };
}

std::vector<SourceFileContent> FetchSourceFiles(const Context& ctx, const std::vector<SourceFile>& files,
                                                const target::TargetPtr& target,
                                                const std::shared_ptr<targetsession::TargetSessionProvider>& provider) {
  targetFileFetcher fetcher;
  // Otherwise the fetcher stays empty: target locations with a path fail with kTargetNotReachable,
  // while host locations still load.
  if (target && provider) fetcher = newTargetFileFetcher(provider, target, nullptr);
  return fetchSourceFiles(ctx, files, fetcher, 4);
}

}  // namespace lumetra::sourcecontent
