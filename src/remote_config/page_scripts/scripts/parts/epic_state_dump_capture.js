const orig = console.log;
let inside = false;
let last = null;
let ok = true;
try {
  // #include "parts/epic_state_dump_hook.js"
  G.__dumpState(['bridges']);
} catch (e) {
  ok = false;
} finally {
  console.log = orig;
}
