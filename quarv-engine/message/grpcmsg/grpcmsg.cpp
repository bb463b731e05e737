/*
 * Carries errors across gRPC so that the receiving side gets back a message with its code,
 * metadata and causes instead of bare text. On the way out, an error tree is flattened into nested
 * nodes and packed into the status details; on the way in, the details are unpacked and the tree
 * is rebuilt. The interceptors apply this to unary and streaming calls, on the server after the
 * handler has returned and on the client to what the call gives back. Packing and unpacking mirror
 * each other, so a change to the layout of the details has to be made on both sides.
 */
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <unordered_set>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace lumetra::message {
namespace {

using Visited = std::unordered_set<const ErrorValue*>;

// Gives the readable name of the error's dynamic type, or the raw one if demangling fails. The
// demangled text is allocated with malloc, hence std::free, which also accepts the null of a
// failed call.
std::string TypeName(const ErrorValue& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Protocol-buffer text fields must hold valid UTF-8, or the peer cannot read
// the message; such a message counts as one that cannot be packed.
bool ValidUTF8(std::string_view s) { return rpc::IsValidUTF8(s); }

bool ValidUTF8(const google::protobuf::Map<std::string, std::string>& m) {
  for (const auto& [k, v] : m)
    if (!ValidUTF8(k) || !ValidUTF8(v)) return false;
  return true;
}

// Checks a node and everything below it; one bad string anywhere is enough to refuse the whole
// tree.
bool ValidNode(const quarv::ErrorNode& n) {
  if (!ValidUTF8(n.error()) || !ValidUTF8(n.type())) return false;
  if (n.has_message() &&
      (!ValidUTF8(n.message().code()) || !ValidUTF8(n.message().locale()) || !ValidUTF8(n.message().metadata())))
    return false;
  for (const auto& c : n.children())
    if (!ValidNode(c)) return false;
  return true;
}

// Every text of an error enters the chain as valid UTF-8 (invalid bytes
// replaced): an error quoting a file's bytes, a path or a peer's answer
// would otherwise make the whole message that carries it unreadable, and
// with it every other answer in that message.
bool ToNode(const Error& err, Visited& visited, quarv::ErrorNode* out) {
  // False tells the caller that nothing was written, so a null cause adds no child.
  if (!err) return false;
  out->set_error(rpc::ToValidUTF8(err->Text()));
  out->set_type(rpc::ToValidUTF8(TypeName(*err)));
  // An error met before still gets its text and type, but its details and causes are not written a
  // second time. In a join of the same error twice, the second child is a bare leaf. This also
  // ends the recursion if the causes form a cycle.
  if (!visited.insert(err.get()).second) return true;
  if (const auto* m = dynamic_cast<const MessageImpl*>(err.get())) {
    auto* details = out->mutable_message();
    details->set_code(rpc::ToValidUTF8(m->Code()));
    for (const auto& [k, v] : m->GetMetadata()) {
      (*details->mutable_metadata())[rpc::ToValidUTF8(k)] = rpc::ToValidUTF8(v);
    }
    details->set_locale(rpc::ToValidUTF8(m->Locale()));
  }
  for (const auto& cause : err->Causes()) {
    quarv::ErrorNode child;
    if (ToNode(cause, visited, &child)) *out->add_children() = std::move(child);
  }
  return true;
}

Error JoinPresent(std::vector<Error> errs) { return errors::Join(std::move(errs)); }

// With several children they are joined first, because the rebuilt error takes a single cause.
Error PlainFrom(const std::string& text, std::vector<Error> children) {
  if (children.empty()) return errors::New(text);
  if (children.size() == 1) return std::make_shared<ReconstructedPlainError>(text, children[0]);
  return std::make_shared<ReconstructedPlainError>(text, JoinPresent(std::move(children)));
}

// Rebuilds from the leaves up, since a cause must exist before the error that wraps it. The node's
// type is not read, so an error that was no message comes back with its text and causes but not
// its class.
Error FromNode(const quarv::ErrorNode& node) {
  std::vector<Error> children;
  for (const auto& c : node.children()) {
    if (Error e = FromNode(c)) children.push_back(std::move(e));
  }
  // Without a code, or when New gives nothing for it, the node falls through to a plain error that
  // keeps the text sent by the peer.
  if (node.has_message() && !node.message().code().empty()) {
    if (Message m = New(node.message().code())) {
      m = WithLocale(m, node.message().locale());
      Metadata md(node.message().metadata().begin(), node.message().metadata().end());
      m = WithMetadata(m, md);
      if (children.empty()) return m;
      if (children.size() == 1) return WithCause(m, children[0]);
      return WithCause(m, JoinPresent(std::move(children)));
    }
  }
  return PlainFrom(node.error(), std::move(children));
}

}  // namespace

// ---------------------------------------------------------------- sending

std::optional<quarv::ErrorChain> BuildErrorChain(const Error& err) {
  if (!err) return std::nullopt;
  quarv::ErrorChain chain;
  Visited visited;
  ToNode(err, visited, chain.mutable_root());
  return chain;
}

// Turns a message into a FAILED_PRECONDITION status with up to three details: the error info, the
// locale and the chain of causes. Each step that fails leaves out details, but the code and text
// are still sent.
Error ToGRPCStatus(const Message& m) {
  if (!m) return nullptr;
  const std::string text = m->Text();

  google::rpc::ErrorInfo info;
  info.set_reason(m->Reason());
  info.set_domain(m->Domain());
  for (const auto& [k, v] : m->GetMetadata()) (*info.mutable_metadata())[k] = v;
  google::rpc::LocalizedMessage localized;
  // This is the default locale, not the message's own, which travels in the chain's root node.
  localized.set_locale(kDefaultLocale);

  quarv::ErrorChain chain;
  Visited visited;
  ToNode(m, visited, chain.mutable_root());

  google::rpc::Status st;
  st.set_code(static_cast<int32_t>(grpc::StatusCode::FAILED_PRECONDITION));
  // The framework sends the text itself; the copy inside the details must be
  // valid UTF-8 for the details to be readable.
  st.set_message(rpc::ToValidUTF8(text));
  // These fields hold the strings as they are, whereas ToNode has replaced invalid bytes in the
  // chain. If one is not valid UTF-8, no detail is added at all; the chain alone would be of no
  // use, because FromGRPCStatus ignores it without a domain and reason.
  const bool info_ok = ValidUTF8(info.reason()) && ValidUTF8(info.domain()) && ValidUTF8(info.metadata());
  if (info_ok) {
    st.add_details()->PackFrom(info);
    st.add_details()->PackFrom(localized);
    if (ValidNode(chain.root())) {
      // The chain is packed twice, as an Any inside an Any. FromGRPCStatus looks for exactly this
      // nesting, so packing it once would make the receiver pass over it.
      google::protobuf::Any packed_chain;
      if (packed_chain.PackFrom(chain)) st.add_details()->PackFrom(packed_chain);
    }
  }
  std::string details;
  // Cleared on failure so that no half-written bytes are sent as details.
  if (st.details_size() > 0 && !st.SerializeToString(&details)) details.clear();
  return std::make_shared<rpc::StatusError>(grpc::StatusCode::FAILED_PRECONDITION, text, std::move(details));
}

Error AsGRPCStatus(const Error& err) {
  if (!err) return nullptr;
  if (Message m = IsMessage(err)) return ToGRPCStatus(m);
  return err;
}

// ---------------------------------------------------------------- receiving

Error ReconstructFromChain(const quarv::ErrorChain* chain) {
  if (!chain || !chain->has_root()) return nullptr;
  return FromNode(chain->root());
}

// Turns whatever a call returned into the best error that can be made of it. A message is returned
// as it is, an error without a status becomes the cause of an unknown-error message, and a status
// is rebuilt from its details as far as they can be read.
Error FromGRPCStatus(const Error& err) {
  if (!err) return nullptr;
  if (Message m = IsMessage(err)) return m;

  auto st = rpc::StatusOf(err);
  if (!st) return WithCause(New("common.UNKNOWN_ERROR"), err);

  const auto details = st->Details();
  const auto code = st->CodeNumber();
  if (details.empty()) {
    // A bare UNKNOWN status says nothing beyond its text, so the text alone is kept. For other
    // codes the number and the original error are kept too.
    if (code == static_cast<uint32_t>(grpc::StatusCode::UNKNOWN)) return errors::New(st->Message());
    return std::make_shared<ReconstructedPlainError>(st->Message(), err, code);
  }

  std::string domain, reason, locale;
  Metadata metadata;
  std::optional<quarv::ErrorChain> chain;
  // Details are recognised by type, not by position. Those of other types or that fail to unpack
  // are skipped, and of two with the same type the later one wins.
  for (const auto& d : details) {
    if (d.Is<google::rpc::ErrorInfo>()) {
      google::rpc::ErrorInfo info;
      if (!d.UnpackTo(&info)) continue;
      domain = info.domain();
      reason = info.reason();
      metadata = Metadata(info.metadata().begin(), info.metadata().end());
    } else if (d.Is<google::rpc::LocalizedMessage>()) {
      google::rpc::LocalizedMessage lm;
      if (d.UnpackTo(&lm) && !lm.locale().empty()) locale = lm.locale();
    } else if (d.Is<google::protobuf::Any>()) {
      google::protobuf::Any inner;
      if (!d.UnpackTo(&inner) || !inner.Is<quarv::ErrorChain>()) continue;
      quarv::ErrorChain c;
      if (inner.UnpackTo(&c) && c.has_root()) chain = std::move(c);
    }
  }

  // Domain and reason show that the status came with usable error info. The chain is preferred
  // because it also holds the causes; without it the message is built from the info alone, with no
  // cause.
  if (!domain.empty() && !reason.empty()) {
    GRPCInfo grpc_info{code, st->Message()};
    if (chain) {
      Error rebuilt = ReconstructFromChain(&*chain);
      // The status code and text can be attached to a message only; a root that was rebuilt as a
      // plain error is returned without them.
      if (auto m = std::dynamic_pointer_cast<const MessageImpl>(rebuilt)) return WithGRPCInfo(m, grpc_info);
      return rebuilt;
    }
    return std::make_shared<const MessageImpl>(domain, reason, nullptr, std::make_shared<const Metadata>(metadata),
                                               locale, grpc_info);
  }
  return WithCause(New("common.UNKNOWN_ERROR"), err);
}

// ---------------------------------------------------------------- interceptors

Error ErrorHandlingServerInterceptor(const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                                     const rpc::UnaryServerInfo&, const rpc::UnaryHandler& handler) {
  // The handler runs first and just its error is converted; success is null and stays null.
  return AsGRPCStatus(handler(ctx, req, resp));
}

Error ErrorHandlingServerStreamInterceptor(rpc::ServerStream& stream, const rpc::StreamServerInfo&,
                                           const rpc::StreamHandler& handler) {
  return AsGRPCStatus(handler(stream));
}

Error ErrorHandlingClientInterceptor(const Context& ctx, const std::string& method, const rpc::ProtoMessage& req,
                                     rpc::ProtoMessage* reply, const rpc::UnaryInvoker& invoker) {
  return FromGRPCStatus(invoker(ctx, method, req, reply));
}

Result<rpc::ClientStreamPtr> ErrorHandlingClientStreamInterceptor(const Context& ctx, const rpc::StreamDesc& desc,
                                                                  const std::string& method,
                                                                  const rpc::Streamer& streamer) {
  // Covers errors from opening the stream. Those that come later, on sending or receiving, are
  // converted by the wrapper returned below.
  auto opened = streamer(ctx, desc, method);
  if (!opened.ok()) return FromGRPCStatus(opened.error());
  return rpc::ClientStreamPtr(std::make_shared<MessageAwareClientStream>(*opened));
}

namespace {

Error ConvertStreamError(const Error& err) {
  // The end of a stream arrives as an error but is the normal finish. It is passed on unchanged so
  // that a reading loop can still recognise it.
  if (!err || rpc::IsEndOfStream(err)) return err;
  return FromGRPCStatus(err);
}

}  // namespace

Error MessageAwareClientStream::SendMsg(const rpc::ProtoMessage& msg) { return ConvertStreamError(inner_->SendMsg(msg)); }

Error MessageAwareClientStream::RecvMsg(rpc::ProtoMessage* msg) { return ConvertStreamError(inner_->RecvMsg(msg)); }

}  // namespace lumetra::message
