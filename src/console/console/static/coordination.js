// Keeps the console page bound to the back-end instance that served it and
// leads it to a live instance through the recovery entry once that one is gone.
(function () {
  "use strict";
  var el = document.getElementById("console-instance");
  if (!el) return;
  var record;
  try { record = JSON.parse(el.textContent); } catch (e) { return; }
  var recoveryURL = el.getAttribute("data-recovery-url") || "";
  var runtime = record.runtime_id;
  var params = new URLSearchParams(location.search);
  var token = params.get("token") || "";

  // 1. The page address names its runtime (and keeps the access token).
  params.set("runtime", runtime);
  if (record.isolation_id) params.set("isolation_id", record.isolation_id); else params.delete("isolation_id");
  history.replaceState(history.state, "", location.pathname + "?" + params.toString() + location.hash);

  var available = true, leaving = false, checking = false, failures = 0;
  var pending = new Set();
  var nativeFetch = window.fetch.bind(window);

  function sameOrigin(url) {
    try { return new URL(url, location.href).origin === location.origin; } catch (e) { return false; }
  }

  function markUnavailable() {
    if (!available) return;
    available = false;
    pending.forEach(function (c) { c.abort(); });
    pending.clear();
    window.dispatchEvent(new Event("console-runtime-unavailable"));
    var root = document.getElementById("console-root");
    if (root) { root.style.opacity = "0.4"; root.style.pointerEvents = "none"; }
    status.textContent = "当前实例已退出，正在等待可用的调试 Console……";
    check();
  }

  // 3. Every request of the page to its own origin names the runtime.
  window.fetch = function (input, init) {
    var url = typeof input === "string" ? input : (input && input.url) || "";
    if (!sameOrigin(url)) return nativeFetch(input, init);
    if (!available || leaving) return Promise.reject(new Error("Console 实例不可用"));
    init = Object.assign({}, init || {});
    var headers = new Headers(init.headers || (typeof input !== "string" && input.headers) || {});
    headers.set("X-Lumora-Console-Runtime", runtime);
    if (token) headers.set("X-Lumora-Console-Token", token);
    init.headers = headers;
    init.cache = "no-store";
    var ctl = new AbortController();
    if (init.signal) init.signal.addEventListener("abort", function () { ctl.abort(); });
    init.signal = ctl.signal;
    pending.add(ctl);
    return nativeFetch(input, init).then(function (resp) {
      pending.delete(ctl);
      if (resp.status === 409 && resp.headers.get("X-Lumora-Console-Error") === "INSTANCE_EXITED") markUnavailable();
      return resp;
    }, function (err) { pending.delete(ctl); throw err; });
  };

  function timed(url, ms, opts) {
    var ctl = new AbortController();
    var t = setTimeout(function () { ctl.abort(); }, ms);
    return nativeFetch(url, Object.assign({signal: ctl.signal, cache: "no-store"}, opts || {}))
      .finally(function () { clearTimeout(t); });
  }

  // 2. The instance bar.
  var bar = document.createElement("div");
  bar.style.cssText = "font:12px sans-serif;background:#f3f3f3;border-bottom:1px solid #ccc;padding:4px 8px";
  var kind = record.package_kind === "isolated" ? "分支隔离包" : "常规包";
  var summary = document.createElement("span");
  summary.textContent = kind + " · " + record.region + " · " + record.environment + " · " +
      record.version + " · PID " + record.pid + " · " + record.commit + " · " + runtime;
  var copy = document.createElement("button");
  copy.textContent = "复制实例信息";
  copy.onclick = function () { navigator.clipboard && navigator.clipboard.writeText(JSON.stringify(record, null, 2)); };
  var refresh = document.createElement("button");
  refresh.textContent = "刷新实例列表";
  var list = document.createElement("ul");
  list.style.margin = "4px 0";
  var status = document.createElement("div");
  function loadInstances() {
    timed("/api/console/instances", 6000, {headers: {"X-Lumora-Console-Runtime": runtime, "X-Lumora-Console-Token": token}})
      .then(function (r) { return r.json(); })
      .then(function (j) {
        list.textContent = "";
        (j.instances || []).forEach(function (inst) {
          var li = document.createElement("li");
          var a = document.createElement("a");
          a.href = "#";
          a.textContent = (inst.runtime_id === runtime ? "（当前）" : "") + inst.version + " · PID " + inst.pid + " · " + inst.console_url;
          a.onclick = function (ev) { ev.preventDefault(); if (inst.runtime_id !== runtime) location.assign(inst.url); };
          li.appendChild(a);
          list.appendChild(li);
        });
      }).catch(function () { status.textContent = "实例列表获取失败"; });
  }
  refresh.onclick = loadInstances;
  bar.appendChild(summary); bar.appendChild(copy); bar.appendChild(refresh); bar.appendChild(list); bar.appendChild(status);
  function mountBar() { document.body.insertBefore(bar, document.body.firstChild); loadInstances(); }
  if (document.body) mountBar(); else document.addEventListener("DOMContentLoaded", mountBar);

  // 5. Identity checks and the recovery check.
  function recover() {
    var u = new URL(recoveryURL);
    if (!available) { u.searchParams.delete("runtime"); u.searchParams.set("exclude_runtime", runtime); }
    return timed(u.toString(), 6000, {credentials: "omit"}).then(function (r) {
      if (!r.ok) throw new Error(String(r.status));
      return r.json();
    }).then(function (j) {
      if (j.runtime_id === runtime) { failures = 0; return; }
      available = false;
      location.replace(j.url + location.hash);
    }).catch(function () {});
  }
  function check() {
    if (checking || leaving || document.hidden) return;
    checking = true;
    var step = available ? timed("/api/console/identity", 4000).then(function (r) {
      if (!r.ok) throw new Error(String(r.status));
      return r.json();
    }).then(function (j) {
      if (j.runtime_id === runtime) failures = 0; else markUnavailable();
    }, function () { failures++; }) : Promise.resolve();
    step.then(function () {
      if (!available || failures >= 2) return recover();
    }).finally(function () { checking = false; });
  }
  var timer = setInterval(check, 5000);
  window.addEventListener("focus", check);
  // 6. Leaving the page.
  window.addEventListener("pagehide", function () {
    leaving = true;
    clearInterval(timer);
    pending.forEach(function (c) { c.abort(); });
    pending.clear();
  });
})();
