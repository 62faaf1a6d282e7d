// The module entry of lumora.node: the host calls napi_register_module_v1 once
// when it loads the add-on, on its JavaScript thread; it defines the 24
// functions of the function table (functions.h) on the exports object.
//
// A function that cannot be created throws "Failed to register function
// `<registration name>`" with the status of napi_create_function as code; a
// property that cannot be set throws "Failed to set property `<JavaScript
// name>`". Registration goes on with the remaining rows either way (only the
// first error is thrown). The functions are made with the plain calls because
// node-addon-api's do not report the status.
#include <napi.h>

#include <string>

#include "addon/src/functions.h"
#include "addon/src/js.h"

namespace lumora::addon {
namespace {

Napi::Object Register(Napi::Env env, Napi::Object exports) {
  for (const FunctionRow& row : FunctionTable()) {
    napi_value fn;
    napi_status status =
        napi_create_function(env, row.js_name, NAPI_AUTO_LENGTH, row.callback, nullptr, &fn);
    if (status != napi_ok) {
      js::ThrowStatus(env, status,
                      std::string("Failed to register function `") + row.registration_name + "`");
      continue;
    }
    status = napi_set_named_property(env, exports, row.js_name, fn);
    if (status != napi_ok) {
      js::ThrowStatus(env, status, std::string("Failed to set property `") + row.js_name + "`");
    }
  }
  return exports;
}

}  // namespace
}  // namespace lumora::addon

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return lumora::addon::Register(Napi::Env(env), Napi::Object(env, exports));
}
