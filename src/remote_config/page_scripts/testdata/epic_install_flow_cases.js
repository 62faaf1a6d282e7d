// Cases for the Epic install flow: one conversation with the launcher's library page per case.
const LIB = 'https://launcher.store.epicgames.com/library';
const REF = { namespace: 'ns', catalog_item_id: 'cat', artifact_id: 'app' };
// The launcher's library page: its bridges state, dumped live, and its bridges.
function library(w, o = {}) {
  const st = {
    entity: Object.assign({ namespace: 'ns', catalogId: 'cat', appName: 'app', isInitialized: true,
      isReadyToInstall: true, isInstalled: false, isUpdating: false, isInUpdateQueue: false },
          o.entity || {}),
    active: o.active || [], scheduled: o.scheduled || [], failed: o.failed || [],
        failures: o.failures || [],
  };
  const bridges = () => ({ downloadManager: { isSupported: true },
    installStates: { entities: { r1: { latestValue: st.entity } } },
    queues: { active: st.active, scheduled: st.scheduled, failed: st.failed },
    productHistories: { failures: st.failures } });
  const startDownload = () => { st.entity.isUpdating = true; st.active = ['ns:cat:app']; };
  let blocked = o.blocked || 0;
  const g = w.page(o.id || 'lib', { url: o.url || LIB, title: 'Library', visibility: o.visibility,
      globals: {
    location: { href: o.url || LIB },
    __dumpState(slices) {
      w.call('dump', slices.join(','));
      this.console.log('***STATE_DUMP:START***');
      this.console.log(JSON.stringify({ bridges: bridges() }));
      this.console.log('***STATE_DUMP:END***');
    },
    ue: {
      productinfo: {
        install(...a) { w.call('install', ...a); return (o.onInstall || startDownload)(st, w); },
        refreshbuilds() { w.call('refreshbuilds'); st.entity.buildVersion = '1.0'; },
        openinstalldialog(...a) { w.call('openinstalldialog', ...a); },
      },
      downloadmanager: {
        resume(...a) { w.call('resume', ...a); st.entity.updateStatus = 'running'; },
        prioritize(...a) { w.call('prioritize',
            ...a); st.active = ['ns:cat:app'].concat(st.active.filter((x) =>
                x !== 'ns:cat:app')); st.scheduled = []; },
        areuseractionsblocked() { if (blocked === Infinity ||
            blocked-- > 0) return true; return false; },
      },
    },
  } });
  Object.defineProperty(g, '__epic_client_state', { get: () => ({ bridges: bridges() }) });
  if (o.snapshotOnly) delete g.__dumpState;
  return st;
}
const base = { app_ref: REF, auto_install: true, drive_key: '' };
module.exports = [
  { name: 'installed app completes', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { isInstalled: true } }); },
    expect: { status: 'completed', phase: 'already_installed', calls: ['dump bridges'] } },
  { name: 'incomplete app reference fails', conversation: true,
    input: { app_ref: { namespace: 'ns', catalog_item_id: ' ', artifact_id: 'app' } },
    setup: (w) => { library(w); },
    expect: { status: 'failed', failure_code: 'open_install_failed',
        failure_message: 'Epic app reference is invalid' } },
  { name: 'banned install fails', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { isBanned: true } }); },
    expect: { status: 'failed', failure_code: 'epic_install_not_allowed' } },
  { name: 'not a page', conversation: true, input: base,
    setup: (w) => { library(w); w.pages.lib.type = 'service_worker'; },
    expect: { status: 'not_applicable', calls: [] } },
  { name: 'sign-in page for 2 s fails', conversation: true, input: base,
    setup: (w) => { w.page('login', { url: 'https://www.epicgames.com/id/login?x=1',
        globals: { location: { href: 'https://www.epicgames.com/id/login' } } }); },
    expect: { status: 'failed', failure_code: 'epic_not_logged_in',
              steps: ['waiting:login_confirmation', 'waiting:login_confirmation',
                  'waiting:login_confirmation',
                      'waiting:login_confirmation', 'waiting:login_confirmation',
                          'waiting:login_confirmation',
                      'waiting:login_confirmation', 'failed:login_confirmation'] } },
  { name: 'failed queue waits for its details', conversation: true, input: base,
    setup: (w) => { const st = library(w, { failed: [{ appName: 'app' }] });
      return { afterStep: (a, i) => { if (i === 2) st.failures.push({ namespace: 'ns',
          catalogId: 'cat', appName: 'app', alertCode: 'MD-0011', alertTitle: 'Disk full',
              alertDescriptions: ['Free some space'] }); } }; },
    expect: { status: 'failed', failure_code: 'epic:MD-0011',
        failure_message: 'Disk full\nFree some space',
              steps: ['waiting:failure_details', 'waiting:failure_details',
                  'waiting:failure_details', 'failed:install_failed'] } },
  { name: 'failed queue without details gives up after 8 waits', conversation: true, input: base,
    setup: (w) => { library(w, { failed: ['ns:cat:app'] }); },
    check: (a) => (a.failure_code === 'open_install_failed' &&
        a.continuation_context.failure_detail_waits === 8 ? '' : 'got ' + a.failure_code) },
  { name: 'without auto install the dialog opens for the user', conversation: true,
    input: Object.assign({}, base, { auto_install: false }),
    setup: (w) => { library(w); },
    expect: { status: 'manual_required', action: 'activate_window', calls: ['dump bridges',
        'openinstalldialog ns cat app'] } },
  { name: 'auto install with a drive asks for the folder', conversation: true,
    input: Object.assign({}, base, { drive_key: 'D' }),
    setup: (w) => { library(w); },
    expect: { status: 'action_required', action: 'choose_native_directory',
              action_params: { path: 'D:\\Lumora\\Epic Games', continue_install: true,
                  timeout_ms: 5000 },
              steps: ['waiting:refresh_builds', 'waiting:refresh_builds', 'waiting:prepare_dialog',
                  'waiting:prepare_dialog',
                      'action_required:choose_directory:choose_native_directory'],
              calls: ['dump bridges', 'dump bridges', 'refreshbuilds', 'dump bridges',
                  'dump bridges',
                      'openinstalldialog ns cat app', 'dump bridges'] } },
  { name: 'auto install requests once and completes at the front', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { buildVersion: '2' } }); },
    check: (a, w) => (w.calls.filter((c) => c.startsWith('install ')).length === 1 ? ''
        : 'calls ' + w.calls.join(';')),
    expect: { status: 'completed', phase: 'install_request_resolved' } },
  { name: 'install that never starts fails after 8 pending steps', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { buildVersion: '2' }, onInstall: () => new Promise(() =>
        {}) }); },
    check: (a) => (a.continuation_context.install_pending_steps === 9 ? ''
        : 'pending ' + a.continuation_context.install_pending_steps),
    expect: { status: 'failed', failure_code: 'open_install_failed' } },
  { name: 'a download that runs while its request never answers fails after 8 pending steps',
      conversation: true, input: base,
    setup: (w) => { library(w, { entity: { buildVersion: '2' }, onInstall: (st) => {
      st.entity.isUpdating = true; st.active = ['ns:cat:app']; return new Promise(() => {}); } });
    },
    check: (a) => (a.continuation_context.install_pending_steps === 9 &&
        a.tracking_params.phase === 'install_request_pending' ? ''
        : 'pending ' + a.continuation_context.install_pending_steps),
    expect: { status: 'failed', failure_code: 'open_install_failed' } },
  { name: 'an entry under another catalog key is not the app', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { catalogId: undefined, catalogItemId: 'cat',
        isInstalled: true } }); },
    check: (a) => (a.tracking_params.phase !== 'already_installed' ? '' : 'matched'),
    expect: {} },
  { name: 'a page that made the request never makes it again, even with a fresh context',
      conversation: true, input: base,
    setup: (w) => { library(w, { entity: { buildVersion: '2' }, onInstall: () => new Promise(() =>
        {}) });
      let reset = false;
      return { afterStep: (a) => { if (!reset &&
          a.tracking_params.phase === 'install_pending') {
            reset = true;
            a.continuation_context = {};
          } } }; },
    check: (a, w) => (w.calls.filter((c) =>
        !c.startsWith('dump')).join(';') === 'openinstalldialog ns cat app;install ns cat app'
      ? '' : 'calls ' + w.calls.join(';')),
    expect: { status: 'failed', failure_code: 'open_install_failed' } },
  { name: 'rejected install request fails', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { buildVersion: '2' }, onInstall: () =>
        Promise.reject(new Error('no builds')) }); },
    expect: { status: 'failed', failure_code: 'open_install_failed',
        failure_message: 'no builds' } },
  { name: 'paused download is woken and moved to the front', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { updateStatus: 'paused', isInUpdateQueue: true },
        scheduled: ['app'], active: ['other'] }); },
    expect: { status: 'completed', phase: 'download_control_confirmed',
              steps: ['waiting:wake_requested', 'waiting:prioritize_requested',
                  'completed:download_control_confirmed'],
              calls: ['dump bridges', 'resume ns cat app', 'dump bridges', 'prioritize ns cat app',
                  'dump bridges'] } },
  { name: 'blocked download actions fail after 20 checks', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { updateStatus: 'paused' }, active: ['app'],
        blocked: Infinity }); },
    check: (a, w) => (w.calls.includes('resume ns cat app') ? 'resumed while blocked' : ''),
    expect: { status: 'failed', failure_code: 'epic_user_actions_blocked' } },
  { name: 'briefly blocked actions go through', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { updateStatus: 'paused' }, active: ['app'],
        blocked: 3 }); },
    expect: { status: 'completed', phase: 'download_control_confirmed' } },
  { name: 'hidden page after the request gets window clicks', conversation: true, input: base,
    setup: (w) => { library(w, { entity: { buildVersion: '2' }, onInstall: () => {},
      visibility: { state: 'hidden', observed: true, inactive: true,
          inactive_since_ms: w.now() - 5000 } }); },
    expect: { status: 'action_required', action: 'execute_window_actions', action_params: {
      window: 'epic_launcher', coordinate_space: 'client', steps: [
        { type: 'click', x_anchor: 'center', y_anchor: 'bottom', x_offset: 0, y_offset: -270 },
        { type: 'sleep', duration_ms: 100 },
        { type: 'click', x_anchor: 'center', y_anchor: 'bottom', x_offset: 0,
            y_offset: -200 }] } } },
  { name: 'game agreement is accepted and the flow returns', conversation: true, input: base,
    setup: (w) => {
      const modal = (ns) => () => {
        let box = { checked: false, click() { this.checked = !this.checked; w.call('tick'); } };
        w.page('modal', { url: 'http://localhost:8080/web/modal/index.html',
            title: 'End User License Agreement', globals: {
          location: { href: 'http://localhost:8080/web/modal/index.html' },
          document: { title: 'EULA', querySelector: () => box },
          ue: { webmodal: { getdata: () => ({ id: 'eula-7', namespace: ns }),
              accept(id) { w.call('accept', id); } } } } });
      };
      const st = library(w, { entity: { buildVersion: '2' }, onInstall: modal('ns') });
      return { afterStep: (a) =>
          {
            if (a.tracking_params.phase === 'eula_accepted') {
              st.entity.isUpdating = true;
              st.active = ['app'];
            } } };
    },
    expect: { status: 'completed', phase: 'install_request_resolved',
              steps: ['waiting:prepare_dialog', 'waiting:prepare_dialog', 'waiting:install_pending',
                      'action_required:eula_probe:execute_on_target',
                      'action_required:eula_accepted:execute_on_target',
                          'completed:install_request_resolved'] },
    check: (a, w) => (JSON.stringify(w.calls.filter((c) => !c.startsWith('dump'))) ===
      JSON.stringify(['openinstalldialog ns cat app', 'install ns cat app', 'tick',
          'accept eula-7']) ? '' : 'calls ' + w.calls.join(';')) },
  { name: 'store agreement is never accepted', conversation: true, input: base,
    setup: (w) => {
      w.page('modal', { url: 'http://localhost/web/modal/index.html', globals: {
        location: { href: 'http://localhost/web/modal/index.html' },
        ue: { webmodal: { getdata: () => ({ id: 'launcher-tos' }), accept(id) { w.call('accept',
            id); } } } } });
    },
    expect: { status: 'manual_required', action: 'activate_window', calls: [] } },
  { name: 'lost answer with a started download never requests again', conversation: true,
      input: base,
    context: { cdp_execution_uncertain: true, cdp_uncertain_probe_attempts: 0 },
    setup: (w) => { library(w, { entity: { isUpdating: true }, active: ['app'] }); },
    check: (a, w) => (w.calls.some((c) => c.startsWith('install')) || w.calls[0] !== undefined &&
        a.status !== 'completed' ? 'calls ' + w.calls.join(';') : ''),
    expect: { status: 'completed', steps: ['waiting:downloading',
        'completed:install_request_resolved'] } },
  { name: 'lost answer with an inconclusive state probes 10 times', conversation: true, input: base,
    context: { cdp_execution_uncertain: true },
    setup: (w) => { library(w, { entity: { isInitialized: undefined } }); },
    check: (a, w) => (a.continuation_context.cdp_uncertain_probe_attempts === 10 &&
        !w.calls.some((c) => c.startsWith('install')) ? '' : 'calls ' + w.calls.join(';')),
    expect: { status: 'failed', failure_code: 'open_install_failed' } },
  { name: 'lost answer with no install goes back to requesting', conversation: true, input: base,
    context: { cdp_execution_uncertain: true }, max_steps: 1,
    setup: (w) => { library(w); },
    check: (a) => (a.continuation_context.install_request_issued === false ? '' : 'issued'),
    expect: { status: 'waiting', phase: 'install_pending', calls: [] } },
  { name: 'step budget exhausted', conversation: true, input: base, script: 'tiny',
    setup: (w) => { library(w); },
    expect: { status: 'failed', failure_code: 'operation_timeout', phase: 'script_deadline' } },
];
