// The `render` group, `render close` and `render list`.

#include "quarv-cli/cmd/render/render.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/termtable/termtable.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::rendercmd {

namespace {

constexpr const char* kSub = "renderSub";
constexpr const char* kCouldNotClose = "Could not close the render.";
constexpr const char* kCouldNotList = "Could not list the renders.";
constexpr const char* kCouldNotProcessList =
    "Could not process the render list. Check for empty entries or formatting \n\t\tissues and then try again. If "
    "the issue continues, contact support.";

// The listing as its JSON record: keys in field order, empty ones left out.
util::OrderedJSON ListingJSON(const ::quarv::RenderListing& listing) {
  util::OrderedJSON j = util::OrderedJSON::object();
  if (listing.sessions_size() > 0) {
    util::OrderedJSON sessions = util::OrderedJSON::array();
    for (const auto& s : listing.sessions()) {
      util::OrderedJSON e = util::OrderedJSON::object();
      if (!s.session_id().empty()) e["session_id"] = s.session_id();
      if (!s.db_key().empty()) e["db_key"] = s.db_key();
      sessions.push_back(std::move(e));
    }
    j["sessions"] = std::move(sessions);
  }
  if (listing.db_instances_size() > 0) {
    util::OrderedJSON dbs = util::OrderedJSON::array();
    for (const auto& d : listing.db_instances()) {
      util::OrderedJSON e = util::OrderedJSON::object();
      if (!d.db_key().empty()) e["db_key"] = d.db_key();
      if (d.memory_usage_gib() != 0) e["memory_usage_gib"] = d.memory_usage_gib();
      dbs.push_back(std::move(e));
    }
    j["db_instances"] = std::move(dbs);
  }
  return j;
}

}  // namespace

Result<quarvproto::QuarvClient> connectClient(client::ClientConnector& connector) {
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return clierror::DecorateError(kCouldNotConnect, config.error());
  auto c = connector.QuarvClient(*config);
  if (!c.ok()) return clierror::DecorateError(kCouldNotConnect, c.error());
  return *c;
}

Error closeRender(client::ClientConnector& connector, service::render::Closer& closer, const std::string& session_id,
                  std::ostream& out) {
  const bool json = clijson::JSONOutputRequested();
  auto c = connectClient(connector);
  if (!c.ok()) return c.error();
  if (Error err = closer.CloseRender(*c, session_id)) {
    // A session the daemon does not know (a status NOT_FOUND) is told by
    // the daemon's reason alone; the JSON form keeps the status.
    constexpr uint32_t kStatusNotFound = 5;
    const bool unknown = errors::Walk(err, [](const Error& e) {
      auto code = e->GrpcStatusCode();
      return code && *code == kStatusNotFound;
    });
    if (!unknown) return clierror::DecorateError(kCouldNotClose, err);
    return clijson::WithStatusOf(std::string(kCouldNotClose) + "\n- " + errors::TextOf(err), err);
  }
  if (json) return clijson::MarshalJSONCLIResponseValue(util::OrderedJSON::object(), out, nullptr, "");
  return nullptr;
}

Error listRenders(client::ClientConnector& connector, std::ostream& out) {
  auto c = connectClient(connector);
  if (!c.ok()) return c.error();
  auto listing = c->ListRenders(Context::Background(), ::google::protobuf::Empty());
  if (!listing.ok()) return clierror::DecorateError(kCouldNotList, listing.error());
  if (clijson::JSONOutputRequested()) {
    if (Error err = clijson::MarshalJSONCLIResponseValue(ListingJSON(*listing), out, nullptr, "")) {
      return clierror::DecorateError(kCouldNotProcessList, err);
    }
    return nullptr;
  }
  printSessions(*listing, out);
  return nullptr;
}

void printSessions(const ::quarv::RenderListing& listing, std::ostream& out) {
  if (listing.sessions_size() > 0) {
    std::vector<const ::quarv::SessionInfo*> sessions;
    for (const auto& s : listing.sessions()) sessions.push_back(&s);
    std::sort(sessions.begin(), sessions.end(), [](const auto* a, const auto* b) {
      if (a->db_key() != b->db_key()) return a->db_key() < b->db_key();
      return a->session_id() < b->session_id();
    });
    termtable::Table t;
    t.SetHeader({"SESSION ID", "DB KEY"});
    for (const auto* s : sessions) t.AppendRow({s->session_id(), s->db_key()});
    t.Print(out);
  }
  if (listing.db_instances_size() > 0) {
    // Three decimals, halves away from zero; sorted on the value shown.
    std::vector<std::pair<double, std::string>> dbs;
    for (const auto& d : listing.db_instances()) {
      dbs.emplace_back(std::round(d.memory_usage_gib() * 1000) / 1000, d.db_key());
    }
    std::sort(dbs.begin(), dbs.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    termtable::Table t;
    t.SetHeader({"DB KEY", "MEMORY USAGE (GiB)"});
    for (const auto& [gib, key] : dbs) t.AppendRow({key, gib});
    t.Print(out);
  }
  const int n = listing.sessions_size();
  out << n << (n == 1 ? " render session" : " render sessions") << " found\n";
  out.flush();
}

std::unique_ptr<cli::Command> NewRenderCommand(std::shared_ptr<client::ClientConnector> connector) {
  auto group = std::make_unique<cli::Command>("render");
  group->short_desc = "Operations related to render data.";
  group->long_desc = "This command enables you to manage render sessions for runs and to query data from them.";
  group->annotations[grouping::kGroupAnnotation] = "render";

  auto query = std::make_unique<cli::Command>("query [session_id] [SQL]");
  query->short_desc = "Process the specified query on the specified render data.";
  query->annotations[grouping::kGroupAnnotation] = kSub;
  query->args = cli::ExactArgs(2);
  auto processor = std::make_shared<service::render::QueryProcessor>();
  query->run = [connector, processor](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    const WriterFactory factory =
        clijson::JSONOutputRequested() ? WriterFactory(newArrowIPCJSONWriter) : WriterFactory(newArrowIPCPrettyTableWriter);
    return executeQuery(*connector, *processor, args[0], args[1], ::quarv::ARROW_IPC_STREAM, factory,
                        cmd.OutOrStdout());
  };

  auto close = std::make_unique<cli::Command>("close [session_id]");
  close->short_desc = "Close an active render session.";
  close->annotations[grouping::kGroupAnnotation] = kSub;
  close->args = cli::ExactArgs(1);
  auto closer = std::make_shared<service::render::CloseService>();
  close->run = [connector, closer](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    return closeRender(*connector, *closer, args[0], cmd.OutOrStdout());
  };

  auto list = std::make_unique<cli::Command>("list");
  list->short_desc = "List all active sessions and their DB instance memory usage.";
  list->annotations[grouping::kGroupAnnotation] = kSub;
  list->args = cli::ExactArgs(0);
  list->run = [connector](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    return listRenders(*connector, cmd.OutOrStdout());
  };

  group->AddCommand(std::move(query));
  group->AddCommand(std::move(close));
  group->AddCommand(std::move(list));
  return group;
}

}  // namespace lumetra::rendercmd
