// lumora-ui-routes: writes the route table of the user-interface API
// (docs/UI_ROUTES.md) from the service descriptions that the UI API mounts,
// and the web-page API's one service. Everything in the table comes from the
// schemas: a route added to a .proto file of a mounted service appears when
// the table is made again.
//
//   lumora-ui-routes                 prints the table
//   lumora-ui-routes --write FILE    writes it to FILE
//   lumora-ui-routes --check FILE    exit status 1, with the first differing
//                                    line, when FILE holds another text
#include <google/protobuf/descriptor.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apis/annotations.pb.h"
#include "apis/lumpc/webapi/webapi.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace {

namespace pb = google::protobuf;
namespace lumpc_http = lumora::ui_api::lumpc_http;

// The JSON key of a field: its own JSON name where the schema gives one.
std::string JsonKey(const pb::FieldDescriptor& f) {
  const apis::FieldOptions& o = f.options().GetExtension(apis::field);
  return o.json().name().empty() ? f.name() : o.json().name();
}

// "`GetRequest` key, value" or "`UpdateResponse` (empty)".
std::string Record(const pb::Descriptor* d) {
  if (d == nullptr) return "";
  std::string out = "`" + d->name() + "`";
  if (d->field_count() == 0) return out + " (empty)";
  out += " ";
  for (int i = 0; i < d->field_count(); ++i) {
    if (i > 0) out += ", ";
    const pb::FieldDescriptor& f = *d->field(i);
    out += JsonKey(f);
    if (f.is_map()) {
      out += "{}";
    } else if (f.is_repeated()) {
      out += "[]";
    }
  }
  return out;
}

struct Row {
  std::string method, verb, path, request, reply, caller;
};

struct Group {
  std::string service;
  std::string where;
  std::vector<Row> rows;
};

std::string Table() {
  std::vector<Group> groups;
  for (const lumpc_http::RouteInfo& r : lumpc_http::Routes()) {
    if (groups.empty() || groups.back().service != r.service) {
      groups.push_back({r.service, "`lumpc_cn_http.sock`", {}});
    }
    groups.back().rows.push_back({r.method, r.verb, r.path, Record(r.request_type),
                                  Record(r.reply_type),
                                  r.open_to_local_processes ? "any local process" : "own process"});
  }
  const pb::ServiceDescriptor* web =
      apis::lumpc::webapi::OpenUrlRequest::descriptor()->file()->service(0);
  if (auto desc = lumora::ui_api::http_service::DescFromProto(*web); desc) {
    Group g{desc->name, "TCP on 127.0.0.1 (the region's web-page port)", {}};
    for (const auto& m : desc->methods) {
      g.rows.push_back({m->name, m->method, m->path, Record(m->request_type), Record(m->reply_type),
                        "a page whose `Origin` is allowed"});
    }
    groups.push_back(std::move(g));
  }

  std::size_t total = 0;
  for (const Group& g : groups) total += g.rows.size();
  std::ostringstream o;
  o << "# Routes of the user-interface API\n\n"
    << "<!-- Made by lumora-ui-routes from the service descriptions of proto/apis/lumpc.\n"
    << "     Do not edit: run `cmake --build build/test --target ui_routes_doc`. -->\n\n"
    << "Every route of the services that the back end serves, in the order they are\n"
    << "mounted, " << total << " in all. How to call them, the reply envelope and its codes\n"
    << "are in [UI_DEVELOPERS.md](UI_DEVELOPERS.md).\n\n"
    << "- **Request** and **Answer `data`** name the schema record and its top-level JSON\n"
    << "  keys (`[]` a list, `{}` a map). A `GET` takes its request keys from the URL\n"
    << "  query; every other verb from a JSON body (at least `{}`).\n"
    << "- **Caller**: *own process* is the process that loaded `lumora.dylib` (a\n"
    << "  call from any other process, or over TCP, is answered with code 1\n"
    << "  `unauthorized client process`; the debug console's `/lumpc_http/<route>`\n"
    << "  pass-through calls from inside that process); *any local process* may call\n"
    << "  from another process on the same machine; the web-page API takes only\n"
    << "  requests whose `Origin` is on the build's allow-list.\n"
    << "- A service whose part of the back end is not running answers every method\n"
    << "  with code 1 `method <Name> not implemented`.\n";
  if (lumora::core::buildinfo::SupportsMultiAccount()) {
    o << "- `apis.lumpc.accounts.Accounts` is served only in builds with several\n"
      << "  accounts (region `cn`).\n";
  }
  o << "\n| Service | Socket | Routes |\n|---|---|---|\n";
  for (const Group& g : groups) {
    o << "| [`" << g.service << "`](#";
    for (char c : g.service) {
      if (c != '.') o << static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    o << ") | " << g.where << " | " << g.rows.size() << " |\n";
  }
  for (const Group& g : groups) {
    o << "\n## " << g.service << "\n\n"
      << "| Method | Route | Request | Answer `data` | Caller |\n"
      << "|---|---|---|---|---|\n";
    for (const Row& r : g.rows) {
      o << "| " << r.method << " | `" << r.verb << " " << r.path << "` | " << r.request << " | "
        << r.reply << " | " << r.caller << " |\n";
    }
  }
  return o.str();
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string table = Table();
  if (argc == 1) {
    std::cout << table;
    return 0;
  }
  const std::string_view mode = argv[1];
  if (argc == 3 && mode == "--write") {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << table;
    out.close();
    if (!out) {
      std::cerr << "cannot write " << argv[2] << "\n";
      return 1;
    }
    return 0;
  }
  if (argc == 3 && mode == "--check") {
    bool ok = false;
    const std::string have = ReadFile(argv[2], &ok);
    if (!ok) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    if (have == table) return 0;
    std::istringstream a(have), b(table);
    std::string la, lb;
    for (int line = 1;; ++line) {
      const bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
      if (ea && eb) break;
      if (ea || eb || la != lb) {
        std::cerr << argv[2] << ":" << line << ": the route table has changed\n"
                  << "  file:      " << (ea ? "<end>" : la) << "\n"
                  << "  schemas:   " << (eb ? "<end>" : lb) << "\n"
                  << "Run `cmake --build <build dir> --target ui_routes_doc` and commit " << argv[2]
                  << ".\n";
        return 1;
      }
    }
    return 1;
  }
  std::cerr << "usage: lumora-ui-routes [--write FILE | --check FILE]\n";
  return 2;
}
