/*
 * Turns a protobuf service descriptor into a ServiceDesc, walking the methods in declaration order
 * and pairing each with its HTTP binding. The result keeps raw pointers to the service and message
 * descriptors, so the pool that owns them must outlive it.
 */
#include "schema/service_desc.h"

#include <google/protobuf/descriptor.h>

#include <optional>

#include "schema/codec.h"

namespace lumora::schema {

namespace pb = google::protobuf;

Result<ServiceDesc> DescFromProto(const pb::ServiceDescriptor& service) {
  ServiceDesc desc;
  desc.name = service.full_name();
  desc.type = &service;
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& m = *service.method(i);
    std::optional<HttpBinding> binding = HttpBindingOf(m);
    // One unbound method fails the whole call, and the entries gathered so far are dropped.
    if (!binding) {
      return tl::unexpected(
          errors::Newf("service {} method {}: no HTTP binding", service.full_name(), m.name()));
    }
    auto md = std::make_shared<MethodDesc>();
    md->name = m.name();
    md->method = binding->verb;
    md->path = binding->path;
    md->request_type = m.input_type();
    md->reply_type = m.output_type();
    desc.methods.push_back(std::move(md));
  }
  return desc;
}

Error NotImplemented(std::string_view method) {
  return errors::New("method " + std::string(method) + " not implemented");
}

}  // namespace lumora::schema
