// The legacy configuration migration bridge: `legacyConfigMigration(request)`.
//
// The request must be a string (else the call throws "StringExpected" and no
// promise is made). The call returns a promise and hands a copy of the request
// to the back end's LegacyConfigMigration on a worker thread of the host's
// pool; the add-on reads neither the request nor the answer. The work loads
// the back end (backend.h), looks up LegacyConfigMigration and then
// FreeLaunchHealthString, refuses a request holding a NUL character ("nul byte
// found in provided data at position: <n>", n counted in bytes from 0, without
// calling the back end), calls the export, and copies the answer with every
// invalid UTF-8 sequence replaced by U+FFFD before giving it back with
// FreeLaunchHealthString exactly once. A null answer is
// "Empty legacy migration response" and is not given back.
//
// The promise resolves with the answer text, also when it reports an error of
// the back end's, and is rejected with an Error of code "GenericFailure" whose
// message is the failure text (the loader's text, or a lookup's system text
// alone). When the host refuses to make the promise or the work item, the call
// throws node-addon-api's error for the refused call and makes no promise.
//
// Threads: called on the JavaScript thread; the back end runs on the worker;
// the promise is settled on the JavaScript thread. Calls are not serialised.
#pragma once

#include <napi.h>

namespace lumora::addon {

Napi::Value LegacyConfigMigration(const Napi::CallbackInfo& info);

}  // namespace lumora::addon
