// The HTTP service framework: typed service methods behind exact-path routes.
//
// A service is described by its schema (the (apis.http) option of each method
// of a service in the .proto files); `DescFromProto` turns that descriptor into
// a `ServiceDesc`. An implementation object (`Service`) offers one typed
// function per method, (request context, request record) -> (reply record or
// none, error); `MethodTable` builds one from lambdas, and methods it lacks
// fail with "method <Name> not implemented" (`Unimplemented()` has none at
// all).
//
// `Server::Handle` runs every call through one fixed pipeline:
//   CORS step (when enabled) -> exact-path route, or the fallback "/" ->
//   the middlewares of the options -> the base middleware (body limit of
//   32 MiB, binding, recovery, rendering and writing the reply, request log
//   with bodies of the sensitive routes redacted) -> the method.
// A GET binds its record from the URL query by JSON field names, every other
// verb from a JSON body, which must be present (at least "{}"). The verb is
// judged after the middlewares and after binding: a wrong verb gives
// ErrMethodNotAllowed. Every rendered reply has status 200 and the envelope
// {"code","error_message","data"}; "/healthz" answers 200 with no body and is
// never logged.
//
// Threads: register every service before the first call of Handle; after that
// the server is only read (the per-route record pools lock on their own), and
// Handle may run on many threads at once. A method must not keep its request
// record after it returns: the record is cleared and reused. Exceptions thrown
// by a middleware or a method are caught in the base middleware and answered
// as errors; nothing here throws.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "schema/service_desc.h"
#include "ui_api/http_server/http_server.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
class ServiceDescriptor;
}  // namespace google::protobuf

namespace lumora::ui_api::http_service {

using Message = google::protobuf::Message;
// A method's reply; null is "no reply" (the envelope then has no "data").
using Reply = std::unique_ptr<Message>;

// The framework's own errors; the renderer gives them codes 4 and 3.
inline const Error& ErrUnimplemented = errors::Sentinel("unimplemented");
inline const Error& ErrMethodNotAllowed = errors::Sentinel("method not allowed");
// Code 5; what a failed binding on the account routes becomes.
using api_errors::ErrInvalidArguments;

// The body limit: a body of exactly this many bytes is bound, one more is
// "request body too large".
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;

// One call of a method or of the rest of a chain.
using Handler = std::function<Result<Reply>(const Context& ctx, Message& record)>;
// Calls next or answers by itself.
using Middleware =
    std::function<Result<Reply>(const Context& ctx, Message& record, const Handler& next)>;
// Fills `target` from the request.
using BindingFunc =
    std::function<Error(const Context& ctx, const http_server::Request& req, Message& target)>;

// A method bound to its implementation object, with the record types it takes
// and gives.
struct BoundMethod {
  Handler call;
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* reply_type = nullptr;
};

// The descriptions of schema services (their methods' paths, verbs and record
// types); an implementation object is bound to each method when mounted.
using schema::MethodDesc;
using schema::ServiceDesc;
// The descriptor of a schema service. Fails when a method has no HTTP binding.
using schema::DescFromProto;

// An implementation object.
class Service {
 public:
  virtual ~Service() = default;
  // The method of that name bound to this object.
  virtual BoundMethod Bind(const MethodDesc& method) = 0;
};

// The text of a placeholder method's error: "method <Name> not implemented".
using schema::NotImplemented;

// A service whose every method fails with NotImplemented.
std::shared_ptr<Service> Unimplemented();

// A service made of typed functions; the methods not given are unimplemented.
class MethodTable final : public Service {
 public:
  template <typename Req, typename Resp>
  MethodTable& On(std::string name,
                  std::function<Result<std::unique_ptr<Resp>>(const Context&, const Req&)> fn) {
    static_assert(std::is_base_of_v<Message, Req> && std::is_base_of_v<Message, Resp>);
    BoundMethod bound;
    bound.request_type = Req::descriptor();
    bound.reply_type = Resp::descriptor();
    bound.call = [fn = std::move(fn)](const Context& ctx, Message& record) -> Result<Reply> {
      auto result = fn(ctx, static_cast<const Req&>(record));
      if (!result) return tl::unexpected(result.error());
      return Reply(std::move(*result));
    };
    methods_[std::move(name)] = std::move(bound);
    return *this;
  }
  BoundMethod Bind(const MethodDesc& method) override;

 private:
  std::unordered_map<std::string, BoundMethod> methods_;
};

// Receives descriptors with their implementation objects.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) = 0;
};

// What a renderer gives; written by the base middleware.
struct Response {
  std::string body;
  int status_code = 0;  // 0 leaves the status as it is (200)
  std::string content_type;
  http_server::Headers header;
};

class Render {
 public:
  virtual ~Render() = default;
  virtual Response DataRender(const Context& ctx, const Message* reply) const = 0;
  virtual Response ErrorRender(const Context& ctx, const Error& err) const = 0;
};

// The envelope {"code","error_message","data"} in the schemas' JSON form.
class JSONRender final : public Render {
 public:
  Response DataRender(const Context& ctx, const Message* reply) const override;
  Response ErrorRender(const Context& ctx, const Error& err) const override;
};

// Copies a rendered response into the reply being built.
void WriteResponse(const Response& rendered, http_server::Response& out);

// The request of the current call and the reply being built, for handlers
// that read request headers. None outside a framework call.
struct ReplyForm;
struct ServerContext {
  const http_server::Request* request = nullptr;
  http_server::Response* response_writer = nullptr;
  ReplyForm* reply_form = nullptr;  // how this call's reply is written
};
const ServerContext* ServerContextFrom(const Context& ctx);

// How the render writes one call's reply, set by its handler.
struct ReplyForm {
  // Lists and maps of the reply record that this answer leaves unset; see
  // schema::JsonOptions::unset_lists.
  std::vector<const google::protobuf::FieldDescriptor*> unset_lists;
  // Every other list or map without elements, at any depth, is written as []
  // or {}: the producer set all of them. See schema::JsonOptions::empty_lists.
  bool empty_lists = false;
};
// Names lists or maps of the reply record that this answer leaves unset: the
// JSON render writes them as null when they have no elements (a short form of
// an answer whose full form writes [] or {}). Nothing outside a framework call.
void SetUnsetLists(const Context& ctx,
                   std::vector<const google::protobuf::FieldDescriptor*> fields);
// Writes every list or map of the reply without elements as [] or {} (those
// named by SetUnsetLists excepted). Nothing outside a framework call.
void SetEmptyLists(const Context& ctx);

struct Options {
  std::shared_ptr<const Render> render;
  BindingFunc binding;
  std::vector<Middleware> middleware;
  bool cors_enabled = false;
  bool cors_forbidden_if_no_allow_origin = false;
  std::vector<std::string> cors_allow_origin;
};
using Option = std::function<void(Options&)>;

Option WithRender(std::shared_ptr<const Render> render);
Option WithBinding(BindingFunc binding);
Option WithMiddleware(std::vector<Middleware> middlewares);
// A non-empty list turns CORS on; an empty one turns it off.
Option WithCORS(std::vector<std::string> allow_origins, bool forbidden_if_no_allow_origin);

// GET: the URL query; otherwise the JSON body (strictly on "/accounts/...").
Error DefaultBinding(const Context& ctx, const http_server::Request& req, Message& target);
// Fills the fields of `target` from decoded query values.
Error BindQuery(const std::vector<std::pair<std::string, std::string>>& values, Message& target);

// The routes that the request logs treat specially.
bool IsSensitivePath(std::string_view path);
bool IsQuietPath(std::string_view path);

class Server final : public ServiceRegistrar {
 public:
  explicit Server(std::vector<Option> options = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Mounts every method of `desc` on its path. A method whose bound types do
  // not match its descriptor, or a path mounted twice, ends the process.
  void RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) override;
  // Appends middlewares after the base middleware.
  void Middleware(std::vector<http_service::Middleware> middlewares);

  // Answers one request.
  http_server::Response Handle(const http_server::Request& req) const;
  http_server::Handler Handler() const;
  // The mounted methods, in mounting order.
  std::vector<std::shared_ptr<const MethodDesc>> Methods() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::ui_api::http_service
