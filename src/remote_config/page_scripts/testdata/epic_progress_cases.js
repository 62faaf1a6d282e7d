// Cases for the Epic download progress: the launcher's bridges state.
const epicPage = (w, bridges, live = true) => w.page('store', { globals: live ? {
  __dumpState(s) {
    this.console.log('noise');
    const dump = JSON.stringify({ bridges });
    this.console.log('***STATE_DUMP:START***\n' + dump + '\n***STATE_DUMP:END***');
  },
  __epic_client_state: { bridges: { downloadManager: { isSupported: false } } } }
      : { __epic_client_state: { bridges } } });
const ent = (o) => Object.assign({ namespace: 'ns', catalogId: 'c1', appName: 'a1' }, o);
const epicId = (n) => ({ namespace: 'ns', catalog_item_id: 'c' + n, artifact_id: 'a' + n });
module.exports = [
  { name: 'no state at all', setup: (w) => { w.page('store', {}); }, expect: { supported: false,
      games: [] } },
  { name: 'download manager unsupported', setup: (w) => { epicPage(w, { downloadManager: {} },
      false); },
    expect: { supported: false, games: [] } },
  { name: 'statuses and progress', setup: (w) => { epicPage(w, {
      downloadManager: { isSupported: true },
      fileOperation: { namespace: 'ns', catalogId: 'c2', appName: 'a2', downloadedBytes: 30,
          totalBytes: 120, remainingTime: '+1.10:40:00.000' },
      installStates: { entities: {
        e1: { latestValue: ent({ isInstalled: true }) },
        e2: ent({ catalogId: 'c2', appName: 'a2', isUpdating: true }),
        e3: ent({ catalogId: 'c3', appName: 'a3', updateStatus: 'Paused', progress: 0.5 }),
        e4: ent({ catalogId: 'c4', appName: 'a4' }),
        e5: ent({ catalogId: 'c5', appName: 'a5', isInitialized: true, isReadyToInstall: true,
            isInstalled: false }),
        e6: ent({ catalogId: 'c6', appName: 'a6' }),
        e7: ent({ appName: '' }) } },
      queues: { active: [], scheduled: ['ns:c4:a4'], failed: [
        { namespace: 'ns', catalogId: 'c6', appName: 'a6', alertCode: 'MD-0011',
            alertTitle: 'Failed', alertDescriptions: ['Disk', 'full'] },
        { namespace: 'ns', catalogId: 'c8', appName: 'a8', alertCode: 'SU-9' },
        { namespace: 'ns', catalogId: 'c9', appName: 'a9', alertCode: 'has space' }] } }); },
    expect: { supported: true, games: [
      { platform: 'epic', id: epicId(1), status: 'installed', progress: null },
      { platform: 'epic', id: epicId(2), status: 'installing', progress: { percent: 25,
          downloaded_bytes: 30, total_bytes: 120, remaining_seconds: 124800 } },
      { platform: 'epic', id: epicId(3), status: 'paused', progress: { percent: 50,
          remaining_seconds: 0 } },
      { platform: 'epic', id: epicId(4), status: 'queued', progress: null },
      { platform: 'epic', id: epicId(5), status: 'not_installed', progress: null },
      { platform: 'epic', id: epicId(6), status: 'not_installed', progress: null,
          error_code: 'MD-0011', error_message: 'Failed\nDisk\nfull' },
      { platform: 'epic', id: epicId(8), status: 'not_installed', progress: null,
          error_code: 'SU-9' },
      { platform: 'epic', id: epicId(9), status: 'unknown', progress: null }] } },
  { name: 'snapshot is not conclusive', setup: (w) => { epicPage(w,
      { downloadManager: { isSupported: true },
      installStates: { entities: { e5: ent({ isInitialized: true, isReadyToInstall: true,
          isInstalled: false }) } } }, false); },
    expect: { supported: true, games: [{ platform: 'epic', id: epicId(1), status: 'unknown',
        progress: null }] } },
];
