/*
 * Finds a client's executable, runs its commands with a time limit and bounded output, and reads,
 * compares and rewrites the JSON files that list MCP servers. Detection goes through the injected
 * lookupPath, stat and run functions; runCommandWithTimeout does the real process work.
 * installJSON and uninstallJSON each run readJSONConfig, edit the section map and call WriteConfig
 * inside changeUserFile, which repeats the whole sequence when the file changed in between. The
 * lock taken by the read lives in the jsonConfig, so that object must survive until the write.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quarv-engine/mcpclientinstaller/client.h"
#include "quarv-engine/mcpclientinstaller/jsonc.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/utf8/utf8.h"
#include "tessan-agent/process/oscommand.h"

extern char** environ;

namespace lumetra::mcpclientinstaller {

namespace fs = std::filesystem;

namespace {

// Normalises a path by its text alone: /opt/app/../bin/ becomes /opt/bin, and an empty path
// becomes a dot. Symbolic links are not resolved and the disk is not consulted, so two names of
// one file reached through a link stay different.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().generic_string();
  // Keep the root alone, drop a trailing separator elsewhere.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Error ExitError(int status) {
  if (WIFEXITED(status)) return errors::New("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return errors::New(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return errors::New("process ended abnormally");
}

}  // namespace

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string lowerASCII(std::string s) {
  // tolower needs a value that fits an unsigned char; a plain char above 0x7F could be negative.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// ---- failures

namespace {

// The first position at or after `from` that does not split a character:
// past at most three continuation bytes (more are stray bytes, kept and
// replaced, not skipped).
size_t characterStart(const std::string& s, size_t from) {
  for (int i = 0; i < 3 && from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80; ++i) ++from;
  return from;
}

}  // namespace

// Cuts the bytes first and repairs them afterwards, because repairing can make the text longer.
// For 1500 ASCII bytes, from is 476 and the note counts 476 plus left_out.
std::string reportedOutput(const std::string& output, size_t left_out) {
  size_t from = output.size() > kReportedOutputLimit ? output.size() - kReportedOutputLimit : 0;
  // Not in the middle of a character (also where the kept output begins
  // inside one).
  if (from > 0 || left_out > 0) from = characterStart(output, from);
  std::string kept = util::ToValidUTF8(std::string_view(output).substr(from));
  // Each invalid byte grows to three: drop whole characters from the front
  // until what is kept fits the limit again.
  while (kept.size() > kReportedOutputLimit && from < output.size()) {
    // Dropping one byte shortens the repaired text by at most three, so a third of the excess does
    // not cut too much, and the minimum of 1 keeps the loop moving. If 1024 bytes of 0xFF grow to
    // 3072, from becomes 682 and leaves 1026, then 683 and leaves 1023, which fits.
    from = characterStart(output, from + std::max<size_t>(1, (kept.size() - kReportedOutputLimit) / 3));
    kept = util::ToValidUTF8(std::string_view(output).substr(std::min(from, output.size())));
  }
  if (from + left_out == 0) return kept;
  return "[the first " + std::to_string(from + left_out) + " bytes of the output are left out]\n" + kept;
}

std::string clientCommandFailure::Text() const {
  if (output.empty()) return errors::TextOf(err);
  return errors::TextOf(err) + ": " + output;
}

Error configurationWriteError(Error err) { return std::make_shared<configurationWriteFailure>(std::move(err)); }

// ---- running

void limitedBuffer::Write(std::string_view data) {
  // A write as large as the limit replaces everything held. With limit 10, 6 bytes held and 12
  // written, 6 + 12 - 10 = 8 bytes count as left out.
  if (data.size() >= limit) {
    left_out += buf.size() + data.size() - limit;
    buf.assign(data.substr(data.size() - limit));
    return;
  }
  buf.append(data);
  if (buf.size() > limit) {
    const size_t drop = buf.size() - limit;
    buf.erase(0, drop);
    left_out += drop;
  }
}

std::pair<CommandOutput, Error> runCommand(const Context& ctx, const std::string& executable,
                                           const std::vector<std::string>& args) {
  return runCommandWithTimeout(ctx, kCommandTimeout, executable, args);
}

// Starts the command, then loops until the child is reaped and both pipes are closed, looking at
// whether it has exited, whether the context has ended and what the pipes hold. Both pipes are
// drained in the same loop because a child blocks once a pipe is full, and reading one stream to
// its end first could leave it stuck on the other. A non-zero exit still returns the output read,
// beside the error.
std::pair<CommandOutput, Error> runCommandWithTimeout(const Context& parent, std::chrono::milliseconds timeout,
                                                      const std::string& executable,
                                                      const std::vector<std::string>& args) {
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
  CommandOutput out;
  int outp[2], errp[2];
  // Close-on-exec keeps other children started meanwhile from inheriting these ends and holding
  // the pipes open.
  if (pipe2(outp, O_CLOEXEC) != 0) return {out, errors::New(std::string("pipe: ") + strerror(errno))};
  if (pipe2(errp, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(outp[0]);
    close(outp[1]);
    return {out, errors::New(std::string("pipe: ") + strerror(e))};
  }
  // A process group of its own, so that a time-out ends the launcher and
  // whatever it started. process::Cmd runs none of this process's code in
  // the child and gives it the limits this process started with.
  pid_t pid = 0;
  {
    process::Cmd cmd;
    cmd.path = executable;
    cmd.args.push_back(executable);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdout_fd = outp[1];
    cmd.stderr_fd = errp[1];
    cmd.setpgid = true;
    cmd.default_signals = true;
    Error err = cmd.Start();
    // The parent's write ends must go, or the reads below would never see the end of the output.
    close(outp[1]);
    close(errp[1]);
    if (err) {
      close(outp[0]);
      close(errp[0]);
      return {out, err};
    }
    pid = cmd.Pid();
  }
  // Each buffer is bounded on its own. The combined one holds chunks in the order they were read,
  // which need not be the order in which the command wrote to its two streams.
  limitedBuffer obuf, ebuf, combined;
  int fds[2] = {outp[0], errp[0]};
  bool open[2] = {true, true};
  bool exited = false, killed = false;
  int status = 0;
  char chunk[16384];
  while (open[0] || open[1] || !exited) {
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // Whatever the command left running in its group would otherwise
        // hold the output open and outlive it.
        kill(-pid, SIGKILL);
      }
    }
    if (!killed && ctx.Done()) {
      kill(-pid, SIGKILL);
      killed = true;
      if (!exited && waitpid(pid, &status, 0) == pid) exited = true;
      // Take what is already written, without waiting for a process that
      // left the group and still holds the output open.
      for (int i = 0; i < 2; ++i) {
        if (!open[i]) continue;
        // Reads could be blocking until now because poll went first; here the loop reads until
        // nothing is left, which needs a non-blocking descriptor.
        int flags = fcntl(fds[i], F_GETFL);
        fcntl(fds[i], F_SETFL, flags | O_NONBLOCK);
        ssize_t r;
        while ((r = read(fds[i], chunk, sizeof chunk)) > 0) {
          const std::string_view got(chunk, static_cast<size_t>(r));
          (i == 0 ? obuf : ebuf).Write(got);
          combined.Write(got);
        }
      }
      break;
    }
    if (!open[0] && !open[1]) {
      if (!exited) {
        if (waitpid(pid, &status, 0) == pid) exited = true;
        kill(-pid, SIGKILL);
      }
      break;
    }
    pollfd p[2];
    int n = 0;
    // Maps a poll slot to its stream. With stdout closed, slot 0 is stderr and idx[0] is 1.
    int idx[2];
    for (int i = 0; i < 2; ++i) {
      if (open[i]) {
        p[n] = pollfd{fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    // The 50 ms bound wakes the loop without output, so that an exit or an ended context is
    // noticed.
    int pr = poll(p, n, 50);
    if (pr < 0 && errno != EINTR) break;
    for (int k = 0; k < n && pr > 0; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(p[k].fd, chunk, sizeof chunk);
      // Zero is the end of the stream; an interrupted read is tried again in the next round, and
      // another error closes the stream for this loop.
      if (r <= 0) {
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        open[idx[k]] = false;
        continue;
      }
      const std::string_view got(chunk, static_cast<size_t>(r));
      (idx[k] == 0 ? obuf : ebuf).Write(got);
      combined.Write(got);
    }
  }
  close(outp[0]);
  close(errp[0]);
  out.Stdout = obuf.String();
  out.Stderr = ebuf.String();
  out.Combined = combined.String();
  out.CombinedLeftOut = combined.LeftOut();
  cancel();
  // The derived context ended: the time-out or the caller's cancellation
  // decides the error, whatever the process did after the kill.
  if (killed) return {out, ctx.Err()};
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return {out, ExitError(status)};
  return {out, nullptr};
}

// Keeps only the failure: the output of a successful command is dropped. CombinedLeftOut goes
// along so that the note counts from the true start. With runCommand as run, 70000 ASCII bytes
// lose 4464 in the buffer and another 64512 in reportedOutput, so the note says 68976 and 1024
// remain.
Error runClientCommand(const Context& ctx, const CommandRunner& run, const std::string& executable,
                       const std::vector<std::string>& args) {
  auto [output, err] = run(ctx, executable, args);
  if (err) return std::make_shared<clientCommandFailure>(err, output.Combined, output.CombinedLeftOut);
  return nullptr;
}

// ---- detection

resolvedClient resolvedExecutable(const clientDependencies& deps, const std::string& path) {
  std::string p = path;
  if (deps.goos == "darwin" && !fs::path(p).is_absolute()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    p = ec ? "" : (cwd / p).string();
  }
  resolvedClient rc;
  rc.detected = true;
  rc.executablePath = CleanPath(p);
  return rc;
}

// Tries the names found by lookupPath in command order, then the fixed candidates, and returns the
// first that passes the checks asked for. When none passes, and none was too old, the error is
// that of the last candidate looked at, because an absent path, a non-regular file or a missing
// marker resets it to null: a failed run followed by an absent path ends as not detected, without
// an error.
std::pair<resolvedClient, Error> detectExecutableWithVersionValidator(
    const Context& ctx, const std::vector<std::string>& commands, const std::vector<std::string>& candidates,
    bool verifyVersion, const clientDependencies& deps, const std::string& marker, const versionValidator& validator) {
  std::vector<std::string> all;
  for (const auto& c : commands) {
    auto found = deps.lookupPath(c);
    if (found.ok()) all.push_back(*found);
  }
  all.insert(all.end(), candidates.begin(), candidates.end());
  Error last;
  std::optional<std::string> tooOld;
  Error tooOldErr;
  for (const auto& candidate : all) {
    auto info = deps.stat(candidate);
    if (!info.ok()) {
      // A candidate that is not there is simply not this client; only a
      // path that cannot be examined counts as a failure.
      last = errors::Is(info.error(), ErrNotExist()) ? nullptr : info.error();
      continue;
    }
    if (info->Type != fs::file_type::regular) {
      last = nullptr;
      continue;
    }
    if (!verifyVersion) return {resolvedExecutable(deps, candidate), nullptr};
    auto [output, err] = deps.run(ctx, candidate, {"--version"});
    if (err) {
      last = err;
      continue;
    }
    // Another program may share the name: without the marker in its version output, compared
    // without regard to case, it is passed over. An empty marker skips the test.
    if (!marker.empty() && lowerASCII(output.Stdout).find(lowerASCII(marker)) == std::string::npos) {
      last = nullptr;
      continue;
    }
    if (!validator) return {resolvedExecutable(deps, candidate), nullptr};
    Error verr = validator(output.Stdout);
    if (!verr) return {resolvedExecutable(deps, candidate), nullptr};
    // Too old is remembered, not final, since a later candidate may be new enough. The last such
    // one is kept.
    if (errors::As<unsupportedClientVersionError>(verr)) {
      tooOld = candidate;
      tooOldErr = verr;
      continue;
    }
    last = verr;
  }
  // Here the client counts as detected and yet comes with an error, so a caller has to look at
  // both parts.
  if (tooOld) return {resolvedExecutable(deps, *tooOld), tooOldErr};
  return {resolvedClient{}, last};
}

std::pair<resolvedClient, Error> detectExecutable(const Context& ctx, const std::vector<std::string>& commands,
                                                  const std::vector<std::string>& candidates, bool verifyVersion,
                                                  const clientDependencies& deps, const std::string& marker) {
  return detectExecutableWithVersionValidator(ctx, commands, candidates, verifyVersion, deps, marker, nullptr);
}

bool anyPathExists(const StatFunc& stat, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (stat(p).ok()) return true;
  }
  return false;
}

bool executablePathsEqual(const std::string& a, const std::string& b) { return CleanPath(a) == CleanPath(b); }

bool containsAbsent(const std::string& output) {
  const std::string l = lowerASCII(output);
  return l.find("not found") != std::string::npos || l.find("no mcp server") != std::string::npos ||
         l.find("does not exist") != std::string::npos;
}

std::map<std::string, std::string> parseClaudeFields(const std::string& output) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = trimSpace(output.substr(start, end - start));
    start = end + 1;
    // Only the first colon splits, so a value may hold more of them: "Command: C:/x" gives the key
    // Command and the value C:/x. A repeated key keeps its last value.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields[line.substr(0, colon)] = trimSpace(line.substr(colon + 1));
  }
  return fields;
}

// Separators at a seam are reduced to one, and empty parts add none: /a/ and /b give /a/b. A root
// alone survives, since / is stripped to nothing and then gets the separator back before the next
// part.
std::string joinPath(const std::string& goos, const std::vector<std::string>& parts) {
  const char sep = goos == "windows" ? '\\' : '/';
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (out.empty()) {
      out = p;
    } else {
      while (!out.empty() && (out.back() == sep || out.back() == '/')) out.pop_back();
      size_t b = 0;
      while (b < p.size() && (p[b] == sep || p[b] == '/')) ++b;
      out += sep;
      out += p.substr(b);
    }
  }
  return out;
}

// ---- JSON configuration files

util::OrderedJSON jsonServerEntry::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  if (!Type.empty()) j["type"] = Type;
  j["command"] = Command;
  j["args"] = util::ToJSONValue(Args);
  util::PutOmitEmpty(j, "env", Env);
  return j;
}

Error jsonServerEntry::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("type", Type)) return err;
  if (Error err = r.Get("command", Command)) return err;
  if (Error err = r.Get("args", Args)) return err;
  return r.Get("env", Env);
}

namespace {

// Appends a JSON text without the white space between its tokens.
void AppendCompact(std::string& out, std::string_view text) {
  // White space inside strings is content and stays. The text must be plain JSON, as a comment
  // would be run into the tokens.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // The escaped character is copied along with its backslash, so that an escaped quote does
      // not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
}

// What the members of a configuration are read into; its type is named in
// the failure of a value that is no object.
using configurationMembers = std::map<std::string, util::OrderedJSON>;

// The failure of reading the value that starts with `first` (of a text
// known to be JSON, and no object or null) as configurationMembers.
Error NotMembers(char first) {
  util::OrderedJSON kind = 0;
  if (first == '[') {
    kind = util::OrderedJSON::array();
  } else if (first == '"') {
    kind = "";
  } else if (first == 't' || first == 'f') {
    kind = true;
  }
  return util::detail::TypeMismatch(kind, "", util::detail::TypeName<configurationMembers>());
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string_view jsonConfig::Text(textSpan span) const {
  if (!document) return {};
  return std::string_view(document->Text()).substr(span.start, span.end - span.start);
}

// An absent or blank file is no failure: the result has empty maps and a null document, and a
// write starts from there. Otherwise the text is checked, parsed for positions and kept. The spans
// in the maps point into that text, so the byte order mark is removed before parsing.
Result<jsonConfig> readJSONConfig(const std::string& path, const std::string& section, bool makeFolders) {
  jsonConfig cfg;
  auto opened = util::UserFile::Open(path, makeFolders ? std::optional<mode_t>(0700) : std::nullopt);
  if (!opened.ok()) return opened.error();
  cfg.file = std::make_shared<util::UserFile>(std::move(opened).value());
  // Taken before the read, so that no other holder of this lock can write between our read and our
  // write. The shared pointer keeps jsonConfig copyable, which a bare unique_lock would not; the
  // lock goes with the last copy.
  cfg.held = std::make_shared<std::unique_lock<std::mutex>>(cfg.file->LockInProcess());
  auto file = cfg.file->Read();
  if (!file.ok()) return file.error();
  if (!file->exists) return cfg;
  std::string& data = file->data;
  if (isBlank(data)) return cfg;
  // The strict reading decides what the file means; no value of it is built.
  if (Error err = util::CheckJSON(data)) return err;
  // A byte order mark, which the strict reading allows, is not written back.
  if (std::string_view(data).substr(0, kByteOrderMark.size()) == kByteOrderMark) data.erase(0, kByteOrderMark.size());
  const char first = data[data.find_first_not_of(" \t\r\n")];
  if (first == 'n') return errors::New("MCP client configuration is not a JSON object");
  if (first != '{') return NotMembers(first);
  // Strict JSON reads the same as JSON with comments, which finds where
  // each value is written.
  auto doc = jsonc::Document::ParseChecked(std::move(data));
  if (!doc.ok()) return doc.error();
  auto document = std::make_shared<const jsonc::Document>(std::move(doc).value());
  for (const auto& m : document->Root().members) cfg.root[m.key] = {m.value->start, m.value->end};
  if (cfg.root.count(section) > 0) {
    // The last member of the name, as the strict reading takes.
    const jsonc::Node* sec = document->Find("/" + escapeJSONPointer(section));
    // A null section counts as empty, and WriteConfig puts an object in its place.
    if (sec->kind == jsonc::Kind::Object) {
      for (const auto& m : sec->members) cfg.section[m.key] = {{m.value->start, m.value->end}, std::nullopt};
    } else if (sec->kind != jsonc::Kind::Null) {
      return NotMembers(document->Text()[sec->start]);
    }
  }
  cfg.document = std::move(document);
  return cfg;
}

// Reads without making folders, so a query does not create any. A missing file, section or name
// ends as not configured; a file or entry that cannot be read is told apart from one that differs,
// which is a conflict.
stateResult jsonRegistrationState(const std::string& path, const std::string& section, bool checkTransport,
                                  const mcpclientinstaller::ServerDefinition& def) {
  auto cfg = readJSONConfig(path, section);
  if (!cfg.ok()) return {kStateUnreadable, {}, cfg.error()};
  auto it = cfg->section.find(def.Name);
  if (it == cfg->section.end()) return {kStateNotConfigured, {}, nullptr};
  // Of the whole file, only the entry becomes a value.
  auto value = util::ParseJSON(cfg->Text(it->second.written));
  if (!value.ok()) return {kStateUnreadable, {}, value.error()};
  jsonServerEntry entry;
  util::DecodeOptions opts;
  if (!value->is_object() && !value->is_null()) {
    return {kStateUnreadable, {}, util::detail::TypeMismatch(*value, def.Name, "object")};
  }
  if (Error err = util::FromJSONValue(*value, entry, opts)) return {kStateUnreadable, {}, err};
  auto diffs = registrationDifferences(entry.Type, entry.Command, entry.Args, entry.Env, checkTransport, def);
  if (!diffs.empty()) return {kStateConflict, std::move(diffs), nullptr};
  return {kStateConfigured, {}, nullptr};
}

// Lists the differences in the fixed order transport, command, arguments, environment. A missing
// type is accepted as stdio, paths are compared after CleanPath, and arguments must match in
// number and order. Any variable in env is a difference, since none is expected.
std::vector<RegistrationDifference> registrationDifferences(const std::string& type, const std::string& command,
                                                            const std::vector<std::string>& args,
                                                            const std::map<std::string, std::string>& env,
                                                            bool checkTransport,
                                                            const mcpclientinstaller::ServerDefinition& def) {
  std::vector<RegistrationDifference> out;
  if (checkTransport && !type.empty() && type != "stdio") out.push_back({kFieldTransport, type, "stdio"});
  if (!executablePathsEqual(command, def.Command)) out.push_back({kFieldCommand, command, def.Command});
  if (args != def.Args) out.push_back({kFieldArguments, formatArguments(args), formatArguments(def.Args)});
  if (!env.empty()) out.push_back({kFieldEnvironment, environmentVariableNames(env), "none"});
  return out;
}

std::string formatArguments(const std::optional<std::vector<std::string>>& args) {
  if (!args) return "null";
  auto s = util::EncodeJSON(*args);
  return s.ok() ? *s : "[]";
}

// Gives names only, so the values do not enter the report. For B and A the result is "A, B".
std::string environmentVariableNames(const std::map<std::string, std::string>& env) {
  if (env.empty()) return "none";
  std::string out;
  for (const auto& [name, value] : env) {  // std::map: ascending order
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

namespace {

Error AppendKey(std::string& out, const std::string& name) {
  auto key = util::SerializeJSON(util::OrderedJSON(name));
  if (!key.ok()) return key.error();
  out += *key + ":";
  return nullptr;
}

// The root as compact JSON, members in ascending order of their names (the
// section's too); every value not changed keeps its spelling.
Error WriteConfig(jsonConfig& cfg, const std::string& section) {
  // Adds the section when the file had none, so that the loop meets it at its sorted place. Its
  // empty span is not read, because the section is written from cfg.section.
  cfg.root[section];
  std::string out;
  out.reserve((cfg.document ? cfg.document->Text().size() : 0) + 1024);
  out += "{";
  bool first_root = true;
  for (const auto& [name, written] : cfg.root) {
    if (!first_root) out += ",";
    first_root = false;
    if (Error err = AppendKey(out, name)) return err;
    // For {"b": 1, "s": {"x": {}}} with x erased from section s, the result is {"b":1,"s":{}}.
    if (name != section) {
      AppendCompact(out, cfg.Text(written));
      continue;
    }
    out += "{";
    bool first = true;
    for (const auto& [server, member] : cfg.section) {
      if (!first) out += ",";
      first = false;
      if (Error err = AppendKey(out, server)) return err;
      if (!member.value) {
        AppendCompact(out, cfg.Text(member.written));
      } else if (Error err = util::AppendJSON(out, *member.value)) {
        return err;
      }
    }
    out += "}";
  }
  out += "}";
  // The text read is not needed any more.
  cfg.document.reset();
  // With the text gone the spans yield nothing, so a second write needs a new read. A file changed
  // meanwhile comes back as the error that changeUserFile looks for.
  return cfg.file->Write(out, cfg.mode);
}

}  // namespace

// Success and every other error end the loop at once; after eight attempts the changed-file error
// itself is returned. The change must release its lock before returning, as the next attempt takes
// it again; installJSON and uninstallJSON do so by keeping cfg local.
Error changeUserFile(const std::function<Error()>& change) {
  constexpr int kAttempts = 8;
  Error err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    err = change();
    if (!errors::Is(err, util::ErrUserFileChanged())) return err;
  }
  return err;
}

Error installJSON(const std::string& path, const std::string& section, bool writeTransport,
                  const mcpclientinstaller::ServerDefinition& def) {
  return changeUserFile([&]() -> Error {
    // The folders are made before the read: a missing folder holds no file,
    // so the read finds the same either way.
    auto cfg = readJSONConfig(path, section, /*makeFolders=*/true);
    if (!cfg.ok()) return cfg.error();
    jsonServerEntry entry;
    entry.Command = def.Command;
    entry.Args = cloneStrings(def.Args);
    if (writeTransport) entry.Type = "stdio";
    // Replaces the whole entry of that name, so its former env and unknown members do not survive.
    // The empty span is not read because a value is set.
    cfg->section[def.Name] = {{}, entry.ToJSON()};
    return WriteConfig(*cfg, section);
  });
}

Error uninstallJSON(const std::string& path, const std::string& section, const std::string& name) {
  return changeUserFile([&]() -> Error {
    auto cfg = readJSONConfig(path, section);
    if (!cfg.ok()) return cfg.error();
    // Erasing a name that is not there is no failure; the file is still written, in compact form.
    cfg->section.erase(name);
    return WriteConfig(*cfg, section);
  });
}

std::vector<std::string> cloneStrings(const std::vector<std::string>& in) { return std::vector<std::string>(in); }

}  // namespace lumetra::mcpclientinstaller
