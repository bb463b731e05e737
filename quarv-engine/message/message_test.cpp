/*
 * Checks keyed messages from construction through catalogue lookup to the forms passed on:
 * terminal text, payload trees, JSON, cancellation messages and masked copies. A message is a
 * shared pointer to a const object, so the copying functions are tested for returning a new
 * message while the old one keeps its values. Several tests compare against the exact en-US
 * wording, so a change to one of those entries must be matched here. The flattening test parses
 * its own small document instead.
 */
#include "quarv-engine/message/message.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace lumetra::message {
namespace {

// An error carrying a gRPC status code, as status errors from the wire do.
class StatusLike final : public ErrorValue {
 public:
  explicit StatusLike(uint32_t code) : code_(code) {}
  std::string Text() const override { return "rpc error: code = " + std::to_string(code_); }
  // Gives the code as a value, so the cancellation tests need no real gRPC status. In gRPC's
  // numbering 1 is CANCELLED and 4 is DEADLINE_EXCEEDED.
  std::optional<uint32_t> GrpcStatusCode() const override { return code_; }

 private:
  uint32_t code_;
};

// A trailing dot still makes a valid key, with an empty reason, and Code() rebuilds the input
// exactly. Only the keys without a dot, the empty one included, give null.
TEST(MessageKey, SplitsOnLastDot) {
  struct Case {
    const char* key;
    bool null;
    const char* domain;
    const char* reason;
  } cases[] = {
      {"engine.common.USER_CANCELED", false, "engine.common", "USER_CANCELED"},
      {"engine.conductor.adb.DISCOVERY_FAILED", false, "engine.conductor.adb", "DISCOVERY_FAILED"},
      {"engine.common.", false, "engine.common", ""},
      {"nodot", true, "", ""},
      {"", true, "", ""},
  };
  for (const auto& c : cases) {
    auto m = New(c.key);
    if (c.null) {
      EXPECT_EQ(m, nullptr) << c.key;
      // A null message has no fields to check, and the calls below would dereference it.
      continue;
    }
    ASSERT_NE(m, nullptr) << c.key;
    EXPECT_EQ(m->Domain(), c.domain);
    EXPECT_EQ(m->Reason(), c.reason);
    EXPECT_EQ(m->Code(), c.key);
    EXPECT_TRUE(m->GetMetadata().empty());
    EXPECT_EQ(m->Locale(), "en-US");
    EXPECT_EQ(m->GRPCCode(), "OK");
  }
  EXPECT_EQ(Wrap("nodot", errors::New("x")), nullptr);
}

// The mask reaches every text of a tree: plain nodes, wrapped causes and
// a message's metadata and gRPC text; the key, locale and code stay, and a
// node it leaves alone is the same node (a sentinel still matches).
TEST(MaskError, MasksEveryTextAndKeepsTheRest) {
  // Replaces each "tok" with "#" and resumes the search at the replacement. Since "#" cannot start
  // another match, the loop ends.
  auto mask = [](std::string t) {
    for (size_t at = t.find("tok"); at != std::string::npos; at = t.find("tok", at)) t.replace(at, 3, "#");
    return t;
  };
  EXPECT_EQ(MaskError(nullptr, mask), nullptr);
  const Error clean = errors::New("nothing here");
  EXPECT_EQ(MaskError(clean, mask), clean);
  EXPECT_EQ(MaskError(errors::New("a tok"), mask)->Text(), "a #");
  const Error wrapped = errors::Wrap("outer", errors::Join({errors::New("inner tok"), errors::Canceled()}));
  // Only the first joined error contains "tok". The cancellation sentinel beside it has to stay
  // the same node, or the errors::Is check below would no longer find it.
  const Error masked = MaskError(wrapped, mask);
  EXPECT_EQ(masked->Text(), "outer: inner #\ncontext canceled");
  EXPECT_TRUE(errors::Is(masked, errors::Canceled()));
  // Puts "tok" in three places where a message holds text: its cause, a metadata value and the
  // gRPC message. The status number 5 must come through untouched.
  Message m = WithGRPCInfo(WithMetadata(Wrap("engine.run.INCOMPLETE", errors::New("cause tok")), {{"detail", "tok"}}),
                           GRPCInfo{5, "status tok"});
  auto out = IsMessage(MaskError(m, mask));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Code(), "engine.run.INCOMPLETE");
  EXPECT_EQ(out->GetMetadata().at("detail"), "#");
  EXPECT_EQ(out->GetGRPCInfo(), (GRPCInfo{5, "status #"}));
  EXPECT_EQ(errors::TextOf(out->Unwrap()), "cause #");
  // Under a plain wrapper the message is still found, masked.
  auto deep = IsMessage(MaskError(errors::Wrap("tok failed", m), mask));
  // The wrapper's own text contains "tok" as well, so it is rebuilt too. The message under it has
  // to remain a message node; flattened into text, it would make IsMessage return null.
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->GetMetadata().at("detail"), "#");
}

TEST(MessageText, ChainsKeysAndCauses) {
  auto inner = Wrap("engine.settings.READ_FAILED", errors::New("permission denied"));
  auto outer = Wrap("engine.lifecycle.STARTUP_FAILED", inner);
  EXPECT_EQ(New("engine.lifecycle.STARTUP_FAILED")->Text(), "engine.lifecycle.STARTUP_FAILED");
  // Each message appends its cause's Text(), so nested messages give a chain of keys that ends in
  // the plain text. Catalogue wording plays no part here.
  EXPECT_EQ(outer->Text(), "engine.lifecycle.STARTUP_FAILED: engine.settings.READ_FAILED: permission denied");
}

TEST(MessageCause, WithCauseKeepsOldCauseForAbsentOrEmpty) {
  auto base = Wrap("engine.run.BUSY", errors::New("first"));
  // An absent cause and one with empty text both leave "first" in place, so passing on an error
  // that may be empty does not lose the existing cause.
  EXPECT_EQ(WithCause(base, nullptr)->Unwrap()->Text(), "first");
  EXPECT_EQ(WithCause(base, errors::New(""))->Unwrap()->Text(), "first");
  EXPECT_EQ(WithCause(base, errors::New("second"))->Unwrap()->Text(), "second");
  EXPECT_EQ(base->Unwrap()->Text(), "first");  // original unchanged
  // Wrap stores even an empty-text cause.
  auto w = Wrap("engine.run.BUSY", errors::New(""));
  ASSERT_NE(w->Unwrap(), nullptr);
  // The separator depends on a cause being present, not on its text, so an empty cause still
  // leaves the colon and the space.
  EXPECT_EQ(w->Text(), "engine.run.BUSY: ");
  // WithCause and WithMetadata pass a null message through, so a chain that starts from a key
  // without a dot ends as null.
  EXPECT_EQ(WithCause(nullptr, errors::New("x")), nullptr);
  EXPECT_EQ(WithMetadata(nullptr, {}), nullptr);
}

TEST(MessageMetadata, WithMetadataOverlaysAndCopies) {
  auto m = WithMetadata(New("engine.run.BUSY"), {{"a", "1"}, {"b", "1"}});
  auto m2 = WithMetadata(m, {{"a", "2"}});
  // The key a is in both maps and the later value wins, while b comes from the base and survives.
  // The check after this one shows that the base's map was not written to, which matters because
  // MetadataPtr() shares it.
  EXPECT_EQ(m2->GetMetadata(), (Metadata{{"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(m->GetMetadata(), (Metadata{{"a", "1"}, {"b", "1"}}));
}

TEST(MessageIs, MatchesByKeyAnywhereInTree) {
  auto msg = WithMetadata(New("engine.run.BUSY"), {{"runID", "abc"}});
  Error tree = errors::Wrap("outer", errors::Join({errors::New("x"), msg}));
  // The target is a new message without metadata, so the match can rest only on the key; the runID
  // entry makes no difference.
  EXPECT_TRUE(errors::Is(tree, New("engine.run.BUSY")));
  EXPECT_FALSE(errors::Is(tree, New("engine.run.DOES_NOT_EXIST")));
  // Compares pointers: the search must return the stored message itself, not a copy with the same
  // key.
  EXPECT_EQ(IsMessage(tree), msg);
  EXPECT_EQ(IsMessage(errors::New("plain")), nullptr);
}

TEST(CatalogEntry, InterpolatesMetadataAndTerms) {
  auto m = WithMetadata(New("engine.settings.READ_FAILED"), {{"path", "/tmp/s.json"}});
  auto [entry, err] = LookupMessage(m);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(entry.Message, "Orvane Lumetra cannot read your saved settings.");
  EXPECT_EQ(entry.Explanation, "The settings file at '/tmp/s.json' could not be accessed.");
  EXPECT_EQ(entry.Code, "engine.settings.READ_FAILED");
  EXPECT_EQ(entry.Severity, "Error");

  // Metadata can never override a product term; a missing value stays.
  CatalogMessage e{"k.K", "Error", "{$PRODUCT_FULL_NAME} {path} {other}", "", ""};
  auto out = e.Interpolate({{"$PRODUCT_FULL_NAME", "Evil"}, {"path", "/p"}, {"", "x"}});
  // The product term wins over the metadata entry of the same name, {path} becomes /p, and {other}
  // stays literal because nothing supplies it. The entry under the empty name has no effect.
  EXPECT_EQ(out.Message, "Orvane Lumetra /p {other}");
  CatalogMessage term{"k.K", "Error", "{$PRODUCT_FULL_NAME} cannot start a new server.", "", ""};
  EXPECT_EQ(term.Interpolate({}).Message, "Orvane Lumetra cannot start a new server.");
  EXPECT_EQ(e.Message, "{$PRODUCT_FULL_NAME} {path} {other}");  // original untouched
}

TEST(CatalogEntry, TextSkipsEmptyParts) {
  EXPECT_EQ((CatalogMessage{"a.B", "Info", "Only.", "", ""}).Text(), "Only.");
  // The empty explanation is dropped together with its separator, so one space remains between
  // "M." and "A.", not two.
  EXPECT_EQ((CatalogMessage{"a.B", "Error", "M.", "", "A."}).Text(), "M. A.");
}

TEST(CatalogEntry, TerminalLayouts) {
  CatalogMessage error{"engine.x.Y", "Error", "Msg.", "Why.", "Do."};
  // Severity picks the layout. Error prints four lines ending in the code, Warning leaves out the
  // code but keeps its labels even when their texts are empty, Info prints the message alone, and
  // an unrecognised severity prints nothing. No layout ends in a newline.
  EXPECT_EQ(error.StringWithIndent(2),
            "  [Error]: Msg.\n  [Explanation]: Why.\n  [Advice]: Do.\n  [Code]: engine.x.Y");
  CatalogMessage warning{"engine.x.Y", "Warning", "Msg.", "", ""};
  EXPECT_EQ(warning.String(), "[Warning]: Msg.\n[Explanation]: \n[Advice]: ");
  CatalogMessage info{"engine.x.Y", "Info", "Msg.", "ignored", "ignored"};
  EXPECT_EQ(info.String(), "[Info]: Msg.");
  CatalogMessage other{"engine.x.Y", "Fatal", "Msg.", "", ""};
  EXPECT_EQ(other.String(), "");
}

TEST(CatalogEntry, CancelledPrintsAsOneInfoLine) {
  auto entry = Lookup(*New("engine.common.USER_CANCELED"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->String(), "[Info]: The operation was canceled.");
  EXPECT_TRUE(IsInfoOrWarning(*New("engine.common.USER_STOPPED")));
  EXPECT_FALSE(IsInfoOrWarning(*New("engine.run.BUSY")));
  // An unknown key has no entry and so no severity to test, which makes the answer false.
  EXPECT_FALSE(IsInfoOrWarning(*New("engine.no.SUCH_KEY")));
}

TEST(CatalogLookup, FallbacksForMissingKeysAndErrors) {
  auto [nil_entry, nil_err] = LookupMessage(nullptr);
  EXPECT_EQ(nil_err, nullptr);
  EXPECT_EQ(nil_entry.Code, "engine.message.LOOKUP_FAILED");
  EXPECT_EQ(nil_entry.Explanation, "An internal error occurred while trying to find the message with code 'nil'.");

  Error plain = errors::New("boom");
  auto [plain_entry, plain_err] = LookupMessage(plain);
  EXPECT_EQ(plain_entry.Code, "engine.message.LOOKUP_FAILED");
  // The second value is the input error itself. This tells a plain error apart from an unknown
  // key, which is reported below with a null error.
  EXPECT_EQ(plain_err, plain);

  auto [unknown_entry, unknown_err] = LookupMessage(New("engine.no.SUCH_KEY"));
  EXPECT_EQ(unknown_err, nullptr);
  EXPECT_EQ(unknown_entry.Message, "There was an issue finding this message.");
  EXPECT_EQ(unknown_entry.Explanation,
            "An internal error occurred while trying to find the message with code 'engine.no.SUCH_KEY'.");
  EXPECT_EQ(unknown_entry.Advice, "Contact Orvane support.");
}

TEST(CatalogLookup, OtherLocalesFallBackWithOneWarning) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  auto previous = spdlog::default_logger();
  // The fallback warning goes to spdlog's default logger, so the test installs one that writes to
  // a string and restores the previous one at the end.
  spdlog::set_default_logger(logger);

  auto fr = WithLocale(New("engine.run.BUSY"), "fr-FR");
  auto entry = Lookup(*fr);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Code, "engine.run.BUSY");
  // The fallback affects only which entry is returned; the message keeps its own locale.
  EXPECT_EQ(fr->Locale(), "fr-FR");
  logger->flush();
  EXPECT_NE(log.str().find("Catalog message engine.run.BUSY not found in locale fr-FR, falling back to en-US"),
            std::string::npos);

  // Empties the captured text so that the earlier warning does not count in the next check.
  log.str("");
  EXPECT_FALSE(Lookup(*New("engine.no.SUCH_KEY")).has_value());
  logger->flush();
  EXPECT_EQ(log.str(), "");  // en-US miss: no warning
  spdlog::set_default_logger(previous);
}

TEST(ErrorPayloadTree, PlainErrorWrappingMessage) {
  auto msg = WithMetadata(New("engine.settings.READ_FAILED"), {{"path", "/tmp/s.json"}});
  Error wrapper = errors::Wrap("loading settings", msg);
  auto p = BuildErrorPayload(wrapper);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Severity, "Error");
  // The wrapper shows its raw text, key included, while the catalogue wording appears on the child
  // that holds the message. The empty Code and absent Meta mark a node that is no message.
  EXPECT_EQ(p->Message, "loading settings: engine.settings.READ_FAILED");
  EXPECT_EQ(p->Code, "");
  EXPECT_EQ(p->Locale, "");
  EXPECT_FALSE(p->Meta.has_value());
  ASSERT_EQ(p->Children.size(), 1u);
  const auto& c = p->Children[0];
  EXPECT_EQ(c.Code, "engine.settings.READ_FAILED");
  EXPECT_EQ(c.Message, "Orvane Lumetra cannot read your saved settings.");
  EXPECT_EQ(c.Explanation, "The settings file at '/tmp/s.json' could not be accessed.");
  EXPECT_EQ(c.Locale, "en-US");
  EXPECT_EQ(c.Meta, (Metadata{{"path", "/tmp/s.json"}}));
  EXPECT_TRUE(c.Children.empty());

  auto j = ToJSON(*p);
  // Comparing the whole dump fixes the member order as well as the values. The wrapper writes
  // metadata as null because Meta is absent, and the leaf has no children member because its list
  // is empty.
  EXPECT_EQ(j.dump(),
            R"({"message_code":"","severity":"Error","message":"loading settings: engine.settings.READ_FAILED",)"
            R"("explanation":"","advice":"","locale":"","metadata":null,"children":[{"message_code":)"
            R"("engine.settings.READ_FAILED","severity":"Error","message":"Orvane Lumetra cannot read your saved )"
            R"(settings.","explanation":"The settings file at '/tmp/s.json' could not be accessed.","advice":)"
            R"("Check that you can access the directory containing this file and have permission to read the )"
            R"(file. If the issue continues, contact Orvane support.","locale":"en-US","metadata":{"path":)"
            R"("/tmp/s.json"}}]})");
  EXPECT_FALSE(BuildErrorPayload(nullptr).has_value());
}

TEST(ErrorPayloadTree, UnknownKeyKeepsItsCodeAndOptionsApply) {
  auto p = BuildErrorPayload(New("engine.no.SUCH_KEY"));
  // The wording comes from the built-in entry, yet Code stays the message's own, so a reader can
  // tell which key was not found.
  EXPECT_EQ(p->Code, "engine.no.SUCH_KEY");
  EXPECT_EQ(p->Message, "There was an issue finding this message.");

  ErrorPayloadOptions opts;
  opts.Lookup = [](const Error&) { return std::pair<CatalogMessage, Error>{{}, errors::New("no catalogue")}; };
  opts.PlainText = [](const Error& e) { return "plain: " + e->Text(); };
  auto q = BuildErrorPayload(Join("engine.run.BUSY", {errors::New("a"), errors::New("b")}), &opts);
  EXPECT_EQ(q->Severity, "Error");
  // When Lookup returns an error, the message node falls back to its own Text() and severity
  // Error. PlainText is not applied to it, as the missing "plain: " prefix shows.
  EXPECT_EQ(q->Message, "engine.run.BUSY: a\nb");
  EXPECT_EQ(q->Explanation, "");
  ASSERT_EQ(q->Children.size(), 1u);  // the joined error
  EXPECT_EQ(q->Children[0].Message, "plain: a\nb");
  // Join stores both errors as a single cause, so a and b sit two levels below the root.
  ASSERT_EQ(q->Children[0].Children.size(), 2u);
  EXPECT_EQ(q->Children[0].Children[1].Message, "plain: b");
}

TEST(Cancellation, MapsCancelledContextsAndStatuses) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_EQ(CancellationError(&ctx, errors::New("unrelated")), nullptr);
  cancel();
  // A cancelled context is enough by itself. The result wraps the cancellation sentinel, not the
  // unrelated error that was passed in.
  auto m = CancellationError(&ctx, errors::New("unrelated"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), "engine.common.USER_CANCELED");
  EXPECT_EQ(m->Unwrap(), errors::Canceled());

  auto live = Context::Background();
  // An expired deadline is not a cancellation, whether it arrives as an error here or as status 4
  // below.
  EXPECT_EQ(CancellationError(&live, errors::DeadlineExceeded()), nullptr);
  // The context is null and the status sits under a wrapper, so the code has to be found inside
  // the tree.
  auto from_status = CancellationError(nullptr, errors::Wrap("call", std::make_shared<StatusLike>(1)));
  ASSERT_NE(from_status, nullptr);
  EXPECT_EQ(from_status->Code(), "engine.common.USER_CANCELED");
  EXPECT_EQ(CancellationError(nullptr, std::make_shared<StatusLike>(4)), nullptr);
  EXPECT_NE(CancellationError(nullptr, errors::Wrap("x", errors::Canceled())), nullptr);
}

TEST(Placeholders, ValidationNamesUnfilledOnes) {
  auto err = ValidateMetadataPlaceholders(New("engine.settings.READ_FAILED"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "message 'engine.settings.READ_FAILED' has the following unset placeholders: path");
  EXPECT_EQ(ValidateMetadataPlaceholders(WithMetadata(New("engine.settings.READ_FAILED"), {{"path", "/x"}})),
            nullptr);
  // A plain error and an unknown key have no catalogue entry whose placeholders could be checked,
  // so both give null.
  EXPECT_EQ(ValidateMetadataPlaceholders(errors::New("plain")), nullptr);
  EXPECT_EQ(ValidateMetadataPlaceholders(New("engine.no.SUCH_KEY")), nullptr);
}

TEST(CatalogLoading, BadDocumentStopsStartup) {
  auto r = LoadCatalogDocument("en-US", "{\"engine\": ");
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests only the prefix, because the rest is the parser's own wording.
  EXPECT_EQ(r.error()->Text().rfind("failed to parse en-US catalog: ", 0), 0u) << r.error()->Text();
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and
  // matches the text against the child's stderr.
  EXPECT_EXIT(InitCatalogsOrDie({{"en-US", "{not json"}}), ::testing::ExitedWithCode(1),
              "failed to parse en-US catalog: ");
}

TEST(CatalogLoading, FlattensAndSkipsMetadataMembers) {
  auto r = LoadCatalogDocument("en-US", R"({
    "metadata": {"a": {"Message": "x"}},
    "_comment": {"B": {"Message": "x"}},
    "engine": {
      "_note": "skip",
      "metadata": {"C": {"Message": "x"}},
      "x": {"OK": {"Severity": "Info", "Message": "Fine.", "Extra": 1, "Nested": {"N": {"Message": "no"}}},
            "NUM": {"Severity": 3, "Message": "m"}},
      "plain": 5
    }
  })");
  ASSERT_TRUE(r.ok());
  // Two entries remain. The skipped names are dropped at the top level and inside engine alike,
  // and the number under plain is no entry. The members of an entry are not searched for further
  // entries, so N does not appear.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("engine.x.OK"), (CatalogMessage{"engine.x.OK", "Info", "Fine.", "", ""}));
  // A severity that is not a string is read as empty and does not fail the document.
  EXPECT_EQ(r->at("engine.x.NUM").Severity, "");
}

}  // namespace
}  // namespace lumetra::message
