// Cases for the Steam download overview: the client's two download feeds.
const steamPage = (w, o) => w.page('shared', { globals: { SteamClient: { Downloads: {
  RegisterForDownloadOverview(cb) { w.call('overview'); if (o.overview !== undefined) w.later(() =>
      cb(o.overview), 10); return { unregister() { w.call('unregister'); } }; },
  RegisterForDownloadItems(cb) { w.call('items'); if (o.groups) w.later(() => cb(true, o.groups),
      10); return () => w.call('unregister'); },
} } } });
const item = (o) => Object.assign({ appid: 10, active: false, paused: false, queue_index: -1,
    update_result: 0,
  update_error: '', completed: false, completed_time: 0,
  update_type_info: [{ has_update: true, progress: [] }] }, o);
const phases = (done, total) => [{}, {}, { bytes_in_progress: String(done),
    bytes_total: String(total) }];
module.exports = [
  { name: 'no download interface', setup: (w) => { w.page('shared',
      { globals: { SteamClient: {} } }); },
    expect: { supported: false, games: [] } },
  { name: 'items and overview merge', setup: (w) => { steamPage(w, {
      overview: { update_appid: 20, paused: false, overall_percent_complete: 150,
          overall_estimated_time_remaining_sec: 42,
                  progress: phases(50, 200) },
      groups: [{ remote_client_id: '7', item_data: [item({ appid: 99, active: true })] },
               { remote_client_id: '0', item_data: [
        item({ appid: 10, paused: true, queue_index: 1, update_type_info: [{ has_update: false },
            { has_update: true, progress: phases(1, 4),
                overall_estimated_time_remaining_sec: -1 }] }),
        item({ appid: 20, active: true, queue_index: 0, update_result: 8, update_error: ' disk ' }),
        item({ appid: 30, queue_index: 2, update_result: 2 }),
        item({ appid: 40, completed: true, completed_time: 17 }),
        item({ appid: 50, update_type_info: [{ has_update: false }] }),
        item({ appid: 60 }),
        item({ appid: 0, active: true }),
        item({ appid: 70, queue_index: 3 })] }] }); },
    expect: { supported: true, games: [
      { platform: 'steam', id: { app_id: '10' }, status: 'paused', progress: { percent: 25,
          downloaded_bytes: 1, total_bytes: 4, remaining_seconds: 0 } },
      { platform: 'steam', id: { app_id: '20' }, status: 'installing', progress: { percent: 100,
          downloaded_bytes: 50, total_bytes: 200, remaining_seconds: 42 }, error_code: '8',
              error_message: 'disk' },
      { platform: 'steam', id: { app_id: '30' }, status: 'paused', progress: null },
      { platform: 'steam', id: { app_id: '70' }, status: 'queued', progress: null }] } },
  { name: 'monitor is reused between runs', runs: 2, between_ms: 1000,
    setup: (w) => { steamPage(w, { overview: { update_appid: 0 }, groups: [] }); },
    expect: { supported: true, games: [], calls: ['overview', 'items'] } },
  { name: 'stale monitor is replaced', runs: 2, between_ms: 4000,
    setup: (w) => { steamPage(w, { overview: { update_appid: 0 },
        groups: [{ item_data: [item({ appid: 5, active: true })] }] }); },
    expect: { calls: ['overview', 'items', 'unregister', 'unregister', 'overview', 'items'] } },
  { name: 'silent feeds answer after 500 ms', setup: (w) => { steamPage(w, {}); },
    expect: { supported: true, games: [] } },
];
