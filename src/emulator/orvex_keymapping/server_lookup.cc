/*
 * Performs one signed GET against the platform and decodes the "data" object of its answer into a
 * caller-supplied protobuf message. Host, user and X-UA come from the current server API
 * dependencies, and an unset hook counts as empty text. Control runs straight down and the first
 * failure returns, but two side effects come before the last checks: the answer is observed before
 * its status is judged, and the server time is taken before "data" is examined.
 */
#include "emulator/orvex_keymapping/server_lookup.h"
#include "core/textx/textx.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/timex/timex.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/deps.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/sign.h"

namespace lumora::emulator::orvex_keymapping {
namespace {}  // namespace

Error ServerLookup(const Context& ctx, std::string_view route, std::uint64_t app_id,
                   std::string_view package_name, std::string_view what,
                   google::protobuf::Message* response) {
  namespace http = server_api::http;
  server_api::Deps deps = server_api::CurrentDeps();
  std::string base = deps.server_host ? deps.server_host() : std::string();
  auto url = http::URL::Parse(base + std::string(route));
  if (!url) return url.error();

  http::Values partial;
  auto parsed = http::ParseQuery(url->raw_query, &partial);
  // A query that does not parse fully is no failure: the pairs collected in `partial` are used.
  http::Values query = parsed ? *parsed : partial;
  // Assignment replaces the whole value list, so a parameter of the same name already in the route
  // gives way to this one.
  query["app_id"] = {std::to_string(app_id)};
  query["package_name"] = {std::string(package_name)};
  std::string user = deps.user_id ? deps.user_id() : std::string();
  query["X-UA"] = {deps.xua_for_user ? deps.xua_for_user(user) : std::string()};
  url->raw_query = http::EncodeQuery(query);

  auto request = http::NewRequest(ctx, "GET", url->String());
  if (!request) return request.error();
  // Comes after the query is final, so the headers are added to the request with the URL it is
  // sent to.
  server_api::InjectHeaders(*request);

  auto answer = server_api::Client()->Do(*request);
  if (!answer) return answer.error();
  server_api::ObserveResponse(*request, &*answer);
  // The body is closed before the read result is looked at, so a failed read releases it too.
  auto body = http::ReadAll(answer->body.get(), kMaxLookupBodyBytes);
  (void)answer->body->Close();
  if (!body) return body.error();

  if (answer->status != 200) {
    return errors::Newf("{} api returned {}: {}", what, answer->status,
                        core::textx::TrimSpace(*body));
  }
  nlohmann::json envelope = nlohmann::json::parse(*body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    return errors::New("invalid response envelope: not a JSON object");
  }
  std::uint64_t now = 0;
  if (auto it = envelope.find("now"); it != envelope.end() && !it->is_null()) {
    // A negative or fractional number fails here; an absent or null "now" leaves 0, which does not
    // touch the clock.
    if (!it->is_number_unsigned()) {
      return errors::New("invalid response envelope: \"now\" is not an unsigned number");
    }
    now = it->get<std::uint64_t>();
  }
  if (now != 0) core::timex::ObserveServerTime(static_cast<std::int64_t>(now));

  auto data = envelope.find("data");
  if (data == envelope.end() || !data->is_object()) {
    return errors::New("invalid response data: not a JSON object");
  }
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  // Earlier failures leave the caller's message as it was; from here on its old content is gone,
  // even if the decode fails.
  response->Clear();
  auto status = google::protobuf::util::JsonStringToMessage(data->dump(), response, options);
  if (!status.ok()) {
    return errors::Newf("invalid response data: {}", std::string(status.message()));
  }
  return nullptr;
}

}  // namespace lumora::emulator::orvex_keymapping
