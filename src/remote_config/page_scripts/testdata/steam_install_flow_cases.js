// Cases for the Steam install flow: one evaluation against a fake Steam client per case.
// A Steam client whose install wizard walks through the given states.
function steam(w, o = {}) {
  let wizardCb = null;
  const folders = o.folders || [
    { nFolderIndex: 0, strFolderPath: 'C:\\Steam', strDriveName: 'C:', lFreeSpace: '900',
        bIsDefaultFolder: true, bIsMounted: true, vecApps: o.installed ? [{ nAppID: 10 }] : [] },
    { nFolderIndex: 1, strFolderPath: 'D:\\Games', strDriveName: 'D:', lFreeSpace: '5000',
        bIsMounted: true, vecApps: [] }];
  let states = (o.states || [7, 8, 9, 14]).slice();
  const info = (st) => Object.assign({ eInstallState: st, iInstallFolder: 0,
      nDiskSpaceRequired: o.need || 100, eAppError: 0, errorDetail: '' },
    typeof st === 'object' ? st : {});
  let folder = 0;
  const emit = (again) => {
    if (!wizardCb || (!again && !states.length)) return;
    const s = again || states.shift();
    w.later(() => wizardCb(Object.assign(info(s), { iInstallFolder: folder })), 50);
    if ([1, 2, 5, 9, 10, 12].includes(s)) w.later(() => emit(),
        60);  // the wizard moves on by itself
  };
  const items = o.items || [];
  w.page('shared', { globals: { SteamClient: {
    Installs: {
      RegisterForShowInstallWizard(cb) { wizardCb = cb; return { unregister() {} }; },
      OpenInstallWizard(apps) { w.call('open', apps.join()); if (o.openFails &&
          o.openFails-- > 0) return; emit(); },
      SetInstallFolder(i) { w.call('folder', i); folder = i; emit(7); },
      ContinueInstall() { w.call('continue'); emit(); },
      CancelInstall() { w.call('cancel'); },
      OpenUninstallWizard(apps, quiet) { w.call('uninstall', apps.join(), quiet); w.later(() =>
          { folders[0].vecApps = []; }, 300); },
    },
    InstallFolder: { GetInstallFolders: async () => (o.folderError
        ? Promise.reject(new Error('io')) : folders) },
    Apps: { LoadEula: async () => [{ id: 'eula_10', version: 3 }], MarkEulaAccepted(app, id,
        v) { w.call('eula', app, id, v); } },
    Downloads: {
      RegisterForDownloadItems(cb) { w.later(() => cb(true, [{ remote_client_id: '0',
          item_data: items }]), 10); return () => {}; },
      ResumeAppUpdate(app) { w.call('resume', app); if (!o.stuck) w.later(() =>
          { items[0].paused = false; items[0].active = true; }, 100); },
      SetQueueIndex(app, i) { w.call('queue', app, i); },
    },
  } } });
}
const input = (o) => Object.assign({ app_id: 10, auto_install: true, force_reinstall: false,
    drive_key: 'D:', current_target_id: 'shared',
  targets: [{ id: 'shared', type: 'page' }] }, o);
const T = { transient: { eInstallState: 15, eAppError: 6 } };
module.exports = [
  { name: 'invalid app id', input: input({ app_id: 'x' }), setup: (w) => steam(w),
    expect: { status: 'failed', failure_code: 'open_install_failed', calls: [] } },
  { name: 'not a page', input: input({ targets: [{ id: 'shared', type: 'worker' }] }),
      setup: (w) => steam(w),
    expect: { status: 'failed', failure_code: 'open_install_failed' } },
  { name: 'no Steam interface', input: input(), setup: (w) => { w.page('shared',
      { globals: {} }); },
    expect: { status: 'failed', failure_code: 'bridge_unavailable' } },
  { name: 'wizard on the requested drive with its licence', input: input(), setup: (w) => steam(w),
    expect: { status: 'completed', phase: 'wizard_complete',
              calls: ['open 10', 'folder 1', 'continue', 'eula 10 eula_10 3', 'continue'] } },
  { name: 'not enough free space', input: input({ drive_key: 'C:' }), setup: (w) => steam(w,
      { need: 1000 }),
    expect: { status: 'failed', failure_code: 'insufficient_space', calls: ['open 10',
        'cancel'] } },
  { name: 'no folder on the drive', input: input({ drive_key: 'E:' }), setup: (w) => steam(w),
    expect: { status: 'failed', failure_code: 'install_folder_query_failed' } },
  { name: 'folder query fails', input: input(), setup: (w) => steam(w, { folderError: true }),
    expect: { status: 'failed', failure_code: 'install_folder_query_failed' } },
  { name: 'without auto install the wizard is left to the user',
      input: input({ auto_install: false }), setup: (w) => steam(w),
    expect: { status: 'manual_required', action: 'activate_window', calls: ['open 10'] } },
  { name: 'wizard that never opens', input: input(), setup: (w) => steam(w, { openFails: 5 }),
    expect: { status: 'failed', failure_code: 'open_wizard_failed', calls: ['open 10', 'open 10',
        'open 10'] } },
  { name: 'transient error reopens the wizard', input: input(), setup: (w) => steam(w,
      { states: [T.transient, 7, 14] }),
    expect: { status: 'completed', calls: ['open 10', 'open 10', 'folder 1', 'continue'] } },
  { name: 'transient error that outlasts the window', input: input(), setup: (w) => steam(w,
      { states: Array(200).fill(T.transient) }),
    expect: { status: 'failed', failure_code: 'steam:6' } },
  { name: 'other wizard failure', input: input(), setup: (w) => steam(w,
      { states: [{ eInstallState: 15, eAppError: 16, errorDetail: 'running' }] }),
    expect: { status: 'failed', failure_code: 'steam_download_failed',
        failure_message: 'running' } },
  { name: 'paused download is continued', input: input(),
    setup: (w) => steam(w, { items: [{ appid: 10, paused: true, queue_index: 1,
        update_result: 0 }] }),
    expect: { status: 'completed', phase: 'download_continued', calls: ['resume 10',
        'queue 10 0'] } },
  { name: 'download that stays paused', input: input(),
    setup: (w) => steam(w, { stuck: true, items: [{ appid: 10, paused: true, queue_index: 0,
        update_result: 0 }] }),
    expect: { status: 'failed', failure_code: 'paused', calls: ['resume 10', 'resume 10',
        'resume 10'] } },
  { name: 'existing download without auto install', input: input({ auto_install: false }),
    setup: (w) => steam(w, { items: [{ appid: 10, active: true }] }),
    expect: { status: 'manual_required', calls: [] } },
  { name: 'reinstall removes the old install first', input: input({ force_reinstall: true }),
    setup: (w) => steam(w, { installed: true }),
    expect: { status: 'completed', calls: ['uninstall 10 true', 'open 10', 'folder 1', 'continue',
        'eula 10 eula_10 3', 'continue'] } },
  { name: 'budget runs out', input: input(), script: 'tiny', setup: (w) => steam(w),
    expect: { status: 'failed', failure_code: 'operation_timeout' } },
];
