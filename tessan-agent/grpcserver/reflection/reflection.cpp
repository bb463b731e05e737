#include "tessan-agent/grpcserver/reflection/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <deque>
#include <set>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace lumetra::grpcserver {
namespace {

namespace refl = ::grpc::reflection::v1alpha;
namespace pb = ::google::protobuf;

constexpr const char* kInfoMethod = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

void Fail(refl::ServerReflectionResponse* resp, grpc::StatusCode code, const std::string& text) {
  auto* e = resp->mutable_error_response();
  e->set_error_code(static_cast<int32_t>(code));
  e->set_error_message(text);
}

// `file` and every file it imports, each once in a stream: a client that
// has a file already is not sent it again.
void AddFiles(const pb::FileDescriptor* file, std::set<std::string>* sent, refl::ServerReflectionResponse* resp) {
  auto* out = resp->mutable_file_descriptor_response();
  std::deque<const pb::FileDescriptor*> queue{file};
  bool first = true;
  while (!queue.empty()) {
    const pb::FileDescriptor* f = queue.front();
    queue.pop_front();
    // The file asked for always comes, and first.
    if (!first && sent->count(f->name())) continue;
    first = false;
    sent->insert(f->name());
    pb::FileDescriptorProto proto;
    f->CopyTo(&proto);
    proto.SerializeToString(out->add_file_descriptor_proto());
    for (int i = 0; i < f->dependency_count(); ++i) {
      if (!sent->count(f->dependency(i)->name())) queue.push_back(f->dependency(i));
    }
  }
}

class ReflectionAdapter final : public refl::ServerReflection::Service {
 public:
  ReflectionAdapter(std::vector<std::string> services, rpc::ServerOptions opts)
      : services_(std::move(services)), opts_(std::move(opts)) {}

  ::grpc::Status ServerReflectionInfo(
      ::grpc::ServerContext* sc,
      ::grpc::ServerReaderWriter<refl::ServerReflectionResponse, refl::ServerReflectionRequest>* stream) override {
    static const rpc::StreamServerInfo kInfo{kInfoMethod, true, true};
    return rpc::ServeStream(opts_, sc, kInfo, rpc::RawFromReaderWriter(stream), [&](rpc::ServerStream& s) -> Error {
      std::set<std::string> sent;
      for (;;) {
        refl::ServerReflectionRequest req;
        if (Error err = s.RecvMsg(&req)) return rpc::IsEndOfStream(err) ? nullptr : err;
        refl::ServerReflectionResponse resp = answer(req, &sent);
        if (Error err = s.SendMsg(resp)) return err;
      }
    });
  }

 private:
  refl::ServerReflectionResponse answer(const refl::ServerReflectionRequest& req, std::set<std::string>* sent) const {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    refl::ServerReflectionResponse resp;
    resp.set_valid_host(req.host());
    *resp.mutable_original_request() = req;
    switch (req.message_request_case()) {
      case refl::ServerReflectionRequest::kListServices:
        for (const auto& name : services_) resp.mutable_list_services_response()->add_service()->set_name(name);
        break;
      case refl::ServerReflectionRequest::kFileByFilename:
        if (const auto* f = pool->FindFileByName(req.file_by_filename())) {
          AddFiles(f, sent, &resp);
        } else {
          Fail(&resp, grpc::StatusCode::NOT_FOUND, "File not found.");
        }
        break;
      case refl::ServerReflectionRequest::kFileContainingSymbol:
        if (const auto* f = pool->FindFileContainingSymbol(req.file_containing_symbol())) {
          AddFiles(f, sent, &resp);
        } else {
          Fail(&resp, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
        }
        break;
      case refl::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        const auto* field = type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        if (field) {
          AddFiles(field->file(), sent, &resp);
        } else {
          Fail(&resp, grpc::StatusCode::NOT_FOUND, type ? "Extension not found." : "Type not found.");
        }
        break;
      }
      case refl::ServerReflectionRequest::kAllExtensionNumbersOfType:
        if (const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type())) {
          std::vector<const pb::FieldDescriptor*> found;
          pool->FindAllExtensions(type, &found);
          auto* out = resp.mutable_all_extension_numbers_response();
          out->set_base_type_name(type->full_name());
          for (const auto* f : found) out->add_extension_number(f->number());
        } else {
          Fail(&resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
        }
        break;
      default:
        Fail(&resp, grpc::StatusCode::UNIMPLEMENTED, "The given request type is not supported.");
        break;
    }
    return resp;
  }

  std::vector<std::string> services_;
  rpc::ServerOptions opts_;
};

}  // namespace

std::unique_ptr<::grpc::Service> RegisterReflectionServer(::grpc::ServerBuilder& builder,
                                                          std::vector<std::string> services, rpc::ServerOptions opts) {
  services.push_back(kReflectionServiceName);
  auto service = std::make_unique<ReflectionAdapter>(std::move(services), std::move(opts));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace lumetra::grpcserver
