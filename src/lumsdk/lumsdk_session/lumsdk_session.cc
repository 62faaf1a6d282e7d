/*
 * Keeps session records in one process-wide table keyed by session id and carries them through
 * calls inside request contexts. A record is stamped, marked and then frozen behind a shared const
 * pointer, so a change means saving a new record under the same id while contexts made earlier
 * keep the old one. A call's metadata has to be in its context before an interceptor runs: the
 * interceptor resolves it against the table and hands the handler a child context, from which
 * later code reads the session. Removing an entry stops new lookups but leaves pointers already
 * handed out valid.
 */
#include "lumsdk/lumsdk_session/lumsdk_session.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <atomic>
#include <mutex>
#include <set>

#include "core/safemap/safemap.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::lumsdk_session {
namespace {

using Table = core::safemap::SafeMap<std::string, SessionPtr>;

Table& Sessions() {
  // Allocated once and never destroyed, so threads still running during process exit can go on
  // using the table.
  static auto* table = new Table();
  return *table;
}

std::atomic<std::uint64_t>& Counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

const context::Key<SessionPtr> kSessionKey("lumsdk_session.session");
const context::Key<IncomingMetadata> kMetadataKeyValue("lumsdk_session.incomingMetadata");

bool AllowListed(std::string_view full_method) {
  return full_method == "/lumsdk.LumSDK/Init" || full_method == "/lumsdk.LumSDK/Record" ||
         full_method == "/lumsdk.LumSDK/HealthCheck";
}

// The first value of the session key; nullopt when the key has no value.
std::optional<std::string_view> FirstValue(const IncomingMetadata& md) {
  for (const auto& [k, v] : md) {
    // Stops at the first match even if its value is empty: with the values "" and "abc" the result
    // is "", which Lookup refuses without trying "abc".
    if (k == kMetadataKey) return std::string_view(v);
  }
  return std::nullopt;
}

// Steps 2 to 4 of both interceptors: the session the metadata names.
Status Lookup(const Context& ctx, SessionPtr* out) {
  const IncomingMetadata* md = IncomingMetadataFromContext(ctx);
  if (!md) return {kCodeUnauthenticated, "missing metadata"};
  std::optional<std::string_view> first = FirstValue(*md);
  if (!first || first->empty()) return {kCodeUnauthenticated, "missing lumsdk-session"};
  SessionPtr s = Get(*first);
  // A connector session gets the same answer as an unknown id, so the caller cannot tell the two
  // apart.
  if (!s || s->connector) return {kCodePermissionDenied, "invalid lumsdk-session"};
  *out = std::move(s);
  return {};
}

namespace gpb = google::protobuf;

// The singular text fields trace_id, operation_id and session_id of a message
// type, each null when the type has none such.
struct IdFields {
  const gpb::Descriptor* type = nullptr;
  const gpb::FieldDescriptor* fields[3] = {};
};

IdFields LookUpIdFields(const gpb::Descriptor* type) {
  IdFields out;
  out.type = type;
  int i = 0;
  for (const char* name : {"trace_id", "operation_id", "session_id"}) {
    const gpb::FieldDescriptor* f = type->FindFieldByName(name);
    // CPPTYPE_STRING covers both string and bytes fields; a repeated field must be skipped because
    // the singular reflection getter used later does not accept one.
    if (f && !f->is_repeated() && f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_STRING) {
      out.fields[i] = f;
    }
    // Advances even when the name was not found, so each slot stays tied to its name: a type with
    // only session_id gives {null, null, field}.
    ++i;
  }
  return out;
}

// Every call asks this of its request: the answer for the types of the
// generated pool (which live as long as the process) is kept per thread.
IdFields IdFieldsOf(const gpb::Descriptor* type) {
  static const gpb::DescriptorPool* const generated = gpb::DescriptorPool::generated_pool();
  // Descriptors of other pools can be freed and their addresses reused, so a result kept by
  // pointer could later match the wrong type.
  if (type->file()->pool() != generated) return LookUpIdFields(type);
  constexpr std::size_t kKept = 8;
  thread_local IdFields kept[kKept];
  thread_local std::size_t next = 0;
  for (const IdFields& k : kept) {
    if (k.type == type) return k;
  }
  IdFields& slot = kept[next++ % kKept];
  // Slots are reused in turn: the ninth distinct type on a thread overwrites the first. Results
  // are returned by value, so an overwrite cannot change one a caller holds.
  slot = LookUpIdFields(type);
  return slot;
}

}  // namespace

bool Session::LaunchExpired(const core::clock::Clock& clock) const {
  // Without this test a session with no deadline would count as expired at once, since the epoch
  // is in the past.
  if (LaunchDeadline == core::clock::WallTime{}) return false;
  return clock.WallNow() >= LaunchDeadline;
}

// fetch_add returns the value before the addition, so the first call gives 0 + 1 = 1 and 0 stays
// free to mean "not stamped".
std::uint64_t NextCreatedOrder() { return Counter().fetch_add(1) + 1; }

SessionPtr Save(Session session) {
  // A copy of a stored session that is saved again keeps its number, and so its age relative to
  // the others.
  if (session.CreatedOrder == 0) session.CreatedOrder = NextCreatedOrder();
  if (std::string_view(session.SessionId).starts_with(kConnectorPrefix)) session.connector = true;
  auto stored = std::make_shared<const Session>(std::move(session));
  Sessions().Set(stored->SessionId, stored);
  return stored;
}

SessionPtr Get(std::string_view session_id) {
  auto [s, ok] = Sessions().Get(std::string(session_id));
  return ok ? s : nullptr;
}

bool Delete(std::string_view session_id) { return Sessions().Del(std::string(session_id)); }

std::vector<SessionPtr> All() { return Sessions().Values(); }

std::vector<SessionPtr> DeleteInstance(std::string_view instance_id) {
  std::vector<SessionPtr> removed;
  // Sessions without an instance have an empty InstanceID, so an empty argument would otherwise
  // match and remove all of them.
  if (instance_id.empty()) return removed;
  for (const auto& [id, s] : Sessions().Map()) {
    if (s->InstanceID != instance_id) continue;
    // Only a session this call took out of the table is its to end: a
    // stream's own close may have taken it since the table was read.
    if (Sessions().Del(id)) removed.push_back(s);
  }
  return removed;
}

Context ToContext(const Context& ctx, Session session) {
  return WithSession(ctx, Save(std::move(session)));
}

Context WithSession(const Context& ctx, SessionPtr session) {
  return context::WithValue(ctx, kSessionKey, std::move(session));
}

SessionPtr FromContext(const Context& ctx) {
  const SessionPtr* s = ctx.Value(kSessionKey);
  return s ? *s : nullptr;
}

const Session* SessionIn(const Context& ctx) {
  const SessionPtr* s = ctx.Value(kSessionKey);
  return s ? s->get() : nullptr;
}

Context WithIncomingMetadata(const Context& ctx, IncomingMetadata metadata) {
  return context::WithValue(ctx, kMetadataKeyValue, std::move(metadata));
}

const IncomingMetadata* IncomingMetadataFromContext(const Context& ctx) {
  return ctx.Value(kMetadataKeyValue);
}

SessionPtr FromIncomingContext(const Context& ctx) {
  const IncomingMetadata* md = IncomingMetadataFromContext(ctx);
  if (!md) return nullptr;
  const std::string* value = nullptr;
  for (const auto& [k, v] : *md) {
    if (k != kMetadataKey) continue;
    // The pointer, not the text, records that a value was seen, so a second value gives null even
    // if it equals the first or either is empty.
    if (value) return nullptr;
    value = &v;
  }
  if (!value || value->empty()) return nullptr;
  SessionPtr s = Get(*value);
  return s && !s->connector ? s : nullptr;
}

std::string RequestOperationID(const google::protobuf::Message& request) {
  const IdFields ids = IdFieldsOf(request.GetDescriptor());
  const gpb::Reflection* r = request.GetReflection();
  std::string scratch;
  // Slot order sets the priority: with trace_id "" and operation_id "op1" the result is "op1",
  // whatever session_id holds.
  for (const gpb::FieldDescriptor* f : ids.fields) {
    if (!f) continue;
    const std::string& v = r->GetStringReference(request, f, &scratch);
    // Returned as a copy because v may refer to the local scratch string.
    if (!v.empty()) return v;
  }
  return {};
}

Status ServerUnaryInterceptor(const Context& ctx, std::string_view full_method,
                              const Handler& handler) {
  if (AllowListed(full_method)) return handler(ctx);
  SessionPtr s;
  if (Status st = Lookup(ctx, &s); !st.ok()) return st;
  return handler(WithSession(ctx, std::move(s)));
}

Status ServerUnaryInterceptor(const Context& ctx, std::string_view full_method,
                              const Handler& handler, SessionPtr named) {
  if (AllowListed(full_method)) return handler(ctx);
  // Null does not always end in a refusal: for a key sent twice FromIncomingContext gives null,
  // yet the full lookup accepts the call if the first value names a usable session.
  if (!named) return ServerUnaryInterceptor(ctx, full_method, handler);
  // The connector mark is not tested again here; this relies on the caller having obtained the
  // session from FromIncomingContext.
  return handler(WithSession(ctx, std::move(named)));
}

// There is no allow list here, so a stream never reaches its handler without a session.
Status ServerStreamInterceptor(const Context& ctx, const Handler& handler) {
  SessionPtr s;
  if (Status st = Lookup(ctx, &s); !st.ok()) return st;
  return handler(WithSession(ctx, std::move(s)));
}

void InstallPushMetadata() {
  static std::once_flag once;
  std::call_once(once, [] {
    ui_api::ws::SetLumSdkSessionSource(
        [](const Context& ctx) -> std::optional<ui_api::ws::LumSdkSession> {
          // Reads the context of the push itself and does not filter connector sessions, so their
          // pushes carry an identity too.
          SessionPtr s = FromContext(ctx);
          if (!s) return std::nullopt;
          return ui_api::ws::LumSdkSession{s->ClientId, s->SessionId, s->AppId, s->LoaderVersion,
                                           s->CoreVersion};
        });
  });
}

namespace testing {
void ClearSessions() { Sessions().Clear(); }
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_session
