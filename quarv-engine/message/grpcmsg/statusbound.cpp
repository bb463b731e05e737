#include "quarv-engine/message/grpcmsg/statusbound.h"

#include <google/protobuf/any.pb.h>

#include <initializer_list>
#include <utility>

#include "api/quarvproto/quarv.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::message {

namespace {

std::size_t SentSize(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%' ? 1 : 3; }

bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Each text of a detail message is shortened to at most `limit` bytes as
// sent.
void ShortenNode(quarv::ErrorNode* node, std::size_t limit) {
  node->set_error(ShortenedStatusText(node->error(), limit));
  node->set_type(ShortenedStatusText(node->type(), limit));
  if (node->has_message()) {
    for (auto& [key, value] : *node->mutable_message()->mutable_metadata()) value = ShortenedStatusText(value, limit);
  }
  for (auto& child : *node->mutable_children()) ShortenNode(&child, limit);
}

void ShortenDetail(google::protobuf::Any* detail, std::size_t limit, bool keep_chain, bool keep_metadata) {
  if (detail->Is<google::rpc::ErrorInfo>()) {
    google::rpc::ErrorInfo info;
    if (!detail->UnpackTo(&info)) return;
    if (!keep_metadata) info.mutable_metadata()->clear();
    for (auto& [key, value] : *info.mutable_metadata()) value = ShortenedStatusText(value, limit);
    info.set_reason(ShortenedStatusText(info.reason(), kMaxStatusDetails / 4));
    info.set_domain(ShortenedStatusText(info.domain(), kMaxStatusDetails / 4));
    detail->PackFrom(info);
  } else if (detail->Is<google::rpc::LocalizedMessage>()) {
    google::rpc::LocalizedMessage localized;
    if (!detail->UnpackTo(&localized)) return;
    localized.set_message(ShortenedStatusText(localized.message(), limit));
    detail->PackFrom(localized);
  } else if (detail->Is<google::protobuf::Any>()) {
    google::protobuf::Any inner;
    quarv::ErrorChain chain;
    if (!detail->UnpackTo(&inner) || !inner.Is<quarv::ErrorChain>() || !inner.UnpackTo(&chain)) return;
    if (!keep_chain) {
      detail->Clear();
      return;
    }
    if (chain.has_root()) ShortenNode(chain.mutable_root(), limit);
    inner.PackFrom(chain);
    detail->PackFrom(inner);
  }
}

// The details with their texts shortened until they fit; empty when they
// cannot be made to.
std::string BoundedDetails(const std::string& details) {
  google::rpc::Status original;
  if (!original.ParseFromString(details)) return {};
  // Ever shorter texts, then without the error chain (which can hold many
  // texts), then without the metadata (which can hold many keys): the
  // message's code, in the error information, goes last.
  struct Try {
    std::size_t limit;
    bool keep_chain;
    bool keep_metadata;
  };
  for (const Try& t : std::initializer_list<Try>{
           {512, true, true}, {128, true, true}, {32, true, true}, {128, false, true}, {32, false, true},
           {32, false, false}}) {
    google::rpc::Status st = original;
    // The copy of the text inside stays valid UTF-8 (cuts fall between
    // characters).
    st.set_message(ShortenedStatusText(original.message(), t.limit));
    google::protobuf::RepeatedPtrField<google::protobuf::Any> kept;
    for (auto& detail : *st.mutable_details()) {
      ShortenDetail(&detail, t.limit, t.keep_chain, t.keep_metadata);
      if (!detail.type_url().empty()) *kept.Add() = std::move(detail);
    }
    st.mutable_details()->Swap(&kept);
    std::string out;
    if (st.SerializeToString(&out) && out.size() <= kMaxStatusDetails) return out;
  }
  return {};
}

}  // namespace

std::size_t SentStatusTextSize(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += SentSize(c);
  return n;
}

std::string ShortenedStatusText(std::string_view text, std::size_t limit) {
  if (SentStatusTextSize(text) <= limit) return std::string(text);
  // Room for the note in the middle, its count as long as it can get.
  const std::size_t note = std::string("...( bytes left out)...").size() + std::to_string(text.size()).size();
  if (limit <= note) {
    std::size_t i = 0, used = 0;
    while (i < text.size() && used + SentSize(text[i]) <= limit) used += SentSize(text[i++]);
    while (i > 0 && i < text.size() && Continuation(text[i])) --i;
    return std::string(text.substr(0, i));
  }
  const std::size_t room = limit - note;
  const std::size_t headRoom = room / 2;
  std::size_t head = 0, used = 0;
  while (head < text.size() && used + SentSize(text[head]) <= headRoom) used += SentSize(text[head++]);
  while (head > 0 && head < text.size() && Continuation(text[head])) --head;
  const std::size_t tailRoom = room - used;
  std::size_t tail = text.size();
  used = 0;
  while (tail > head && used + SentSize(text[tail - 1]) <= tailRoom) used += SentSize(text[--tail]);
  while (tail < text.size() && Continuation(text[tail])) ++tail;
  return std::string(text.substr(0, head)) + "...(" + std::to_string(tail - head) + " bytes left out)..." +
         std::string(text.substr(tail));
}

Error BoundedStatus(const Error& err) {
  if (!err) return nullptr;
  // A catalogue message is bounded as the status it is sent as, so that
  // its code stays whichever interceptor comes first.
  const Error sent = AsGRPCStatus(err);
  const grpc::Status st = rpc::ServerStatus(sent);
  const std::string& text = st.error_message();
  const std::string& details = st.error_details();
  if (SentStatusTextSize(text) <= kMaxStatusText && details.size() <= kMaxStatusDetails) return sent;
  std::string bounded = details.size() <= kMaxStatusDetails ? details : BoundedDetails(details);
  return std::make_shared<rpc::StatusError>(st.error_code(), ShortenedStatusText(text), std::move(bounded));
}

rpc::UnaryServerInterceptor BoundedStatusUnaryInterceptor() {
  return [](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
            const rpc::UnaryServerInfo&, const rpc::UnaryHandler& handler) -> Error {
    return BoundedStatus(handler(ctx, req, resp));
  };
}

rpc::StreamServerInterceptor BoundedStatusStreamInterceptor() {
  return [](rpc::ServerStream& stream, const rpc::StreamServerInfo&, const rpc::StreamHandler& handler) -> Error {
    return BoundedStatus(handler(stream));
  };
}

}  // namespace lumetra::message
