// `run rename`, `delete`, `export`, `import`, `update` and `logs`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "quarv-cli/cmd/completion/completion.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/run/internal.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/clijson/responses.h"
#include "quarv-cli/service/prompt/prompt.h"
#include "quarv-engine/grpcserver/config/runpaths.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/runid.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/text.h"

namespace lumetra::runcmd {

namespace {

namespace fs = std::filesystem;

// In bytes, counted without the line feed but with a carriage return before it.
constexpr size_t kMaxLogLine = 1048576;

message::Message Msg(const std::string& code, message::Metadata md = {}) {
  return message::WithMetadata(message::New(code), md);
}

// Who can read the archive just exported, as its mode says: a new one is
// its owner's alone, one that was there keeps the mode it had.
std::string ExportedModeLine(const std::string& zip) {
  struct stat st {};
  if (::stat(zip.c_str(), &st) != 0) return "";
  // The mask 07777 leaves at most four octal digits, so with the terminating NUL five bytes are
  // used.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // 077 covers the group and other bits: 0600 & 077 is 0 and takes this branch, 0644 & 077 is 044
  // and does not. When stat fails, the caller prints no line about the mode at all.
  if ((st.st_mode & 077) == 0) return "The archive " + zip + " is readable only by its owner (mode " + mode + ").\n";
  return "The archive " + zip + " kept its earlier mode " + mode + ", which lets other users read it.\n";
}

// Resolves against the current directory of this process. The path need not exist; whether it can
// be used is found out by the request that carries it.
Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return Error(message::Wrap("common.UNKNOWN_ERROR", errors::New(ec.message())));
  return abs.string();
}

// One run that the server reported as failed, with its error rebuilt from the response.
struct Failure {
  std::string id;
  Error err;
};

// Works for the statuses of both the delete and the update response, since it needs just id(),
// has_error() and error() of each. The order of the response is kept, and successes are left out,
// so an empty result means that no status carries an error.
template <typename Statuses>
std::vector<Failure> Failures(const Statuses& statuses) {
  std::vector<Failure> out;
  for (const auto& s : statuses) {
    if (s.has_error()) out.push_back({s.id(), message::ReconstructFromChain(s.error())});
  }
  return out;
}

// Writes each ID on a line of its own, then its error indented by two and an empty line.
void PrintFailures(const std::vector<Failure>& failures, std::ostream& out) {
  for (const auto& f : failures) {
    out << f.id << ":\n";
    clijson::HandlePlaintextCLIErrorWithIndent(out, f.err, 2);
    out << "\n";
  }
  out.flush();
}

std::vector<std::string> FailureIDs(const std::vector<Failure>& failures) {
  std::vector<std::string> ids;
  for (const auto& f : failures) ids.push_back(f.id);
  return ids;
}

util::OrderedJSON DeletionJSON(const ::quarv::DeleteRunsResponse& resp) {
  clijson::RunDeletionStatusesJSON statuses{clijson::DeleteRunsResponseToJSON(&resp)};
  return statuses.ToJSON();
}

// A run ID names one directory of the runs directory, nothing else.
// The raw text of the last top-level member of the JSON object `text` whose
// name equals `name` ignoring case; `text` is known to be a valid object.
std::optional<std::string> RawMember(const std::string& text, const std::string& name) {
  // Scans the text by hand because the caller wants the value as it was written, spacing included,
  // which a parsed and reprinted value would lose. `name` must be lower case, as just the key
  // found is lowered. For {"Context": {"a": 1}, "n": 2} and "context" the result is {"a": 1}.
  std::optional<std::string> found;
  size_t i = text.find('{') + 1;
  const auto skip_ws = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  const auto end_of_string = [&](size_t at) {  // at: the opening quote
    for (size_t k = at + 1; k < text.size(); ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '"') {
        return k + 1;
      }
    }
    return text.size();
  };
  for (;;) {
    skip_ws();
    if (i >= text.size() || text[i] != '"') break;
    const size_t key_end = end_of_string(i);
    // The key is parsed with its quotes, so a name spelled with escapes is compared in its decoded
    // form.
    auto key = util::ParseJSON(text.substr(i, key_end - i));
    i = key_end;
    skip_ws();
    ++i;  // ':'
    skip_ws();
    const size_t value_start = i;
    // Counts open braces and brackets within this value. A comma or closing brace ends the value
    // just at depth 0: in [1,2],"b" the comma after 1 is passed at depth 1.
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        // Strings are skipped whole, so brackets and commas inside them are not counted. At depth
        // 0 the string is itself the value.
        i = end_of_string(i);
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // A closing brace at depth 0 belongs to the outer object and ends a bare value such as the
        // 2 in {"n":2}; it is not consumed.
        if (depth == 0) break;
        if (--depth == 0) {
          ++i;
          break;
        }
      }
      if (c == ',' && depth == 0) break;
      ++i;
    }
    std::string raw = text.substr(value_start, i - value_start);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.pop_back();
    if (key.ok() && key->is_string()) {
      std::string k = key->get<std::string>();
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Going on to the end and overwriting is what makes the last matching member win.
      if (k == name) found = raw;
    }
    skip_ws();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return found;
}


}  // namespace

// ---- delete

Error deleteRuns(client::ClientConnector& connector, service::run::Deleter& deleter,
                 const std::vector<std::string>& ids, bool all, std::ostream& out) {
  const bool json = clijson::JSONOutputRequested();
  if (all) {
    // The prompt comes before connecting, so an answer other than yes ends the command with
    // success and without a request. Case and surrounding blanks are ignored: " Yes " confirms,
    // "y" does not.
    auto [entry, lookup_err] = message::LookupMessage(message::New("cli.cmd.run.delete.CONFIRM_ALL_PROMPT"));
    if (lookup_err) return lookup_err;
    auto answer = prompt::PromptLine(entry.Message + " ");
    if (!answer.ok()) return answer.error();
    if (util::UpperASCII(std::string(util::TrimASCII(*answer))) != "YES") return nullptr;
  }
  auto c = Connect(connector);
  if (!c.ok()) return c.error();
  ::quarv::DeleteRunsRequest req;
  for (const auto& id : ids) req.add_ids(id);
  req.set_delete_all(all);
  auto resp = deleter.DeleteRuns(*c, req);
  if (!resp.ok()) return resp.error();

  // A response that arrived may still hold failures of single runs, so the statuses are looked at
  // separately from the call's own error.
  const auto failures = Failures(resp->statuses());
  if (failures.empty()) {
    if (json) return clijson::MarshalJSONCLIResponseValue(DeletionJSON(*resp), out, nullptr, "");
    return nullptr;
  }
  Error summary = nullptr;
  // With one status the run's own error says it all, and no summary is wrapped around it.
  if (resp->statuses_size() == 1) {
    summary = failures[0].err;
  } else {
    const int total = resp->statuses_size();
    // The message follows the counts. With 3 runs, 3 failures give the no-successes text, 2 give
    // the single-success text and 1 gives the plural one with numSuccesses 2.
    const int failed = static_cast<int>(failures.size());
    message::Metadata md{{"numToDelete", std::to_string(total)}};
    if (failed == total) {
      summary = Msg("cli.cmd.run.delete.DELETION_FAILED_NO_SUCCESSES", md);
    } else {
      md["numFailures"] = std::to_string(failed);
      md["failureIDs"] = util::DisplayErrorStringSlice(FailureIDs(failures));
      if (total - failed == 1) {
        summary = Msg("cli.cmd.run.delete.DELETION_FAILED_SINGLE_SUCCESS", md);
      } else {
        md["numSuccesses"] = std::to_string(total - failed);
        summary = Msg("cli.cmd.run.delete.DELETION_FAILED_PLURAL_SUCCESSES", md);
      }
    }
  }
  if (json) {
    // The envelope holds every run's outcome and the failure; the command
    // itself ends with the result of printing it.
    return clijson::MarshalJSONCLIResponseValue(DeletionJSON(*resp), out, summary, "");
  }
  // For a single run the returned error is the same one, so printing it here as well would show it
  // twice.
  if (resp->statuses_size() > 1) PrintFailures(failures, out);
  return summary;
}

// ---- update

Error updateRun(client::ClientConnector& connector, service::run::Updater& updater, const std::string& run_id,
                const std::optional<std::string>& source, std::ostream& out) {
  const bool json = clijson::JSONOutputRequested();
  // No source given means nothing to change, so the server is not contacted. This differs from an
  // empty source, which goes on and sends an empty path list.
  if (!source) {
    if (json) return clijson::MarshalJSONCLIResponseValue(util::OrderedJSON::object(), out, nullptr, "");
    return nullptr;
  }
  ::quarv::UpdateRunsRequest req;
  req.add_run_ids()->set_value(run_id);
  auto* paths = req.mutable_patch()->add_operations()->mutable_set_host_source_code_paths()->mutable_value();
  // Splits at colons and drops empty pieces: "/a::/b" gives two paths, "" gives none.
  // mutable_value() above has already put the operation into the patch, so it is sent even with no
  // paths in it.
  std::stringstream pieces(*source);
  for (std::string piece; std::getline(pieces, piece, ':');) {
    if (!piece.empty()) paths->add_paths(piece);
  }
  auto c = Connect(connector);
  if (!c.ok()) return c.error();
  auto resp = updater.UpdateRuns(*c, req);
  if (!resp.ok()) return resp.error();
  const auto failures = Failures(resp->statuses());
  // Made before the branches, as the envelope carries the full response on success and on failure.
  const auto json_data = clijson::ProtoRecordJSON(*resp);
  if (failures.empty()) {
    if (json) return clijson::MarshalJSONCLIResponseValue(json_data, out, nullptr, "");
    return nullptr;
  }
  Error result = nullptr;
  if (failures.size() == 1) {
    result = failures[0].err;
  } else {
    result = Msg("cli.cmd.run.update.UPDATE_FAILED_MULTIPLE_RUNS",
                 {{"numToUpdate", std::to_string(resp->statuses_size())},
                  {"numFailures", std::to_string(failures.size())},
                  {"failureIDs", util::DisplayErrorStringSlice(FailureIDs(failures))}});
  }
  if (json) {
    if (Error err = clijson::MarshalJSONCLIResponseValue(json_data, out, result, "")) return err;
    // The envelope already shows the failure. The joined marker says so, while the command still
    // ends with an error.
    return errors::Join({result, clijson::ErrCLIErrorAlreadyHandled()});
  }
  if (failures.size() > 1) PrintFailures(failures, out);
  return result;
}

// ---- logs

Result<std::string> RunLogPath(const std::string& run_id) {
  // Only names of the form the run store gives out name a run: anything
  // else (a path, "..", another spelling) is no run, as for the daemon's
  // run commands.
  if (!run::IsRunIDForm(run_id)) {
    return Error(message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", run_id}}));
  }
  auto configured = configstore::Global().GetString(serverconfig::kDataDir);
  // A setting that is missing, unreadable or empty falls back to the user's default data
  // directory.
  std::string data_dir = configured.ok() ? *configured : "";
  if (data_dir.empty()) {
    auto dir = userdirs::DataDir();
    if (!dir.ok()) return dir.error();
    data_dir = *dir;
  }
  const std::string primary = (fs::path(data_dir) / "runs" / run_id / "log.json").string();
  std::error_code ec;
  // The error_code overload keeps exists() from throwing; a path that cannot be examined counts as
  // absent and the search goes on.
  if (fs::exists(primary, ec)) return primary;
  featureflags::Flags flags;
  auto secondary = configstore::Global().GetBool("enable-secondary-run-paths");
  flags.SecondaryRunPaths = secondary.ok() && *secondary;
  for (const auto& runs : grpcserver::SecondaryRunPaths(flags)) {
    const std::string legacy = (fs::path(runs) / run_id / "log.json").string();
    if (fs::exists(legacy, ec)) return legacy;
  }
  // With no log found, the main location is returned and not an error, so that the later open
  // fails with the path where the log was expected.
  return primary;
}

// Reads an open file descriptor as a stream; a failed read sets the
// stream's badbit.
class FdReadBuf : public std::streambuf {
 public:
  // Borrows the descriptor and does not close it; the caller keeps it open for as long as the
  // buffer is read.
  explicit FdReadBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    // Unread bytes are handed out first; refilling now would overwrite them.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd_, buf_, sizeof buf_); });
    // End of file and a failed read would look the same if both returned eof. The exception is
    // caught by the istream that reads from this buffer, which sets badbit, and printFormattedLog
    // checks that bit.
    if (n < 0) throw std::runtime_error(std::strerror(errno));
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buf_[65536];
};

// Prints one line for each log record as it is read, so records before a failure have already gone
// to `out`. A record with time T, severity info, message m and context {"a":1} becomes [T][INFO] m
// {"a":1}.
Error printFormattedLog(std::istream& in, std::ostream& out) {
  std::string line;
  std::string chunk;
  // Reads up to the next line feed; a line longer than the limit fails.
  const auto read_line = [&](std::string& l) -> Result<bool> {
    l.clear();
    char c;
    // Tells an empty line from the end of input: a lone line feed leaves `l` empty but sets this.
    // A last line without a line feed also counts as a line.
    bool any = false;
    while (in.get(c)) {
      any = true;
      if (c == '\n') break;
      l.push_back(c);
      // Checked after the push, so 1048576 bytes still pass and one more fails. This bounds the
      // memory a log without line feeds can take.
      if (l.size() > kMaxLogLine) return errors::New("bufio.Scanner: token too long");
    }
    if (!any) {
      // A read that fails in the middle of a line first yields the part already read; the error
      // comes out on the next call, when no byte can be got.
      if (in.bad()) return errors::New("read failed");
      return false;
    }
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return true;
  };
  for (;;) {
    auto more = read_line(line);
    if (!more.ok()) return more.error();
    if (!*more) break;
    const std::string text = std::string(util::TrimASCII(line));
    // Lines of nothing but blanks are dropped and not echoed.
    if (text.empty()) continue;
    // A line the one reader refuses (a NUL byte in it, nesting past its
    // bound) is shown as it was written.
    auto parsed = util::ParseJSON(text);
    if (!parsed.ok() || !parsed->is_object()) {
      out << text << "\n";
      continue;
    }
    const util::OrderedJSON& j = *parsed;
    // Key names match without regard to case, the last in the line counting;
    // a text field that holds anything but a text (or null) makes the line
    // undecodable.
    std::string time, level, msg;
    bool decodable = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string key = it.key();
      for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Other keys are passed over here, so their types cannot make the line undecodable. A null
      // keeps whatever an earlier spelling of the key had set.
      std::string* field = key == "timestamp" ? &time : key == "severity" ? &level : key == "message" ? &msg : nullptr;
      if (!field) continue;
      if (it->is_string()) {
        *field = it->get<std::string>();
      } else if (!it->is_null()) {
        decodable = false;
      }
    }
    if (!decodable) {
      out << text << "\n";
      continue;
    }
    // An empty field is treated like a missing one: {} prints as [UNKNOWN][UNKNOWN] (no message).
    out << "[" << (time.empty() ? "UNKNOWN" : time) << "][" << (level.empty() ? "UNKNOWN" : util::UpperASCII(level)) << "] "
        << (msg.empty() ? "(no message)" : msg);
    // The context as it was written, unless it is null.
    if (auto context = RawMember(text, "context"); context && *context != "null") out << " " << *context;
    out << "\n";
  }
  out.flush();
  return nullptr;
}

// Works on the file directly, without a connection to the server. Failures up to the start of
// reading carry the open-failed code, later ones the print-error code, and the logs command tells
// them apart by it.
Error runLogs(const std::string& run_id, std::ostream& out) {
  auto path = RunLogPath(run_id);
  if (!path.ok()) return path.error();
  const message::Metadata md{{"runId", run_id}, {"filepath", *path}};
  const auto open_failed = [&md](Error cause) {
    return Error(message::WithCause(Msg("cli.cmd.run.logs.LOG_FILE_OPEN_FAILED", md), std::move(cause)));
  };
  // The log is found as the user's file it is: a link another user
  // controls (root with that user's data folder) is refused before
  // anything is read through it, and the file is opened in the folder found,
  // never through a link put there since.
  auto file = util::UserFile::Open(*path);
  if (!file.ok()) return open_failed(file.error());
  // A missing folder is not an error of Open itself, so it is turned into the usual "no such file"
  // text before the folder's descriptor is used.
  if (file->FolderMissing()) return open_failed(errors::New("open " + *path + ": " + std::strerror(ENOENT)));
  util::UniqueFd fd(util::RetryOnEINTR([&] {
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
    // O_NOFOLLOW makes a link as the last component fail.
    return ::openat(file->DirFd(), file->Name().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) return open_failed(errors::New("open " + *path + ": " + std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer is about the very file that will be
  // read.
  if (::fstat(fd.get(), &st) != 0) return open_failed(errors::New("stat " + *path + ": " + std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return open_failed(errors::New("open " + *path + ": not a regular file"));
  // Non-blocking mode was wanted just for the open; the reads below go through a plain descriptor
  // again.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Declared after `fd`, so it is destroyed before the descriptor is closed.
  FdReadBuf buf(fd.get());
  std::istream in(&buf);
  Error err;
  if (clijson::JSONOutputRequested()) {
    // With JSON output the log goes out byte for byte: no line limit, no trimming and no envelope.
    out << in.rdbuf();
    out.flush();
    if (!out) err = errors::New("write failed");
  } else {
    err = printFormattedLog(in, out);
  }
  if (err) return Error(message::WithCause(Msg("cli.cmd.run.logs.LOG_FILE_PRINT_ERROR", md), err));
  return nullptr;
}

// Builds the subcommands and hands over their ownership. The handlers run after this function has
// returned, so they capture the connector and their service by value and hold no reference to
// `services`.
std::vector<std::unique_ptr<cli::Command>> NewMaintenanceCommands(std::shared_ptr<client::ClientConnector> connector,
                                                                  const Services& services) {
  std::vector<std::unique_ptr<cli::Command>> cmds;

  auto rename = std::make_unique<cli::Command>("rename [run_id] [new_run_name]");
  rename->short_desc = "Rename a run.";
  rename->annotations[grouping::kGroupAnnotation] = kRunSub;
  rename->args = cli::ExactArgs(2);
  rename->run = [connector, renamer = services.renamer](cli::Command& cmd, const std::vector<std::string>& args) {
    const bool json = clijson::JSONOutputRequested();
    // ExactArgs counts an empty string as an argument, so it is refused here, before connecting.
    if (args[1].empty()) return Error(Msg("cli.cmd.run.rename.EMPTY_NAME"));
    auto c = Connect(*connector);
    if (!c.ok()) return c.error();
    ::quarv::RunId id;
    id.set_value(args[0]);
    auto resp = renamer->RenameRun(*c, id, args[1]);
    if (!resp.ok()) return resp.error();
    if (json) return clijson::MarshalJSONCLIResponseValue(clijson::ProtoRecordJSON(*resp), cmd.OutOrStdout(), nullptr, "");
    return Error();
  };
  cmds.push_back(std::move(rename));

  auto del = std::make_unique<cli::Command>("delete [run_id...]");
  del->short_desc = "Delete runs by ID, or delete all runs with --all (confirmation required).";
  del->annotations[grouping::kGroupAnnotation] = kRunSub;
  del->Flags().Bool("all", "", false, "Delete all runs (prompts for confirmation).");
  // Exactly one of --all and a list of IDs has to be given; deleteRuns relies on this and does not
  // check it again.
  del->args = [](const cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    const bool all = cmd.FindFlag("all")->GetBool();
    if (all && !args.empty()) {
      return Error(Msg("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS", {{"flag1", "--all"}, {"flag2", "run IDs"}}));
    }
    if (!all && args.empty()) return errors::New("requires at least 1 arg(s), only received 0");
    return nullptr;
  };
  del->run = [connector, deleter = services.deleter](cli::Command& cmd, const std::vector<std::string>& args) {
    return deleteRuns(*connector, *deleter, args, cmd.Flags().Lookup("all")->GetBool(), cmd.OutOrStdout());
  };
  cmds.push_back(std::move(del));

  auto exp = std::make_unique<cli::Command>("export [run_id] [target_directory]");
  exp->short_desc = "Export a run to a specified directory.";
  exp->long_desc = "Export a previous run to the specified directory. The run is exported as a .zip file.";
  exp->annotations[grouping::kGroupAnnotation] = kRunSub;
  exp->args = cli::ExactArgs(2);
  exp->run = [connector, exporter = services.exporter](cli::Command& cmd, const std::vector<std::string>& args) {
    const bool json = clijson::JSONOutputRequested();
    // Made absolute before it is sent, so the directory does not depend on the working directory
    // of the process that handles the request.
    auto dir = Absolute(args[1]);
    if (!dir.ok()) return dir.error();
    auto c = Connect(*connector);
    if (!c.ok()) return c.error();
    ::quarv::RunExportRequest req;
    req.mutable_run_id()->set_value(args[0]);
    req.set_target_directory(*dir);
    // Lives outside the block below, so the response remains after the Activity has been
    // destroyed. The Activity thus ends before the result or the error is printed.
    std::optional<Result<::quarv::RunExportResponse>> resp;
    {
      Activity activity("Exporting run " + args[0]);
      resp.emplace(exporter->ExportRun(*c, req));
      // Has to be told of a failure while the Activity still exists, hence inside the block.
      if (!resp->ok()) activity.Fail();
    }
    if (!resp->ok()) return resp->error();
    if (json) return clijson::MarshalJSONCLIResponseValue(clijson::ProtoRecordJSON(**resp), cmd.OutOrStdout(), nullptr, "");
    // Shows the directory as the user typed it, while the mode is looked up through the absolute
    // path.
    std::cout << "Successfully exported run " << args[0] << " to " << args[1] << "\n"
              << ExportedModeLine(util::JoinPath({*dir, args[0] + ".zip"})) << std::flush;
    return Error();
  };
  cmds.push_back(std::move(exp));

  auto imp = std::make_unique<cli::Command>("import [run_path]");
  imp->short_desc = "Import a run from the specified location.";
  imp->annotations[grouping::kGroupAnnotation] = kRunSub;
  imp->args = cli::ExactArgs(1);
  imp->run = [connector, importer = services.importer](cli::Command& cmd, const std::vector<std::string>& args) {
    const bool json = clijson::JSONOutputRequested();
    auto path = Absolute(args[0]);
    if (!path.ok()) return path.error();
    auto c = Connect(*connector);
    if (!c.ok()) return c.error();
    ::quarv::RunImportRequest req;
    // The absolute path is sent, but the messages below repeat the argument as typed.
    req.set_external_run_path(*path);
    std::optional<Result<::quarv::RunImportResponse>> resp;
    {
      Activity activity("Importing " + args[0]);
      resp.emplace(importer->ImportRun(*c, req));
      if (!resp->ok()) activity.Fail();
    }
    if (!resp->ok()) return resp->error();
    if (json) return clijson::MarshalJSONCLIResponseValue(clijson::ProtoRecordJSON(**resp), cmd.OutOrStdout(), nullptr, "");
    std::cout << "Successfully imported " << args[0] << " as run " << (*resp)->new_id().value() << "\n" << std::flush;
    return Error();
  };
  cmds.push_back(std::move(imp));

  auto update = std::make_unique<cli::Command>("update [run_id] [--source <path>]");
  update->short_desc = "Update a run.";
  update->long_desc = "Update an existing run by its ID.";
  update->annotations[grouping::kGroupAnnotation] = kRunSub;
  update->Flags().String("source", "", "",
                         "Specifies the host-based source code path(s) that will be used for source code attribution. "
                         "Specifying \"\" will remove any previously set source code paths");
  update->args = cli::ExactArgs(1);
  update->valid_args_function = completion::CompleteRunIDs;
  update->run = [connector, updater = services.updater](cli::Command& cmd, const std::vector<std::string>& args) {
    const auto* source = cmd.Flags().Lookup("source");
    std::optional<std::string> value;
    // Changed() separates a flag that was left out from --source "": the first leaves the value
    // unset and changes nothing, the second clears the paths.
    if (source->Changed()) value = source->GetString();
    return updateRun(*connector, *updater, args[0], value, cmd.OutOrStdout());
  };
  cmds.push_back(std::move(update));

  auto logs = std::make_unique<cli::Command>("logs <run_id>");
  logs->short_desc = "Print the log file for a run.";
  logs->annotations[grouping::kGroupAnnotation] = kRunSub;
  logs->args = cli::ExactArgs(1);
  logs->run = [](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    Error err = runLogs(args[0], cmd.OutOrStdout());
    // Success passes straight through. So do errors in JSON mode and errors that were already
    // shown, as nothing further is to be printed for them here.
    if (!err || clijson::JSONOutputRequested() || clijson::IsCLIErrorAlreadyHandled(err)) return err;
    // A log that cannot be opened says why without --json too: which file,
    // and that a link was refused.
    auto m = std::dynamic_pointer_cast<const message::MessageImpl>(err);
    // Just an open failure that has a cause gets the longer display; an unknown run or a failed
    // read is returned as it is.
    if (!m || m->Code() != "cli.cmd.run.logs.LOG_FILE_OPEN_FAILED" || !m->Unwrap()) return err;
    return clierror::ShowRefusal(cmd.OutOrStdout(), err);
  };
  cmds.push_back(std::move(logs));

  return cmds;
}

}  // namespace lumetra::runcmd
