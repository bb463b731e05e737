// Statuses bounded to what the transport's header limit lets through.
#include "quarv-engine/message/grpcmsg/statusbound.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::message {
namespace {

// The count in the note that ShortenedStatusText puts in the middle.
std::optional<size_t> LeftOut(const std::string& text) {
  // The pattern needs the whole note, brackets and dots included. A text that was not cut, or that
  // was cut to a bare prefix because the limit left no room for a note, gives nullopt.
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(\.\.\.\((\d+) bytes left out\)\.\.\.)"))) return std::nullopt;
  return std::stoul(m[1].str());
}

TEST(StatusBound, LongTextsKeepTheirStartAndEndWithinTheLimit) {
  struct Case {
    std::string name, text;
  };
  // Grows from 6 bytes in steps of 4, so the loop stops at 65538 bytes, far over every limit
  // tested here.
  std::string path = "/start";
  while (path.size() < 65536) path += "/dir";
  path += "/end-of-it";
  // One round is 10 bytes, 7 of them outside ASCII, so it counts as 7 * 3 + 3 = 24 bytes as sent.
  // Cutting by bytes alone could split a character, which the UTF-8 check below would catch.
  std::string accents;
  while (accents.size() < 20000) accents += "\xc3\xa9t\xc3\xa9/\xe2\x82\xac/";  // "été/€/"
  // The last case is one byte over: of 2049 bytes the note reserves 27, which leaves 1010 for the
  // start and 1011 for the end. The note then reports 28 bytes, and the result is 2046 bytes long.
  const std::vector<Case> cases = {
      {"path", "failed to open file: open " + path + ": file name too long"},
      {"escaped bytes", "stat " + std::string(30000, '%') + ": done"},
      {"multi-byte characters", "open " + accents + ": no such file or directory"},
      {"just over", std::string(kMaxStatusText + 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ShortenedStatusText(c.text);
    EXPECT_LE(SentStatusTextSize(out), kMaxStatusText);
    // The upper bound alone would also pass for a result that is little more than the note.
    EXPECT_GT(SentStatusTextSize(out), kMaxStatusText / 2) << "kept too little";
    EXPECT_TRUE(rpc::IsValidUTF8(out));
    auto left = LeftOut(out);
    ASSERT_TRUE(left) << out;
    // What is kept is the text's start and its end, around the note.
    const size_t note = out.find("...(");
    const std::string head = out.substr(0, note);
    // Skips the four characters that close the note, so that the tail starts with text from the
    // input.
    const std::string tail = out.substr(out.find(")...", note) + 4);
    // The count is in raw bytes, not bytes as sent. It must be exact even where a cut moved to a
    // character boundary.
    EXPECT_EQ(head.size() + *left + tail.size(), c.text.size());
    EXPECT_EQ(c.text.compare(0, head.size(), head), 0);
    EXPECT_EQ(c.text.compare(c.text.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_GT(head.size(), 0u);
    EXPECT_GT(tail.size(), 0u);
  }
  // The limit is inclusive: exactly 2048 bytes come back untouched.
  const std::string fits(kMaxStatusText, 'x');
  EXPECT_EQ(ShortenedStatusText(fits), fits);
  // Escapes are counted but not written: this text takes 7 bytes as sent, yet comes back with its
  // plain "%".
  EXPECT_EQ(ShortenedStatusText("a % b"), "a % b");
  // The end of a path stays readable.
  EXPECT_NE(ShortenedStatusText(cases[0].text).find("/dir/end-of-it: file name too long"), std::string::npos);
}

TEST(StatusBound, EveryStatusFitsAndKeepsItsCode) {
  std::string path = "/start";
  while (path.size() < 65536) path += "/dir";
  path += "/last";
  struct Case {
    std::string name;
    Error err;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"plain", errors::Wrap("failed to open file", errors::New("open " + path + ": file name too long")),
       grpc::StatusCode::UNKNOWN},
      {"cancelled", errors::Wrap("waiting for " + path, errors::Canceled()), grpc::StatusCode::CANCELLED},
      {"deadline", errors::Wrap("waiting for " + path, errors::DeadlineExceeded()),
       grpc::StatusCode::DEADLINE_EXCEEDED},
      {"status", rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "no " + path), grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error bounded = BoundedStatus(c.err);
    grpc::Status st = rpc::ServerStatus(bounded);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_LE(SentStatusTextSize(st.error_message()), kMaxStatusText);
    // rfind with position 0 is a starts-with test: the bounded text must open with the same 20
    // bytes as the unbounded one.
    EXPECT_EQ(st.error_message().rfind(rpc::ServerStatus(c.err).error_message().substr(0, 20), 0), 0u);
    EXPECT_TRUE(LeftOut(st.error_message()));
  }
  Error small = errors::New("open /etc/x: no such file or directory");
  // An error that already fits must come back as the same object, not as an equal copy.
  EXPECT_EQ(BoundedStatus(small), small);
  EXPECT_EQ(BoundedStatus(nullptr), nullptr);
}

// A catalogue message keeps its code, reason and metadata keys; its long
// texts (the path in its metadata, the texts of its error chain) are
// shortened so that its details fit as well.
TEST(StatusBound, CatalogueMessagesKeepTheirIdentity) {
  std::string path = "/start";
  while (path.size() < 65536) path += "/dir";
  path += "/last";
  Error cause = errors::New("lstat " + path + ": file name too long");
  Error msg = AsGRPCStatus(
      WithMetadata(Wrap("agent.fsutil.RM_STAT_FAILED", cause), {{"path", path}}));
  auto original = rpc::StatusOf(msg);
  ASSERT_TRUE(original);
  // Without details over the limit, BoundedStatus would pass them on as they are and the checks
  // below would prove nothing about shortening.
  ASSERT_GT(original->DetailsBytes().size(), kMaxStatusDetails);

  Error bounded = BoundedStatus(msg);
  grpc::Status st = rpc::ServerStatus(bounded);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_LE(SentStatusTextSize(st.error_message()), kMaxStatusText);
  EXPECT_LE(st.error_details().size(), kMaxStatusDetails);
  // BoundedDetails gives an empty string when no attempt fits. That would meet the size limit but
  // lose the code.
  EXPECT_FALSE(st.error_details().empty());

  // Goes the way a client does: from the status back to an error, and from that to the catalogue
  // message.
  Error received = FromGRPCStatus(rpc::FromStatus(st));
  auto m = IsMessage(received);
  ASSERT_TRUE(m) << errors::TextOf(received);
  EXPECT_EQ(m->Code(), "agent.fsutil.RM_STAT_FAILED");
  auto md = m->GetMetadata();
  ASSERT_TRUE(md.count("path"));
  EXPECT_EQ(md.at("path").rfind("/start/dir", 0), 0u) << md.at("path");
  EXPECT_TRUE(md.at("path").size() >= 5 && md.at("path").substr(md.at("path").size() - 5) == "/last")
      << md.at("path");
  EXPECT_TRUE(LeftOut(md.at("path")));
}


// However many metadata values a message has, its code arrives: the
// metadata goes before the error information that holds the code.
TEST(StatusBound, ACodeArrivesWhateverTheMetadata) {
  // The keys alone take 40 + 450 + 3000 = 3490 bytes, over the 3072 allowed, so shortening the
  // values cannot be enough. Just the last attempt, which clears the metadata, can fit.
  Metadata md;
  for (int i = 0; i < 600; ++i) md["key" + std::to_string(i)] = std::string(40, 'v');
  Error msg = WithMetadata(Wrap("agent.fsutil.RM_STAT_FAILED", errors::New(std::string(20000, 'c'))), md);
  ASSERT_GT(rpc::StatusOf(AsGRPCStatus(msg))->DetailsBytes().size(), kMaxStatusDetails);
  // The message is tried both as it is and already turned into a status, since BoundedStatus may
  // meet either form.
  for (const Error& in : {msg, AsGRPCStatus(msg)}) {
    grpc::Status st = rpc::ServerStatus(BoundedStatus(in));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_LE(SentStatusTextSize(st.error_message()), kMaxStatusText);
    EXPECT_LE(st.error_details().size(), kMaxStatusDetails);
    EXPECT_TRUE(LeftOut(st.error_message())) << st.error_message();
    auto m = IsMessage(FromGRPCStatus(rpc::FromStatus(st)));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "agent.fsutil.RM_STAT_FAILED");
  }
}

}  // namespace
}  // namespace lumetra::message
