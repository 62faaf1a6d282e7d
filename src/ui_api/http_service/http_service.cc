/*
 * Serves requests by exact path through a chain of middlewares around a bound method, and answers
 * with a JSON envelope of code, data or error message. Handle deals with CORS first, then runs the
 * route or the fallback; both put a ServerContext in the context, from which the base middleware
 * takes the request and the response it fills. That middleware binds the request to a record,
 * calls the rest of the chain, renders and logs. Services and middlewares must be registered
 * before requests arrive, because routes and the chain are read without a lock.
 */
#include "ui_api/http_service/http_service.h"
#include "core/textx/textx.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>

#include "core/api_errors/api_errors.h"
#include "core/api_errors/recover.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "schema/codec.h"
#include "ui_api/http_service/internal/json_text.h"

namespace lumora::ui_api::http_service {

namespace api_errors = core::api_errors;
namespace pb = google::protobuf;

namespace {

using Clock = std::chrono::steady_clock;

// Matched as whole paths, not prefixes. Here the request and reply are logged as "<redacted>" and
// an exception is replaced by a fixed error. The array size must follow the list: one too large
// leaves empty entries, which match an empty path.
constexpr std::array<std::string_view, 8> kSensitivePaths = {
    "/accounts/import-credential",
    "/settings/update",
    "/settings/import-legacy-credential",
    "/lumsdk/finish-authorize",
    "/lumsdk/finish-real-name-auth",
    "/launcher/handle-second-instance",
    "/gamemgr/play-debug",
    "/webapi/open-url",
};
// Successful calls to these paths write no log lines; their errors are logged all the same.
constexpr std::array<std::string_view, 7> kQuietPaths = {
    "/kvstore/list",        "/kvstore/set",   "/gamemgr/get",
    "/self-update/status",  "/settings/list", "/launcher/upload-events",
    "/emulator/get-engine",
};
constexpr std::string_view kConsoleUserAgent = "Lumora-PC-Console";
constexpr std::string_view kRedacted = "<redacted>";
// A body that cannot be bound is logged up to this many bytes.
constexpr std::size_t kMaxLoggedBody = 4096;

const context::Key<ServerContext> kServerContextKey("http_service.serverContext");

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Decides where the base middleware swaps a binding error for ErrInvalidArguments. Unlike
// IsSensitivePath it matches by prefix, so a new path under "/accounts/" is covered without a
// change here.
bool IsAccountBindingPath(std::string_view path) {
  return path.starts_with("/accounts/") || path == "/settings/import-legacy-credential";
}

// "api.http.<first segment>", or "api.http.unknown".
std::string LoggerName(std::string_view path) {
  // "/gamemgr/get" gives "api.http.gamemgr"; "/" and the empty path leave no segment and give the
  // unknown name.
  std::string_view seg = path;
  if (seg.starts_with('/')) seg.remove_prefix(1);
  seg = seg.substr(0, seg.find('/'));
  return "api.http." + std::string(seg.empty() ? std::string_view("unknown") : seg);
}

// True when a record of this type, or one nested in it, has a secret field.
bool HasSecretField(const pb::Descriptor* type, std::set<const pb::Descriptor*>& seen) {
  // seen stops the walk on types that contain themselves. Returning false for a visited type loses
  // nothing, since a secret found at its first visit ends the whole search with true.
  if (!seen.insert(type).second) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (internal::IsSecretField(*f)) return true;
    if (f->message_type() && HasSecretField(f->message_type(), seen)) return true;
  }
  return false;
}

bool HasSecretField(const pb::Descriptor* type) {
  std::set<const pb::Descriptor*> seen;
  return HasSecretField(type, seen);
}

// A pool of cleared request records of one type.
class RecordPool {
 public:
  explicit RecordPool(const pb::Message* prototype) : prototype_(prototype) {}

  std::unique_ptr<pb::Message> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<pb::Message> m = std::move(free_.back());
        free_.pop_back();
        return m;
      }
    }
    return std::unique_ptr<pb::Message>(prototype_->New());
  }

  // Clearing comes before the record is visible to other threads, so Take hands out empty ones.
  // With 64 spare records already held, another is destroyed, which bounds what a burst of
  // requests leaves in memory.
  void Give(std::unique_ptr<pb::Message> m) {
    m->Clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(m));
  }

 private:
  static constexpr std::size_t kMaxFree = 64;
  const pb::Message* prototype_;
  std::mutex mu_;
  std::vector<std::unique_ptr<pb::Message>> free_;  // guarded by mu_
};

struct Route {
  std::shared_ptr<const MethodDesc> desc;
  BoundMethod bound;
  std::unique_ptr<RecordPool> pool;
};

// Runs chain[i] with a next that starts at i + 1. Two middlewares nest as chain[0], chain[1],
// inner, and one that does not call next cuts off the rest. next holds chain and inner by
// reference, so a middleware must not keep it after returning.
Result<Reply> RunChain(const std::vector<http_service::Middleware>& chain, std::size_t i,
                       const Context& ctx, pb::Message& record, const Handler& inner) {
  if (i == chain.size()) return inner(ctx, record);
  Handler next = [&chain, i, &inner](const Context& c, pb::Message& r) {
    return RunChain(chain, i + 1, c, r, inner);
  };
  return chain[i](ctx, record, next);
}

// The record's type is checked, not the body, so a type with a secret field hides the body even
// when that field was not sent. Otherwise a 5000-byte body is cut to its first 4096 bytes plus
// "...".
std::string BodyForLog(const http_server::Request& req, const pb::Descriptor* type,
                       bool sensitive) {
  if (sensitive || HasSecretField(type)) return std::string(kRedacted);
  if (req.body.size() <= kMaxLoggedBody) return req.body;
  return req.body.substr(0, kMaxLoggedBody) + "...";
}

// Handler and binding errors end here: they are rendered into the response and an empty Reply goes
// back, so middlewares outside this one do not see them as errors.
http_service::Middleware BaseMiddleware(std::shared_ptr<const Render> render, BindingFunc binding) {
  return [render = std::move(render), binding = std::move(binding)](
             const Context& ctx, pb::Message& record, const Handler& next) -> Result<Reply> {
    // There is no null check: RunRoute and RunFallback set the ServerContext before starting the
    // chain, and an outer middleware must pass on a context that still carries it.
    const ServerContext* sc = ServerContextFrom(ctx);
    const Clock::time_point start = Clock::now();
    const http_server::Request& req = *sc->request;
    const std::string& verb = req.method;
    const std::string& path = req.path;

    const bool sensitive = IsSensitivePath(path);
    const bool console =
        EqualFoldAscii(core::textx::TrimSpace(req.Header("User-Agent")), kConsoleUserAgent);
    const bool quiet = console || IsQuietPath(path);
    const logging::Logger log = logging::Named(LoggerName(path));

    if (!quiet) log.Debugf("request {} {}", verb, path);

    // Checked before binding, so an oversized body is not parsed. A body of exactly kMaxBodyBytes
    // passes unless the flag is set.
    if (req.body_too_large || req.body.size() > kMaxBodyBytes) {
      const Error err = errors::New("request body too large");
      WriteResponse(render->ErrorRender(ctx, err), *sc->response_writer);
      if (!console) log.WithError(err).WithCost(start).Warnf("{} {}", verb, path);
      return Reply();
    }

    if (Error err = binding(ctx, req, record); err) {
      // The swap comes before rendering and logging, so the details of the binding error reach
      // neither the caller nor the log.
      if (IsAccountBindingPath(path)) err = ErrInvalidArguments;
      WriteResponse(render->ErrorRender(ctx, err), *sc->response_writer);
      log.WithError(err).WithCost(start).Debugw(fmt::format("{} {}", verb, path), "request_body",
                                                BodyForLog(req, record.GetDescriptor(), sensitive));
      return Reply();
    }

    Reply reply;
    Error err;
    try {
      Result<Reply> result = next(ctx, record);
      if (result) {
        reply = std::move(*result);
      } else {
        err = result.error();
        // An empty error would be rendered as a success with code 0, so a failed result is given a
        // real one.
        if (!err) err = errors::New("handler failed without an error");
      }
    } catch (...) {
      reply.reset();
      // On a sensitive path the exception's own text is dropped for a fixed message, as it would
      // otherwise go into both the response and the log.
      err = sensitive
                ? api_errors::NewWithCode(api_errors::kCodeInternal, "credential operation failed")
                : api_errors::Recover(std::current_exception());
    }

    Response rendered = err ? render->ErrorRender(ctx, err) : render->DataRender(ctx, reply.get());
    WriteResponse(rendered, *sc->response_writer);

    const std::string request_text = sensitive ? std::string(kRedacted) : schema::LogText(record);
    if (err) {
      const logging::Logger l = log.WithError(err).WithCost(start);
      const std::string msg = fmt::format("{} {}", verb, path);
      if (errors::Is(err, core::boltdb::ErrNotFound)) {
        l.Debugw(msg, "request", request_text);
      } else {
        l.Warnw(msg, "request", request_text);
      }
    } else if (!quiet) {
      const std::string response_text =
          sensitive ? std::string(kRedacted) : (reply ? schema::LogText(*reply) : std::string());
      log.WithCost(start).Debugw(fmt::format("{} {}", verb, path), "request", request_text,
                                 "response", response_text);
    }
    return reply;
  };
}

// Removes entries of that name in any letter case before appending, so setting a header twice
// leaves one entry with the last value.
void SetHeader(http_server::Headers& headers, std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFoldAscii(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

bool IsSensitivePath(std::string_view path) {
  return std::find(kSensitivePaths.begin(), kSensitivePaths.end(), path) != kSensitivePaths.end();
}

bool IsQuietPath(std::string_view path) {
  return std::find(kQuietPaths.begin(), kQuietPaths.end(), path) != kQuietPaths.end();
}

// ---------------------------------------------------------------- descriptors

namespace {

// Copies the types from the description so that the result passes the type check in
// RegisterService; the method is mounted and fails only when called.
BoundMethod UnimplementedMethod(const MethodDesc& method) {
  BoundMethod bound;
  bound.request_type = method.request_type;
  bound.reply_type = method.reply_type;
  bound.call = [name = method.name](const Context&, pb::Message&) -> Result<Reply> {
    return tl::unexpected(NotImplemented(name));
  };
  return bound;
}

class UnimplementedService final : public Service {
 public:
  BoundMethod Bind(const MethodDesc& method) override { return UnimplementedMethod(method); }
};

}  // namespace

std::shared_ptr<Service> Unimplemented() { return std::make_shared<UnimplementedService>(); }

// Entries are looked up by method name, not path. A missing one does not stop registration: the
// path is mounted and answers unimplemented.
BoundMethod MethodTable::Bind(const MethodDesc& method) {
  auto it = methods_.find(method.name);
  if (it == methods_.end()) return UnimplementedMethod(method);
  return it->second;
}

// ---------------------------------------------------------------- rendering

Response JSONRender::DataRender(const Context& ctx, const Message* reply) const {
  Response r;
  r.content_type = "application/json";
  if (reply == nullptr) {
    r.body = R"({"code":0})";
    return r;
  }
  schema::JsonOptions options;
  // The list options are what the handler stored through SetUnsetLists and SetEmptyLists during
  // this request; without a form the defaults stand.
  if (const ServerContext* sc = ServerContextFrom(ctx);
      sc != nullptr && sc->reply_form != nullptr) {
    options.unset_lists = sc->reply_form->unset_lists;
    options.empty_lists = sc->reply_form->empty_lists;
  }
  Result<std::string> data = schema::EncodeJson(*reply, options);
  if (!data) {
    r.body = R"({"code":)" + std::to_string(api_errors::kCodeUnknown) + R"(,"error_message":)" +
             internal::QuoteJson(data.error().message()) + "}";
    return r;
  }
  r.body = R"({"code":0,"data":)" + *data + "}";
  return r;
}

Response JSONRender::ErrorRender(const Context&, const Error& err) const {
  std::uint64_t code;
  if (errors::Is(err, ErrUnimplemented)) {
    code = api_errors::kCodeUnimplemented;
  } else if (errors::Is(err, ErrMethodNotAllowed)) {
    code = api_errors::kCodeMethodNotAllowed;
  } else {
    code = api_errors::GetCode(err);
  }
  Response r;
  r.content_type = "application/json";
  // The code is printed as a signed number: 18446744073709551615 appears as -1, while values below
  // 2^63 are unchanged.
  r.body = "{\"code\":" + std::to_string(static_cast<std::int64_t>(code));
  const std::string& text = err ? err.message() : std::string();
  if (!text.empty()) r.body += ",\"error_message\":" + internal::QuoteJson(text);
  r.body += "}";
  return r;
}

void WriteResponse(const Response& rendered, http_server::Response& out) {
  // Content-Type is set after the renderer's own headers, so content_type wins over an entry of
  // that name. Other headers already in out, such as those from HandleCORS, stay.
  for (const auto& [name, value] : rendered.header) SetHeader(out.headers, name, value);
  SetHeader(out.headers, "Content-Type", rendered.content_type);
  // Zero means the renderer chose no status, and the 200 put there by Handle stays.
  if (rendered.status_code != 0) out.status = rendered.status_code;
  out.body = rendered.body;
}

const ServerContext* ServerContextFrom(const Context& ctx) { return ctx.Value(kServerContextKey); }

// The context is const, but reply_form points to a ReplyForm on RunRoute's stack, which DataRender
// reads after the handler returns. A second call replaces the first list; without a form nothing
// happens.
void SetUnsetLists(const Context& ctx, std::vector<const pb::FieldDescriptor*> fields) {
  const ServerContext* sc = ServerContextFrom(ctx);
  if (sc == nullptr || sc->reply_form == nullptr) return;
  sc->reply_form->unset_lists = std::move(fields);
}

void SetEmptyLists(const Context& ctx) {
  const ServerContext* sc = ServerContextFrom(ctx);
  if (sc == nullptr || sc->reply_form == nullptr) return;
  sc->reply_form->empty_lists = true;
}

// ---------------------------------------------------------------- options

Option WithRender(std::shared_ptr<const Render> render) {
  return [render = std::move(render)](Options& o) { o.render = render; };
}
Option WithBinding(BindingFunc binding) {
  return [binding = std::move(binding)](Options& o) { o.binding = binding; };
}
// The list is assigned, not appended, so a second WithMiddleware replaces the first. These run
// outside the base middleware, before the record is bound.
Option WithMiddleware(std::vector<Middleware> middlewares) {
  return [middlewares = std::move(middlewares)](Options& o) { o.middleware = middlewares; };
}
Option WithCORS(std::vector<std::string> allow_origins, bool forbidden_if_no_allow_origin) {
  return [allow_origins = std::move(allow_origins), forbidden_if_no_allow_origin](Options& o) {
    // An empty list turns CORS handling off, the forbidding flag included, so WithCORS({}, true)
    // refuses nothing. It also undoes an earlier WithCORS.
    if (allow_origins.empty()) {
      o.cors_enabled = false;
      o.cors_forbidden_if_no_allow_origin = false;
      return;
    }
    o.cors_enabled = true;
    o.cors_forbidden_if_no_allow_origin = forbidden_if_no_allow_origin;
    o.cors_allow_origin = allow_origins;
  };
}

// ---------------------------------------------------------------- server

struct Server::Impl {
  Options options;
  // In running order: those from WithMiddleware, the base one, then those added by
  // Server::Middleware.
  std::vector<http_service::Middleware> middlewares;
  std::unordered_map<std::string, Route> routes;
  std::vector<std::shared_ptr<const MethodDesc>> method_descs;

  // True when the CORS step has answered the request by itself.
  bool HandleCORS(const http_server::Request& req, http_server::Response& resp) const;
  void RunRoute(const Route& route, const http_server::Request& req,
                http_server::Response& resp) const;
  void RunFallback(const http_server::Request& req, http_server::Response& resp) const;
};

Server::Server(std::vector<Option> options) : impl_(std::make_unique<Impl>()) {
  Options& o = impl_->options;
  // Defaults go in before the options so that an option can replace them, and the base middleware
  // is built last so that it gets the chosen render and binding.
  o.render = std::make_shared<JSONRender>();
  o.binding = DefaultBinding;
  for (const Option& opt : options) opt(o);
  impl_->middlewares = o.middleware;
  impl_->middlewares.push_back(BaseMiddleware(o.render, o.binding));
}

Server::~Server() = default;

void Server::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) {
  for (const std::shared_ptr<const MethodDesc>& md : desc.methods) {
    impl_->method_descs.push_back(md);
    BoundMethod bound = impl->Bind(*md);
    // The bound call takes a plain pb::Message, so the compiler cannot catch a wrong record type;
    // comparing descriptors finds it at registration instead of on a request.
    if (!bound.call || bound.request_type != md->request_type ||
        bound.reply_type != md->reply_type) {
      logging::Named("api.http")
          .Fatalf("service {} method {}: implementation does not take ({}) and give ({})",
                  desc.name, md->name, md->request_type ? md->request_type->full_name() : "?",
                  md->reply_type ? md->reply_type->full_name() : "?");
    }
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(md->request_type);
    // emplace would silently keep the first route, so a repeated path is caught here. The key is
    // the path alone, so two verbs cannot share one.
    if (impl_->routes.count(md->path) != 0) {
      logging::Named("api.http")
          .Fatalf("service {} method {}: path {} is mounted twice", desc.name, md->name, md->path);
    }
    Route route{md, std::move(bound), std::make_unique<RecordPool>(prototype)};
    impl_->routes.emplace(md->path, std::move(route));
  }
}

// Appended after the base middleware, so these run inside it with the record already bound, and it
// renders their errors and exceptions.
void Server::Middleware(std::vector<http_service::Middleware> middlewares) {
  for (auto& m : middlewares) impl_->middlewares.push_back(std::move(m));
}

std::vector<std::shared_ptr<const MethodDesc>> Server::Methods() const {
  return impl_->method_descs;
}

// The handler holds a bare this, so the Server must outlive it and its copies.
http_server::Handler Server::Handler() const {
  return [this](const http_server::Request& req) { return Handle(req); };
}

http_server::Response Server::Handle(const http_server::Request& req) const {
  http_server::Response resp;
  resp.status = 200;
  if (impl_->options.cors_enabled && impl_->HandleCORS(req, resp)) return resp;
  auto it = impl_->routes.find(req.path);
  if (it != impl_->routes.end()) {
    impl_->RunRoute(it->second, req, resp);
  } else {
    impl_->RunFallback(req, resp);
  }
  return resp;
}

bool Server::Impl::HandleCORS(const http_server::Request& req, http_server::Response& resp) const {
  const std::string origin = req.Header("Origin");
  const std::string* match = nullptr;
  if (!origin.empty()) {
    for (const std::string& allowed : options.cors_allow_origin) {
      if (allowed == "*" || allowed == origin) {
        match = &allowed;
        break;
      }
    }
  }
  // A request with no Origin header is treated like one whose origin is not listed: 403 if the
  // flag is set, otherwise it goes on without CORS headers.
  if (match == nullptr) {
    if (options.cors_forbidden_if_no_allow_origin) {
      resp.status = 403;
      resp.body.clear();
      return true;
    }
    return false;
  }
  SetHeader(resp.headers, "Access-Control-Allow-Origin", origin);
  // The header above echoes the request's origin even for a "*" entry, so the answer differs by
  // origin and caches must keep the variants apart.
  SetHeader(resp.headers, "Vary", "Origin");
  // Also for a wildcard entry: the local servers know no cookie or other
  // ambient credential that a page could borrow.
  SetHeader(resp.headers, "Access-Control-Allow-Credentials", "true");
  SetHeader(resp.headers, "Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  const std::string request_headers = req.Header("Access-Control-Request-Headers");
  SetHeader(
      resp.headers, "Access-Control-Allow-Headers",
      request_headers.empty() ? "Content-Type, Authorization, X-Requested-With" : request_headers);
  // A preflight from an accepted origin ends here with 204, before routes, middlewares and their
  // logging.
  if (req.method == "OPTIONS") {
    if (req.Header("Access-Control-Request-Private-Network") == "true") {
      SetHeader(resp.headers, "Access-Control-Allow-Private-Network", "true");
    }
    resp.status = 204;
    resp.body.clear();
    return true;
  }
  return false;
}

void Server::Impl::RunRoute(const Route& route, const http_server::Request& req,
                            http_server::Response& resp) const {
  // Pooled records are reused by later requests, so a handler must not keep a reference to one
  // after returning.
  std::unique_ptr<pb::Message> record = route.pool->Take();
  record->Clear();
  ReplyForm form;
  // The ServerContext holds the addresses of req, resp and the local form, so it must not be used
  // once this call has returned.
  const Context ctx =
      context::WithValue(req.ctx, kServerContextKey, ServerContext{&req, &resp, &form});
  http_service::Handler inner;
  // A wrong verb goes through the chain as a failing handler, so it is logged and rendered like
  // other errors. Binding still runs first, and a failure there is reported instead.
  if (req.method != route.desc->method) {
    inner = [](const Context&, pb::Message&) -> Result<Reply> {
      return tl::unexpected(ErrMethodNotAllowed);
    };
  } else {
    inner = route.bound.call;
  }
  try {
    (void)RunChain(middlewares, 0, ctx, *record, inner);
  } catch (...) {
    // Only a middleware outside the base one can get here.
    const Error err = api_errors::Recover(std::current_exception());
    WriteResponse(options.render->ErrorRender(ctx, err), resp);
  }
  // Reached after a caught exception as well, so the record returns to the pool either way.
  route.pool->Give(std::move(record));
}

void Server::Impl::RunFallback(const http_server::Request& req, http_server::Response& resp) const {
  // Answers whatever the verb, without middlewares or a log line. A route registered at "/healthz"
  // would be found first by Handle.
  if (req.path == "/healthz") {
    resp.status = 200;
    resp.body.clear();
    return;
  }
  // Empty has no fields, so the default binding of a GET succeeds at once and the unimplemented
  // error follows. For other verbs the body is decoded first, and a failure there is the answer.
  pb::Empty record;
  const Context ctx = context::WithValue(req.ctx, kServerContextKey, ServerContext{&req, &resp});
  http_service::Handler inner = [](const Context&, pb::Message&) -> Result<Reply> {
    return tl::unexpected(ErrUnimplemented);
  };
  try {
    (void)RunChain(middlewares, 0, ctx, record, inner);
  } catch (...) {
    const Error err = api_errors::Recover(std::current_exception());
    WriteResponse(options.render->ErrorRender(ctx, err), resp);
  }
}

}  // namespace lumora::ui_api::http_service
