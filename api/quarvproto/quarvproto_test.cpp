// The schemas as the descriptor registry holds them: the wire contract that
// every peer relies on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include "api/authproto/auth.pb.h"
#include "api/errorsproto/errors.pb.h"
#include "api/quarvproto/deterministic_testsupport.h"
#include "api/quarvproto/quarv_service.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace lumetra::quarvproto {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The generated code of each schema registers it when linked in; these
// references link the schemas the tests read.
const google::protobuf::Descriptor* const kLinked[] = {
    ::quarv::ErrorChain::descriptor(), ::auth::ArrowToken::descriptor(), ::errors::ErrorMessage::descriptor(),
    ::google::rpc::Status::descriptor(), ::google::rpc::ErrorInfo::descriptor()};

// Looks up a schema file by its registered path. A miss is recorded with EXPECT rather than
// ASSERT, because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one. The result may therefore be null, and the schema tests assert it before they
// read from it. The cast to void marks the linking table as used.
const FileDescriptor* File(const std::string& name) {
  (void)kLinked;
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// Finds a field by its message's full name and its schema name, not its JSON name. An unknown
// message records two failures, one for the message and one for the field, and yields null instead
// of dereferencing the missing descriptor.
const FieldDescriptor* Field(const std::string& message, const std::string& field) {
  const auto* m = DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  EXPECT_NE(m, nullptr) << message;
  const auto* f = m ? m->FindFieldByName(field) : nullptr;
  EXPECT_NE(f, nullptr) << message << "." << field;
  return f;
}

// Counts map fields through the nested types: protobuf turns each `map<K, V>` field into a nested
// entry message carrying the `map_entry` option. `d` itself is not counted, only what lies inside
// it. For example, a message with one map field and one nested message that has a map of its own
// gives 1 + 1 = 2.
int CountMapEntries(const google::protobuf::Descriptor* d) {
  int n = 0;
  for (int i = 0; i < d->nested_type_count(); ++i) {
    if (d->nested_type(i)->options().map_entry()) ++n;
    n += CountMapEntries(d->nested_type(i));
  }
  return n;
}

// Pins the overall shape of the main schema, so that adding or dropping a declaration has to be
// matched here. The enum and message counts cover top-level declarations only; nested types enter
// just through the map count.
TEST(QuarvSchema, Declarations) {
  const FileDescriptor* f = File(kSchemaFile);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->package(), "quarv");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->enum_type_count(), 22);
  EXPECT_EQ(f->message_type_count(), 167);
  int maps = 0;
  // The file lists only its top-level messages, so the recursion into nested ones is left to
  // CountMapEntries.
  for (int i = 0; i < f->message_type_count(); ++i) maps += CountMapEntries(f->message_type(i));
  EXPECT_EQ(maps, 15);
  // Asserted rather than expected, since the next lines index the two imports. Dependencies are
  // held in the order of the import statements, so reordering the imports fails here as well.
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/empty.proto");
  EXPECT_EQ(f->dependency(1)->name(), "google/protobuf/struct.proto");
  ASSERT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->service(0)->full_name(), kServiceName);
}

// Holds three views of the service against one table: the registered descriptor, the paths made by
// FullMethod, and the unary method macro that generates the handler and client declarations. A new
// method has to be added to the schema, the macro and this table at the same position.
TEST(QuarvSchema, MethodsInOrderWithTheirKinds) {
  struct M {
    const char* name;
    const char* request;
    const char* response;
    bool server_streaming;
  };
  const std::vector<M> want = {
      {"Shutdown", "google.protobuf.Empty", "google.protobuf.Empty", false},
      {"GetVersion", "google.protobuf.Empty", "quarv.ServiceVersion", false},
      {"SetAdbPath", "quarv.SetAdbPathRequest", "google.protobuf.Empty", false},
      {"GetTelemetrySpecification", "quarv.GetTelemetrySpecificationRequest",
       "quarv.GetTelemetrySpecificationResponse", false},
      {"GetProductTelemetryPreference", "google.protobuf.Empty", "quarv.ProductTelemetryPreference", false},
      {"SetProductTelemetryPreference", "quarv.ProductTelemetryPreference", "google.protobuf.Empty", false},
      {"SendTelemetryEvent", "quarv.ProductTelemetryEvent", "google.protobuf.Empty", false},
      {"SendFeedbackEvent", "quarv.ProductTelemetryEvent", "google.protobuf.Empty", false},
      {"GetOrCreateProductTelemetryUserId", "google.protobuf.Empty", "quarv.ProductTelemetryUserId", false},
      {"GetSetting", "quarv.GetSettingRequest", "quarv.Setting", false},
      {"SetSetting", "quarv.Setting", "google.protobuf.Empty", false},
      {"SetProductTelemetryMarkers", "quarv.ProductTelemetryUserClassification", "google.protobuf.Empty", false},
      {"GetProductTelemetryUserClassification", "google.protobuf.Empty", "quarv.ProductTelemetryUserClassification",
       false},
      {"ListRuns", "google.protobuf.Empty", "quarv.RunListing", false},
      {"GetRunDescription", "quarv.GetRunDescriptionRequest", "quarv.RunDescription", false},
      {"RenameRun", "quarv.RunRenameRequest", "quarv.RunRenameResponse", false},
      {"InvokeRender", "quarv.InvokeRenderRequest", "quarv.InvokeRenderResponse", false},
      {"PrepareRender", "quarv.PrepareRenderRequest", "quarv.PrepareRenderResponse", false},
      {"ListRenders", "google.protobuf.Empty", "quarv.RenderListing", false},
      {"CloseRender", "quarv.CloseRenderRequest", "google.protobuf.Empty", false},
      {"Query", "quarv.QueryRequest", "quarv.QueryResponse", true},
      {"RecipeIssueCommand", "quarv.RecipeCommand", "quarv.RecipeResponse", true},
      {"RecipeReady", "quarv.RecipeReadyRequest", "quarv.RecipeReadyResponse", false},
      {"TargetTest", "quarv.TargetTestRequest", "quarv.TargetTestResponse", false},
      {"TargetPrepare", "quarv.TargetPrepareRequest", "quarv.TargetPrepareResponse", false},
      {"DeleteRun", "quarv.RunId", "quarv.DeleteRunResponse", false},
      {"DeleteRuns", "quarv.DeleteRunsRequest", "quarv.DeleteRunsResponse", false},
      {"ExportRun", "quarv.RunExportRequest", "quarv.RunExportResponse", false},
      {"TargetInfoCollector", "quarv.TargetInfoRequest", "quarv.TargetInfoResponse", false},
      {"ListAndroidPackages", "quarv.ListAndroidPackagesRequest", "quarv.ListAndroidPackagesResponse", false},
      {"ImportRun", "quarv.RunImportRequest", "quarv.RunImportResponse", false},
      {"ListPrivateSSHKeys", "google.protobuf.Empty", "quarv.PrivateSSHKeyListing", false},
      {"ParseRecipe", "quarv.ParseRecipeMessage", "quarv.ParseRecipeResponse", false},
      {"ListRecipes", "google.protobuf.Empty", "quarv.RecipeNameListing", false},
      {"RecipeValidateParameters", "quarv.RecipeValidateParametersRequest", "quarv.RecipeValidateParametersResponse",
       false},
      {"FindSSHKeysForTarget", "quarv.Target", "quarv.SSHKeyResponse", false},
      {"UpdateRuns", "quarv.UpdateRunsRequest", "quarv.UpdateRunsResponse", false},
      {"LookupMessage", "quarv.LookupMessageRequest", "quarv.LookupMessageResponse", false},
      {"ListDirectories", "google.protobuf.Empty", "quarv.ListDirectoriesResponse", false},
      {"CreateSupportPackage", "quarv.CreateSupportPackageRequest", "quarv.CreateSupportPackageResponse", false},
      {"GetRunSummaryBundle", "quarv.RunSummaryBundleRequest", "quarv.RunSummaryBundleResponse", false},
      {"ListMCPClients", "google.protobuf.Empty", "quarv.MCPClientListing", false},
      {"GetMCPClientStatus", "quarv.GetMCPClientStatusRequest", "quarv.MCPClientListing", false},
      {"InstallMCPClient", "quarv.InstallMCPClientRequest", "quarv.MCPClientInstallResult", false},
      {"UninstallMCPClient", "quarv.UninstallMCPClientRequest", "quarv.MCPClientUninstallResult", false},
  };
  // The name compiled into the generated gRPC class must agree with kServiceName before the lookup
  // is made. A mismatch gives null, so it fails at the assertion below just as an unregistered
  // service does.
  const auto* svc = ::quarv::Quarv::service_full_name() == std::string(kServiceName)
                        ? DescriptorPool::generated_pool()->FindServiceByName(kServiceName)
                        : nullptr;
  ASSERT_NE(svc, nullptr);
  // The loop below uses the descriptor's index to read `want`, so the sizes must agree first or it
  // could read past the end of the table.
  ASSERT_EQ(svc->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), want[i].request);
    EXPECT_EQ(m->output_type()->full_name(), want[i].response);
    // No method of this service streams from the client; the table therefore records only server
    // streaming.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming);
    EXPECT_EQ(FullMethod(m->name()), "/quarv.Quarv/" + std::string(want[i].name));
  }

  // The handler interface lists the unary methods in the same order.
  std::vector<std::string> unary;
// Expands each macro entry to one push_back of the method's name as text; the request and response
// types are ignored. The types are covered by the descriptor checks above.
#define LUMETRA_TEST_NAME(Method, Req, Resp) unary.push_back(#Method);
  LUMETRA_QUARV_UNARY_METHODS(LUMETRA_TEST_NAME)
#undef LUMETRA_TEST_NAME
  std::vector<std::string> want_unary;
  // Leaving out the two streaming methods turns the 45 table rows into the 43 names that the macro
  // must give. Their relative order is kept, so the vector comparison checks order as well as
  // membership.
  for (const auto& m : want)
    if (!m.server_streaming) want_unary.push_back(m.name);
  EXPECT_EQ(unary, want_unary);
}

// Samples fields whose number, presence or JSON name would be easy to change by accident. The
// number matters to the binary encoding, the JSON name to the JSON form, and presence decides
// whether a reader can tell an unset field from one holding its default.
TEST(QuarvSchema, FieldNumbersPresenceAndNames) {
  struct F {
    const char* message;
    const char* field;
    int number;
    bool presence;
    const char* json;
  };
  // Presence is true for singular message fields, `optional` fields and oneof members, and false
  // for repeated fields and plain proto3 scalars. JSON names drop underscores and capitalize the
  // letter that follows, so `schema_version` becomes `schemaVersion`, while names without
  // underscores such as `kernelVersion` and `ID` stay as they are.
  const std::vector<F> fields = {
      {"quarv.ErrorNode", "message", 10, true, "message"},
      {"quarv.ErrorNode", "children", 20, false, "children"},
      {"quarv.ErrorChain", "schema_version", 1, false, "schemaVersion"},
      {"quarv.MCPClientStatus", "configuration_path", 5, true, "configurationPath"},
      {"quarv.MCPClientStatus", "registration_detail", 11, true, "registrationDetail"},
      {"quarv.MCPClientStatus", "discovery_paths", 13, false, "discoveryPaths"},
      {"quarv.CreateSupportPackageRequest", "gui_version", 4, true, "guiVersion"},
      {"quarv.CreateSupportPackageRequest", "cli_version", 3, false, "cliVersion"},
      {"quarv.TargetInfoOS", "kernelVersion", 3, true, "kernelVersion"},
      {"quarv.LookupMessageResponse", "catalogMsg", 1, true, "catalogMsg"},
      {"quarv.RecipeStartCommand", "timeout", 9, true, "timeout"},
      {"quarv.RecipeStartCommand", "group_name", 15, false, "groupName"},
      {"quarv.RecipeValidateParametersResponse", "messages", 2, false, "messages"},
      {"quarv.RunMetadata", "supports_stop", 22, true, "supportsStop"},
      {"quarv.RunMetadata", "size_bytes", 21, true, "sizeBytes"},
      {"quarv.RecipeResponse", "returnCode", 1, false, "returnCode"},
      {"quarv.RecipeResponse", "run_metadata_changed", 11, true, "runMetadataChanged"},
      {"quarv.RecipeParameterBase", "ID", 1, false, "ID"},
      {"quarv.PrepareRenderResponse", "compatibilityWarning", 3, true, "compatibilityWarning"},
      {"quarv.BinaryTableChunk", "bytes", 1, false, "bytes"},
      {"auth.TargetLoginPrompt", "type", 2, false, "type"},
      {"auth.TargetLoginCredentials", "secret", 2, false, "secret"},
      {"errors.BadRequest", "field_violations", 1, false, "fieldViolations"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.message) + "." + f.field);
    const FieldDescriptor* d = Field(f.message, f.field);
    // Field has already recorded the failure, so the remaining rows can still be checked.
    if (!d) continue;
    EXPECT_EQ(d->number(), f.number);
    EXPECT_EQ(d->has_presence(), f.presence);
    EXPECT_EQ(d->json_name(), f.json);
  }

  const auto* target = DescriptorPool::generated_pool()->FindMessageTypeByName("quarv.Target");
  ASSERT_TRUE(target);
  // This count includes the synthetic oneofs that protobuf makes for proto3 `optional` fields, so
  // a value of 1 also means that the message has no such field.
  ASSERT_EQ(target->oneof_decl_count(), 1);
  EXPECT_EQ(target->oneof_decl(0)->name(), "connection");
  EXPECT_EQ(target->oneof_decl(0)->field_count(), 3);

  // Numbers and names of removed fields that must stay reserved. If one were used again, a peer
  // with the older schema would read the new field's data as the old field.
  struct R {
    const char* message;
    int number;
    const char* name;
  };
  for (const R& r : {R{"quarv.RecipeReadyRequest", 2, "tool_deploy_type"},
                     R{"quarv.PrepareRenderRequest", 4, "visualization_parameters"},
                     R{"quarv.PrepareRenderResponse", 5, "visualization_parameters"}}) {
    SCOPED_TRACE(r.message);
    const auto* m = DescriptorPool::generated_pool()->FindMessageTypeByName(r.message);
    // Unlike the `continue` in the field loop, a missing message here ends the whole test.
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->IsReservedNumber(r.number));
    EXPECT_TRUE(m->IsReservedName(r.name));
  }
}

// A listing whose runs are added encoded serializes as the listing of the
// same runs added typed, and parses back to it.
TEST(QuarvService, EncodedRunsSerializeAsTheTypedListing) {
  using lumetra::quarvproto::testing::DeterministicBytes;
  ::quarv::ListedRun described;
  // Several map keys are set, and not in sorted order, because protobuf leaves the order of map
  // entries open in a plain serialization. This run would show a difference if either side of the
  // comparison below depended on that order.
  described.set_id("r-1");
  auto* md = described.mutable_description()->mutable_metadata();
  md->set_name("first");
  (*md->mutable_parameters())["b"].set_number_value(2);
  (*md->mutable_parameters())["a"].set_string_value("one");
  (*md->mutable_parameters())["c"].mutable_list_value()->add_values()->set_bool_value(true);
  (*md->mutable_env())["PATH"] = "/usr/bin";
  (*md->mutable_env())["LANG"] = "C";
  ::quarv::ListedRun failed;
  failed.set_id("r-2");
  failed.mutable_list_error()->set_message("failed to list run with ID r-2: broken");
  ::quarv::ListedRun bare;
  bare.set_id("r-3");
  // Makes the description present but empty. It is still written to the wire, as a tag with length
  // zero, so it must not be lost as if it were unset.
  bare.mutable_description();

  // Covers no runs, a single run, mixed kinds, and the same run twice in a row; repeated entries
  // have to be kept, not merged.
  const std::vector<std::vector<const ::quarv::ListedRun*>> cases = {
      {}, {&failed}, {&described}, {&described, &failed, &bare}, {&bare, &described, &described}};
  for (const auto& runs : cases) {
    ::quarv::RunListing typed, encoded;
    for (const auto* r : runs) {
      *typed.add_runs() = *r;
      // The run is encoded deterministically here, since these bytes go into the listing as they
      // are and are later compared with the deterministic form of the typed listing.
      AppendEncodedRun(&encoded, DeterministicBytes(*r));
    }
    // The runs sit among the unknown fields, so the typed accessor sees none, while the size and
    // the bytes checked below still include them.
    EXPECT_EQ(encoded.runs_size(), 0);
    const std::string wire = encoded.SerializeAsString();
    EXPECT_EQ(encoded.ByteSizeLong(), wire.size());
    EXPECT_EQ(wire, DeterministicBytes(typed)) << runs.size() << " runs";
    ::quarv::RunListing parsed;
    // On parsing, the entries carry the field number of `runs` and so come back as typed runs
    // rather than as unknown fields.
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, typed)) << parsed.DebugString();
  }
}

// A listing of `n` runs of three kinds (described, failed, bare), each run
// told apart by its ID and name.
::quarv::RunListing VariedListing(int n) {
  ::quarv::RunListing listing;
  // The kind follows from the index, so the listing is the same on each call. Index 3 is a failed
  // run (3 % 7 == 3), index 5 a bare one (5 % 11 == 5) and index 0 a described one. Where both
  // conditions hold, as for 38, the first wins and the run is a failed one.
  for (int i = 0; i < n; ++i) {
    auto* r = listing.add_runs();
    r->set_id("r-" + std::to_string(i));
    if (i % 7 == 3) {
      r->mutable_list_error()->set_message("failed to list run with ID r-" + std::to_string(i));
    } else if (i % 11 == 5) {
      r->mutable_description();
    } else {
      auto* md = r->mutable_description()->mutable_metadata();
      md->set_name("run " + std::to_string(i));
      md->set_pid(i);
      (*md->mutable_parameters())["duration"].set_number_value(i % 20);
      (*md->mutable_parameters())["events"].mutable_list_value()->add_values()->set_string_value("cycles");
      (*md->mutable_env())["LANG"] = "C.UTF-8";
      md->add_tags("t" + std::to_string(i % 3));
    }
  }
  return listing;
}

// A run whose parameter nests `depth` lists deep.
::quarv::ListedRun DeepRun(int depth) {
  ::quarv::ListedRun r;
  r.set_id("deep");
  auto* v = &(*r.mutable_description()->mutable_metadata()->mutable_parameters())["nested"];
  // Each step makes the current value a list with one element and moves into that element. One
  // step therefore adds two message levels, the list and the value inside it; a depth of 0 leaves
  // the boolean directly under the parameter.
  for (int i = 0; i < depth; ++i) v = v->mutable_list_value()->add_values();
  v->set_bool_value(true);
  return r;
}

// What ParseRunListing makes of `wire`, on an arena and off one, is what a
// parse of the whole listing makes of it.
void ExpectParsedAsAWhole(const std::string& wire) {
  ::quarv::RunListing whole;
  // The ordinary protobuf parse serves as the reference for failure as well as success, so a
  // caller need not say which outcome it expects.
  const bool whole_ok = whole.ParseFromString(wire);
  for (bool on_arena : {true, false}) {
    SCOPED_TRACE(on_arena ? "on an arena" : "off an arena");
    // Declared inside the loop so that each pass starts with an empty target, as ParseRunListing
    // requires. The arena owns the message created on it, which is why `parsed` is never deleted.
    google::protobuf::Arena arena;
    ::quarv::RunListing heap;
    auto* parsed = on_arena ? google::protobuf::Arena::CreateMessage<::quarv::RunListing>(&arena) : &heap;
    // A failed assertion returns from this helper only; the calling test goes on to its next case.
    ASSERT_EQ(ParseRunListing(wire.data(), wire.size(), parsed), whole_ok);
    if (!whole_ok) {
      // A byte size of zero rules out leftover unknown fields as well as leftover runs, which a
      // check of `runs_size` alone would not.
      EXPECT_EQ(parsed->ByteSizeLong(), 0u) << "a listing that does not parse is left empty";
      continue;
    }
    EXPECT_EQ(parsed->runs_size(), whole.runs_size());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, whole));
    // Unknown fields too, in their places.
    EXPECT_TRUE(testing::DeterministicBytes(*parsed) == testing::DeterministicBytes(whole));
  }
}

// Runs inputs of different sizes and faults through ParseRunListing and compares each with a plain
// parse. The large ones matter because only a large listing has its runs split among threads,
// where order, depth limits and error reporting could drift from those of a single parse.
TEST(QuarvService, ARunListingParsesAsItWouldWhole) {
  const std::string large = VariedListing(5000).SerializeAsString();
  std::string deep_enough, too_deep;
  // The deepest run a whole listing still parses, and one level deeper,
  // among many: a run parsed on its own must not get a level more.
  int limit = 0;
  // The limit is measured instead of written down, because it comes from protobuf's recursion
  // limit. The run is wrapped in a listing for the measurement, so the level taken by the listing
  // itself is counted too.
  for (int depth = 1; depth < 200; ++depth) {
    ::quarv::RunListing one;
    *one.add_runs() = DeepRun(depth);
    ::quarv::RunListing back;
    if (!back.ParseFromString(one.SerializeAsString())) break;
    limit = depth;
  }
  // Guards the search: had the parse failed early for some reason other than nesting, the two
  // depths used below would not test the limit.
  ASSERT_GT(limit, 10);
  for (int depth : {limit, limit + 1}) {
    // The deep run replaces an ordinary one at index 2100 of 3000, so it has many runs on both
    // sides and is not at either end.
    auto listing = VariedListing(3000);
    *listing.mutable_runs(2100) = DeepRun(depth);
    (depth == limit ? deep_enough : too_deep) = listing.SerializeAsString();
  }
  // Field 5 (a varint, unknown to the schema) after the runs, and between
  // them.
  const std::string unknown_field("\x28\x07", 2);
  // Serialized messages can be joined: parsing the joined bytes appends the repeated fields. Two
  // halves therefore form a valid listing of 3000 runs, in which the IDs r-0 to r-1499 occur
  // twice.
  const std::string half = VariedListing(1500).SerializeAsString();
  // A well-formed entry whose run does not parse (a tag of wire type 7).
  const std::string bad_entry = std::string("\x0a\x02\x0f\x01", 4);
  struct Case {
    const char* name;
    std::string wire;
  };
  // In the bad entry, 0x0a is field 1 with a length (1 * 8 + 2) and 0x02 gives two bytes of
  // content, so splitting the listing into entries succeeds. The content starts with 0x0f, which
  // is 1 * 8 + 7, and wire type 7 does not exist, so the error appears only when the run itself is
  // parsed. The cut listing ends in a run whose length exceeds the bytes left, and the stray 0x0a
  // is a tag with no length after it.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"a few runs", VariedListing(12).SerializeAsString()},
      {"many runs", large},
      {"a run as deep as a listing allows", deep_enough},
      {"a run nested too deep", too_deep},
      {"an unknown field after the runs", large + unknown_field},
      {"an unknown field between the runs", half + unknown_field + half},
      {"a run that does not parse", half + bad_entry + half},
      {"the last run cut short", large.substr(0, large.size() - 3)},
      {"a stray byte at the end", large + std::string("\x0a", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectParsedAsAWhole(c.wire);
  }
  // The cases cover both outcomes.
  ::quarv::RunListing check;
  // ExpectParsedAsAWhole accepts a failure as long as both parses fail, so the outcomes themselves
  // are fixed here. Without this, the two deep listings could end up on the same side of the limit
  // unnoticed.
  EXPECT_TRUE(check.ParseFromString(deep_enough));
  EXPECT_FALSE(check.ParseFromString(too_deep));
  EXPECT_FALSE(check.ParseFromString(half + bad_entry + half));
}

// Checks both overloads of EnumText: the template, which finds the descriptor from the enum's
// type, and the one that is given a descriptor and a plain number.
TEST(QuarvSchema, EnumTextNamesOrNumbers) {
  EXPECT_EQ(EnumText(::quarv::ERROR), "ERROR");
  EXPECT_EQ(EnumText(::quarv::NO_ACTION), "NO_ACTION");
  // StatusCode declares no value 2, so the text falls back to the decimal number.
  EXPECT_EQ(EnumText(::quarv::StatusCode_descriptor(), 2), "2");
  // Open enums keep an undeclared number through the wire.
  ::quarv::RunRenameResponse r;
  // The cast is needed because no enumerator exists for 2. Proto3 setters and parsers keep such a
  // value instead of replacing it with the default.
  r.set_return_code(static_cast<::quarv::StatusCode>(2));
  ::quarv::RunRenameResponse back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.return_code()), 2);
}

// Pins the login schema, which imports the main one, and the kinds of its two methods: TargetLogin
// streams in both directions, while GetArrowToken is a plain unary call.
TEST(AuthSchema, Declarations) {
  const FileDescriptor* f = File("authproto/auth.proto");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->package(), "auth");
  EXPECT_EQ(f->enum_type_count(), 1);
  EXPECT_EQ(f->message_type_count(), 9);
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), kSchemaFile);
  ASSERT_EQ(f->service_count(), 1);
  const auto* svc = f->service(0);
  EXPECT_EQ(svc->full_name(), "auth.Auth");
  // Asserted because both methods are read by index below; their order is that of the schema.
  ASSERT_EQ(svc->method_count(), 2);
  EXPECT_EQ(svc->method(0)->name(), "TargetLogin");
  EXPECT_TRUE(svc->method(0)->client_streaming());
  EXPECT_TRUE(svc->method(0)->server_streaming());
  EXPECT_EQ(svc->method(1)->name(), "GetArrowToken");
  EXPECT_FALSE(svc->method(1)->client_streaming());
  EXPECT_FALSE(svc->method(1)->server_streaming());
  EXPECT_EQ(svc->method(1)->output_type()->full_name(), "auth.ArrowToken");
}

TEST(ErrorsSchema, Declarations) {
  const FileDescriptor* f = File("errorsproto/errors.proto");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->package(), "errors");
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->service_count(), 0);
  ASSERT_EQ(f->message_type_count(), 3);
  // Counts each top-level message plus its directly nested types: 3 + 1 = 4. The single nested one
  // is the FieldViolation looked up below.
  int types = 0;
  for (int i = 0; i < f->message_type_count(); ++i) types += 1 + f->message_type(i)->nested_type_count();
  EXPECT_EQ(types, 4);
  EXPECT_TRUE(DescriptorPool::generated_pool()->FindMessageTypeByName("errors.BadRequest.FieldViolation"));

  // The standard status model with its published numbers.
  EXPECT_EQ(Field("google.rpc.Status", "details")->number(), 3);
  EXPECT_EQ(Field("google.rpc.ErrorInfo", "reason")->number(), 1);
  EXPECT_EQ(Field("google.rpc.ErrorInfo", "domain")->number(), 2);
  // A map field is a repeated entry message on the wire, so its number alone would not show that
  // the map had been replaced by another kind of field.
  EXPECT_TRUE(Field("google.rpc.ErrorInfo", "metadata")->is_map());
  // LocalizedMessage is declared in the same schema file as ErrorInfo, so the ErrorInfo reference
  // in the linking table is enough to register it.
  EXPECT_EQ(Field("google.rpc.LocalizedMessage", "message")->number(), 2);
}

}  // namespace
}  // namespace lumetra::quarvproto
