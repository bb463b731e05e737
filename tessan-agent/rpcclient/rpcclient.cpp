#include "tessan-agent/rpcclient/rpcclient.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>
#include <nlohmann/json.hpp>

#include "api/rpc/rpc.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/scopecleaner.h"

namespace lumetra::rpcclient {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using json = nlohmann::ordered_json;
using targetagentproto::TargetAgentClient;

// Rewrites the keys of `in` to the field names of `desc`.
Result<json> Normalise(const json& in, const Descriptor* desc) {
  if (!in.is_object()) return errors::New("json: cannot unmarshal " + std::string(in.type_name()) + " into Go value of type " + desc->name());
  json out = json::object();
  for (const auto& [key, value] : in.items()) {
    const FieldDescriptor* field = nullptr;
    for (int i = 0; i < desc->field_count(); ++i) {
      if (::strcasecmp(desc->field(i)->name().c_str(), key.c_str()) == 0) {
        field = desc->field(i);
        break;
      }
    }
    if (!field) return errors::New("json: unknown field \"" + key + "\"");
    if (field->type() == FieldDescriptor::TYPE_MESSAGE && !field->is_map() && !value.is_null()) {
      if (field->is_repeated()) {
        if (!value.is_array()) return errors::New("json: cannot unmarshal into field " + field->name());
        json arr = json::array();
        for (const auto& item : value) {
          auto n = Normalise(item, field->message_type());
          if (!n.ok()) return n.error();
          arr.push_back(*n);
        }
        out[field->name()] = arr;
      } else {
        auto n = Normalise(value, field->message_type());
        if (!n.ok()) return n.error();
        out[field->name()] = *n;
      }
    } else {
      out[field->name()] = value;
    }
  }
  return out;
}

template <typename Req, typename Resp>
using Call = Result<Resp> (TargetAgentClient::*)(const Context&, const Req&, const rpc::CallOptions&) const;

// A method without arguments: exactly "{}".
template <typename Resp>
HandlerFunc NoArgs(const std::string& name, Call<google::protobuf::Empty, Resp> call) {
  return [name, call](const Context& ctx, const TargetAgentClient& client,
                      const std::string& args) -> Result<std::unique_ptr<Message>> {
    if (args != "{}") return errors::New(name + " does not accept arguments");
    auto r = (client.*call)(ctx, google::protobuf::Empty(), {});
    if (!r.ok()) return r.error();
    return std::unique_ptr<Message>(new Resp(std::move(*r)));
  };
}

template <typename Req, typename Resp>
HandlerFunc PlainJSON(const std::string& name, Call<Req, Resp> call) {
  return [name, call](const Context& ctx, const TargetAgentClient& client,
                      const std::string& args) -> Result<std::unique_ptr<Message>> {
    Req req;
    if (Error err = DecodePlainJSON(args, &req)) return errors::Wrap("failed to decode " + name + " args", err);
    auto r = (client.*call)(ctx, req, {});
    if (!r.ok()) return r.error();
    return std::unique_ptr<Message>(new Resp(std::move(*r)));
  };
}

template <typename Open>
HandlerFunc OutputStream(const std::string& name, Open open) {
  return [name, open](const Context& ctx, const TargetAgentClient& client,
                      const std::string& args) -> Result<std::unique_ptr<Message>> {
    ::ProcessStreamRequest req;
    if (Error err = DecodePlainJSON(args, &req)) return errors::Wrap("failed to decode " + name + " args", err);
    auto stream = open(client, ctx, req);
    if (!stream.ok()) return errors::Wrap("failed to start " + name + " stream", stream.error());
    std::string collected;
    for (;;) {
      auto chunk = (*stream)->Recv();
      if (!chunk.ok()) {
        if (rpc::IsEndOfStream(chunk.error())) break;
        return errors::Wrap("failed receiving from stream", chunk.error());
      }
      collected += chunk->data();
    }
    auto out = std::make_unique<google::protobuf::StringValue>();
    out->set_value(rpc::ToValidUTF8(collected));
    return std::unique_ptr<Message>(std::move(out));
  };
}

struct fileArgs {
  std::string local_path;
  std::string remote_path;
  bool append = false;
};

Result<fileArgs> DecodeFileArgs(const std::string& text, bool with_append) {
  auto parsed = util::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const json& j = *parsed;
  if (!j.is_object()) return errors::New("json: cannot unmarshal " + std::string(j.type_name()) + " into args");
  fileArgs out;
  for (const auto& [key, value] : j.items()) {
    try {
      if (::strcasecmp(key.c_str(), "local_path") == 0) {
        out.local_path = value.get<std::string>();
      } else if (::strcasecmp(key.c_str(), "remote_path") == 0) {
        out.remote_path = value.get<std::string>();
      } else if (with_append && ::strcasecmp(key.c_str(), "append") == 0) {
        out.append = value.get<bool>();
      } else {
        return errors::New("json: unknown field \"" + key + "\"");
      }
    } catch (const std::exception& e) {
      return errors::New(std::string("json: ") + e.what());
    }
  }
  return out;
}

Result<std::unique_ptr<Message>> StoreFileHandler(const Context& ctx, const TargetAgentClient& client,
                                                  const std::string& text) {
  auto args = DecodeFileArgs(text, true);
  if (!args.ok()) return errors::Wrap("failed to decode StoreFile args", args.error());
  int fd = ::open(args->local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Wrap("failed to open local file", util::NewSysError("open", args->local_path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto stream = client.StoreFile(ctx);
  if (!stream.ok()) return errors::Wrap("failed to open StoreFile stream", stream.error());
  ::StoreRequest open;
  open.mutable_open()->set_path(args->remote_path);
  open.mutable_open()->set_append(args->append);
  if (Error err = (*stream)->Send(open)) return errors::Wrap("failed to send OpenFileRequest", err);
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) {
      return errors::Wrap("file read error", util::NewSysError("read", args->local_path, errno));
    }
    if (n == 0) break;
    ::StoreRequest chunk;
    chunk.set_content(buf.data(), static_cast<size_t>(n));
    if (Error err = (*stream)->Send(chunk)) return errors::Wrap("failed to send content", err);
  }
  auto done = (*stream)->CloseAndRecv();
  if (!done.ok()) return errors::Wrap("failed to close stream", done.error());
  return std::unique_ptr<Message>(new google::protobuf::Empty());
}

Result<std::unique_ptr<Message>> RetrieveFileHandler(const Context& ctx, const TargetAgentClient& client,
                                                     const std::string& text) {
  auto args = DecodeFileArgs(text, false);
  if (!args.ok()) return errors::Wrap("failed to decode RetrieveFile args", args.error());
  const std::string& dest = args->local_path;
  // The content goes to a temporary file beside the destination (the shared
  // temporary name, mode 0600), which takes the destination's name only once
  // the whole file has arrived and is on the disk, and never replaces what
  // is there: a transfer that fails or is cut short leaves no destination
  // behind, so running it again is not refused. The folder is opened once
  // and every step acts through it.
  const std::string dir = util::DirPath(dest);
  const std::string base = util::BasePath(dest);
  util::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return errors::Wrap("failed to create local file", util::NewSysError("open", dest, errno));
  struct stat st;
  if (::fstatat(dfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return errors::New("local file already exists: " + dest);
  if (errno != ENOENT) {
    return errors::Wrap("failed to check local path", util::NewSysError("lstat", dest, errno));
  }
  // What a retrieval killed mid-transfer left behind goes first.
  util::SweepDeadTempsAt(dfd.get(), base);
  std::string temp_name;
  int fd = util::CreateTempAt(dfd.get(), base, &temp_name);
  if (fd < 0) return errors::Wrap("failed to create local file", util::NewSysError("open", dest, errno));
  const std::string temp = dir + "/" + temp_name;
  bool closed = false;
  bool placed = false;
  util::ScopeCleaner cleanup([&] {
    if (!closed) ::close(fd);
    if (!placed) ::unlinkat(dfd.get(), temp_name.c_str(), 0);
  });
  ::FileRequest req;
  req.set_path(args->remote_path);
  auto stream = client.RetrieveFile(ctx, req);
  if (!stream.ok()) return errors::Wrap("failed to start RetrieveFile stream", stream.error());
  for (;;) {
    auto chunk = (*stream)->Recv();
    if (!chunk.ok()) {
      if (rpc::IsEndOfStream(chunk.error())) break;
      return errors::Wrap("failed receiving from stream", chunk.error());
    }
    if (const int e = util::WriteAllFd(fd, chunk->content())) {
      return errors::Wrap("failed writing chunk to local file", util::NewSysError("write", dest, e));
    }
  }
  // The finished file gets the mode a file created for it would have had.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  if (::fchmod(fd, 0644 & ~mask) != 0)
    return errors::Wrap("failed to finish local file", util::NewSysError("chmod", temp, errno));
  if (::fsync(fd) != 0) return errors::Wrap("failed to finish local file", util::NewSysError("fsync", temp, errno));
  closed = true;
  if (::close(fd) != 0) return errors::Wrap("failed to finish local file", util::NewSysError("close", temp, errno));
  if (const int e = util::RenameNoReplaceAt(dfd.get(), temp_name.c_str(), dfd.get(), base.c_str())) {
    if (e == EEXIST) return errors::New("local file already exists: " + dest);
    return errors::Wrap("failed to finish local file", util::NewSysError("rename", temp, e));
  }
  placed = true;
  // The new name reaches the disk too.
  (void)::fsync(dfd.get());
  return std::unique_ptr<Message>(new google::protobuf::Empty());
}

Result<std::unique_ptr<Message>> ElevateHandler(const Context& ctx, const TargetAgentClient& client,
                                                const std::string& text) {
  ::ElevatePrivilegesRequest req;
  if (text.empty() || text == "null" || text == "{}") {
    req.mutable_proof()->set_no_passwd_sudo(true);
  } else {
    auto st = google::protobuf::util::JsonStringToMessage(text, &req);
    if (!st.ok()) return errors::Wrap("failed to decode ElevatePrivileges args", errors::New(st.ToString()));
    if (!req.has_proof()) return errors::New("privilege proof is required");
  }
  auto r = client.ElevatePrivileges(ctx, req);
  if (!r.ok()) return r.error();
  return std::unique_ptr<Message>(new ::ElevatePrivilegesResponse(std::move(*r)));
}

}  // namespace

Error DecodePlainJSON(const std::string& text, Message* msg) {
  auto parsed = util::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  auto normalised = Normalise(*parsed, msg->GetDescriptor());
  if (!normalised.ok()) return normalised.error();
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  opts.case_insensitive_enum_parsing = false;
  auto st = google::protobuf::util::JsonStringToMessage(normalised->dump(), msg, opts);
  if (!st.ok()) return errors::New(std::string(st.message()));
  return nullptr;
}

RPCRegistry getRPCHandlers() {
  RPCRegistry r;
  r["GetVersion"] = NoArgs<::GetVersionResponse>("GetVersion", &TargetAgentClient::GetVersion);
  r["Shutdown"] = PlainJSON<::ShutdownRequest, google::protobuf::Empty>("Shutdown", &TargetAgentClient::Shutdown);
  r["KillProcess"] =
      PlainJSON<::KillProcessRequest, google::protobuf::Empty>("KillProcess", &TargetAgentClient::KillProcess);
  r["InterruptProcess"] = PlainJSON<::InterruptProcessRequest, google::protobuf::Empty>(
      "InterruptProcess", &TargetAgentClient::InterruptProcess);
  r["WaitProcess"] =
      PlainJSON<::WaitProcessRequest, ::WaitProcessResponse>("WaitProcess", &TargetAgentClient::WaitProcess);
  r["ExecCommand"] = PlainJSON<::ExecCommandRequest, ::CommandResult>("ExecCommand", &TargetAgentClient::ExecCommand);
  r["ListProcesses"] = NoArgs<::ProcessList>("ListProcesses", &TargetAgentClient::ListProcesses);
  r["StartProcess"] =
      PlainJSON<::StartProcessRequest, ::StartProcessResponse>("StartProcess", &TargetAgentClient::StartProcess);
  r["ReleaseProcessHandles"] = PlainJSON<::ReleaseProcessHandlesRequest, google::protobuf::Empty>(
      "ReleaseProcessHandles", &TargetAgentClient::ReleaseProcessHandles);
  r["StreamStdout"] = OutputStream("StreamStdout", [](const TargetAgentClient& c, const Context& ctx,
                                                      const ::ProcessStreamRequest& req) {
    return c.StreamStdout(ctx, req);
  });
  r["StreamStderr"] = OutputStream("StreamStderr", [](const TargetAgentClient& c, const Context& ctx,
                                                      const ::ProcessStreamRequest& req) {
    return c.StreamStderr(ctx, req);
  });
  r["WriteToStdin"] =
      PlainJSON<::StdinChunk, google::protobuf::Empty>("WriteToStdin", &TargetAgentClient::WriteToStdin);
  r["CreateTempDir"] = NoArgs<::TempDir>("CreateTempDir", &TargetAgentClient::CreateTempDir);
  r["Mkdir"] = PlainJSON<::MkdirRequest, google::protobuf::Empty>("Mkdir", &TargetAgentClient::Mkdir);
  r["Rm"] = PlainJSON<::RmRequest, google::protobuf::Empty>("Rm", &TargetAgentClient::Rm);
  r["MakeWritable"] =
      PlainJSON<::MakeWritableRequest, google::protobuf::Empty>("MakeWritable", &TargetAgentClient::MakeWritable);
  r["Chown"] = PlainJSON<::ChownRequest, google::protobuf::Empty>("Chown", &TargetAgentClient::Chown);
  r["ListFiles"] = PlainJSON<::ListFilesRequest, ::ListFilesResponse>("ListFiles", &TargetAgentClient::ListFiles);
  r["StoreFile"] = StoreFileHandler;
  r["RetrieveFile"] = RetrieveFileHandler;
  r["GetTargetInfo"] = NoArgs<::TargetInfo>("GetTargetInfo", &TargetAgentClient::GetTargetInfo);
  r["ElevatePrivileges"] = ElevateHandler;
  return r;
}

Result<RPCHandler> NewRPCHandler(const RPCRegistry& registry, const std::string& name) {
  auto it = registry.find(name);
  if (it == registry.end()) return errors::New("unsupported request: " + name);
  return RPCHandler{name, it->second};
}

Result<ClientAndConn> ConcreteClientSupplier(int port) {
  auto channel = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::InsecureChannelCredentials());
  if (!channel) return errors::New("failed to connect: could not create the channel");
  auto conn = std::make_shared<const rpc::ClientConn>(channel);
  return ClientAndConn{std::make_shared<TargetAgentClient>(conn), conn};
}

Result<std::string> formatResponse(const Message& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = false;
  std::string compact;
  auto st = google::protobuf::util::MessageToJsonString(msg, &compact, opts);
  if (!st.ok()) return errors::New("JSON marshal error: " + std::string(st.message()));
  auto parsed = util::ParseJSON(compact);
  if (!parsed.ok()) return errors::Wrap("JSON marshal error", parsed.error());
  try {
    return parsed->dump(2);
  } catch (const std::exception& e) {
    return errors::New(std::string("JSON marshal error: ") + e.what());
  }
}

Result<std::string> InvokeRPC(const RPCHandler& handler, int port, const ClientSupplier& supplier,
                              const std::string& args, const std::string& token) {
  auto cc = supplier(port);
  if (!cc.ok()) return cc.error();
  Context ctx = Context::Background();
  if (!token.empty()) ctx = rpc::AppendToOutgoingMetadata(ctx, "authorization", "Bearer " + token);
  auto resp = handler.Invoke(ctx, *cc->Client, args);
  if (!resp.ok()) return errors::New("RPC error: " + resp.error()->Text());
  return formatResponse(**resp);
}

}  // namespace lumetra::rpcclient
