// The C interface of lumora.dylib, as the desktop host and the add-on see it.
//
// The host loads the library and calls these by name (C calling convention).
// Texts are NUL-terminated UTF-8; arguments are copied before use and stay the
// caller's. Every text returned is a new allocation of the C allocator that
// the caller releases exactly once with FreeLaunchHealthString.
//
//   void  Start(void);          the start driver on the calling thread (blocks
//                               until start-up has succeeded; a failed start
//                               ends the process), then the exit waiter on a
//                               task
//   void  AsyncStart(void);     both on one task; returns at once
//   void  WaitReady(void);      blocks until start-up has succeeded
//   char* ConfigureLaunchHealth(const char* config_json);  "{}" or {"error": ...}
//   char* GetLaunchHealth(void);                           snapshot JSON or {"error": ...}
//   char* UpdateLaunchHealth(const char* command);         snapshot JSON or {"error": ...}
//   char* LegacyConfigMigration(const char* request_json); {"data": ...} or {"error": ...}
//   void  FreeLaunchHealthString(char* text);              null is ignored
//
// Only the first Start or AsyncStart of a process starts the back end; later
// calls do nothing. Every export first waits for the library's load-time
// initialisation. The library ends its host process itself when the back end
// stops (status 0 for an orderly stop, 1 otherwise). Any thread may call
// WaitReady and the text exports at any time, also while start-up runs.
#pragma once

#include <cstdlib>

#define LUMORA_EXPORT extern "C" __attribute__((visibility("default")))

LUMORA_EXPORT void Start(void);
LUMORA_EXPORT void AsyncStart(void);
LUMORA_EXPORT void WaitReady(void);
LUMORA_EXPORT char* ConfigureLaunchHealth(const char* config_json);
LUMORA_EXPORT char* GetLaunchHealth(void);
LUMORA_EXPORT char* UpdateLaunchHealth(const char* command);
LUMORA_EXPORT char* LegacyConfigMigration(const char* request_json);
LUMORA_EXPORT void FreeLaunchHealthString(char* text);
