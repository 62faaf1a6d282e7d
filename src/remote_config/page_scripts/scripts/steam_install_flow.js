(async () => {
  const REQUEST = {{.InputJSON}};
  const BUDGET_MS = Math.max(1, Math.floor(Number({{.TimeoutMS}})) || 1);
  // Page interfaces: SteamClient.Installs (OpenInstallWizard, RegisterForShowInstallWizard,
  // SetInstallFolder, ContinueInstall, CancelInstall, OpenUninstallWizard),
  // SteamClient.InstallFolder.GetInstallFolders, SteamClient.Apps (LoadEula,
  // MarkEulaAccepted) and SteamClient.Downloads (RegisterForDownloadItems,
  // ResumeAppUpdate, SetQueueIndex).
  const started = Date.now();
  const stopAt = started + BUDGET_MS - Math.min(3000, Math.max(500, BUDGET_MS / 10));
  const WAIT_MS = Math.min(5000, BUDGET_MS);
  const POLL_MS = 200;
  const REOPEN_MS = 15000;
  const MAX_WIZARD_STEPS = 40;
  const TRANSIENT = [6, 7, 20, 21];  // no connection, time-out, busy, no download sources
  const NEEDS_USER = [4, 6, 11, 13];  // CD key, password, change media, sign-up
  const req = REQUEST && typeof REQUEST === 'object' ? REQUEST : {};
  const ctx = req.continuation_context && typeof req.continuation_context === 'object' &&
      !Array.isArray(req.continuation_context) ? req.continuation_context : {};
  const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
  const message = (e) => text(e && e.message ? e.message : e) || 'unknown error';
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const diag = { flow: 'steam_install_flow', phase: 'start', wizard_states: [], open_attempts: 0,
                 control_attempts: 0, wizard_steps: 0 };
  const result = (status, phase, extra) => {
    diag.phase = phase;
    return JSON.stringify(Object.assign({ status, action: '', action_params: {}, retry_after_ms: 0,
      continuation_context: ctx, reason: '', failure_code: '', failure_message: '' }, extra || {},
      { tracking_params: diag }));
  };
  const fail = (code, msg, phase) => result('failed', phase || code,
      { failure_code: code, failure_message: msg || code, reason: msg || code });
  const manual = (phase, reason) => result('manual_required', phase, { action: 'activate_window',
      reason });
  class OutOfTime extends Error {}
  const left = () => stopAt - Date.now();
  // Polls every 200 ms for at most min(5 s, budget); throws OutOfTime when the budget ends.
  const waitFor = async (test, ms) => {
    const until = Date.now() + Math.min(ms || WAIT_MS, WAIT_MS);
    for (;;) {
      const v = test();
      if (v) return v;
      if (left() <= 0) throw new OutOfTime();
      if (Date.now() >= until) return null;
      await sleep(Math.max(1, Math.min(POLL_MS, left())));
    }
  };
  const undo = (reg) => {
    try {
      if (typeof reg === 'function') reg();
      else if (reg && typeof reg.unregister === 'function') reg.unregister();
      else if (reg && typeof reg.Unregister === 'function') reg.Unregister();
    } catch (e) { /* gone */ }
  };
  const regs = [];
  try {
    const appId = Number(text(req.app_id));
    if (!Number.isSafeInteger(appId) || appId <= 0) return fail('open_install_failed',
        'invalid Steam app id', 'validate');
    const targets = Array.isArray(req.targets) ? req.targets : [];
    const target = targets.find((t) => t && text(t.id) === text(req.current_target_id));
    if (target && text(target.type) && target.type !== 'page') {
      return fail('open_install_failed', 'the current target is not a page', 'validate');
    }
    const sc = globalThis.SteamClient;
    const inst = sc && sc.Installs;
    if (!inst || typeof inst.OpenInstallWizard !== 'function' ||
        typeof inst.RegisterForShowInstallWizard !== 'function') {
      return fail('bridge_unavailable', 'the Steam install interface is unavailable',
          'bridge_unavailable');
    }
    const dl = sc.Downloads;
    const auto = req.auto_install === true;
    // The download manager's items of the local client.
    let groups = null;
    try {
      if (!dl || typeof dl.RegisterForDownloadItems !== 'function') {
        throw new Error('no download items interface');
      }
      regs.push(dl.RegisterForDownloadItems((initialized, g) => { groups = Array.isArray(g) ? g
          : []; }));
    } catch (e) {
      return fail('manager_query_failed', 'query the Steam download manager: ' + message(e),
          'manager_query_failed');
    }
    if (!(await waitFor(() => groups !== null))) {
      return fail('manager_query_failed', 'the Steam download manager did not answer',
          'manager_query_failed');
    }
    const item = () => {
      const list = Array.isArray(groups) ? groups.filter((g) => g && typeof g === 'object') : [];
      const group = list.find((g) => text(g.remote_client_id) === '0') || list[0];
      const data = group && Array.isArray(group.item_data) ? group.item_data : [];
      return data.find((it) => it && Number(it.appid) === appId && !(it.completed &&
          Number(it.completed_time) > 0)) || null;
    };
    const folders = async () => {
      const f = sc.InstallFolder;
      if (!f || typeof f.GetInstallFolders !== 'function') {
        throw new Error('no install folder interface');
      }
      const list = await f.GetInstallFolders();
      if (!Array.isArray(list)) throw new Error('install folders are not a list');
      return list;
    };
    const installedIn = (list) => list.some((fd) => Array.isArray(fd.vecApps) &&
        fd.vecApps.some((a) => Number(a && typeof a === 'object' ? a.nAppID : a) === appId));
    if (auto && req.force_reinstall === true) {
      try {
        if (installedIn(await folders())) {
          if (typeof inst.OpenUninstallWizard !== 'function') {
            throw new Error('no uninstall interface');
          }
          inst.OpenUninstallWizard([appId], true);
          let gone = false;
          const until = Date.now() + WAIT_MS;
          while (!gone && Date.now() < until) {
            if (left() <= 0) throw new OutOfTime();
            await sleep(POLL_MS);
            gone = !installedIn(await folders());
          }
          if (!gone) return fail('reinstall_cleanup_failed',
              'the previous Steam install was not removed', 'reinstall_cleanup_failed');
        }
      } catch (e) {
        if (e instanceof OutOfTime) throw e;
        return fail('reinstall_cleanup_failed', 'remove the previous Steam install: ' + message(e),
            'reinstall_cleanup_failed');
      }
    }
    const existing = item();
    if (existing && !(auto && req.force_reinstall === true)) {
      if (!auto) return manual('existing_download', 'the Steam download waits for the user');
      const resumable = (it) => ['2', '4'].includes(text(it.update_result));
      const failedCode = (it) => {
        const c = text(it.update_result);
        return c && !['0', '2', '4'].includes(c) ? c : '';
      };
      for (let attempt = 1; attempt <= 3; attempt++) {
        diag.control_attempts = attempt;
        const it = item() || existing;
        if (failedCode(it)) return fail('steam_download_failed', text(it.update_error) ||
            'Steam download error ' + failedCode(it), 'existing_download');
        if (it.active && !it.paused) return result('completed', 'download_continued');
        try {
          if (it.paused || resumable(it)) dl.ResumeAppUpdate(appId);
          if (Number(it.queue_index) > 0 &&
              typeof dl.SetQueueIndex === 'function') dl.SetQueueIndex(appId, 0);
        } catch (e) { /* counted as an attempt */ }
        const ok = await waitFor(() => { const x = item(); return x && x.active && !x.paused; });
        if (ok) return result('completed', 'download_continued');
      }
      const last = item() || existing;
      if (last.paused || resumable(last)) return fail('paused', 'the Steam download stays paused',
          'download_control_timeout');
      return fail('download_control_timeout', 'the Steam download did not continue',
          'download_control_timeout');
    }
    // The install wizard.
    let info = null;
    let seq = 0;
    regs.push(inst.RegisterForShowInstallWizard((i) => { info = i && typeof i === 'object' ? i
        : null; seq += 1; }));
    const open = async () => {
      for (let attempt = 1; attempt <= 3; attempt++) {
        diag.open_attempts += 1;
        const before = seq;
        try { inst.OpenInstallWizard([appId]); } catch (e) { diag.open_error = message(e); }
        if (await waitFor(() => seq > before)) return true;
      }
      return false;
    };
    if (!(await open())) return fail('open_wizard_failed', 'the Steam install wizard did not open',
        'open_wizard_failed');
    if (!auto) return manual('wizard_opened', 'the user finishes the Steam install wizard');
    const drive = text(req.drive_key).toLowerCase();
    let handled = -1;
    let firstTransient = 0;
    let folderDone = false;
    for (;;) {
      const got = await waitFor(() => seq !== handled);
      if (!got) return fail('open_install_failed', 'the Steam install wizard stopped answering',
          'wizard_stalled');
      handled = seq;
      const st = info ? Number(info.eInstallState) : 0;
      diag.wizard_states.push(st);
      // Failures have their own bound (the reopen window); the others count as wizard steps.
      if (st !== 15 && st !== 0 && ++diag.wizard_steps > MAX_WIZARD_STEPS) {
        return fail('open_install_failed', 'the Steam install wizard took too many steps',
            'wizard_steps');
      }
      if (st === 14) return result('completed', 'wizard_complete');
      if (st === 16) return fail('open_install_failed', 'the Steam install wizard was cancelled',
          'wizard_cancelled');
      if (st === 15 || (st === 0 && diag.wizard_states.length > 1)) {
        const code = info ? Number(info.eAppError) || 0 : 0;
        if (code === 12) return fail('insufficient_space',
            'not enough free space for the Steam install', 'insufficient_space');
        if (TRANSIENT.includes(code)) {
          firstTransient = firstTransient || Date.now();
          if (Date.now() - firstTransient < REOPEN_MS) {
            await sleep(Math.max(1, Math.min(POLL_MS, left())));
            if (!(await open())) return fail('open_wizard_failed',
                'the Steam install wizard did not reopen', 'open_wizard_failed');
            continue;
          }
          return fail('steam:' + code, text(info && info.errorDetail) || 'Steam error ' + code,
              'transient_error');
        }
        return fail('steam_download_failed', text(info && info.errorDetail) ||
            'Steam install error ' + code, 'wizard_failed');
      }
      if (NEEDS_USER.includes(st)) return manual('wizard_needs_user',
          'the Steam install wizard needs the user');
      if (st === 7) {
        if (!folderDone) {
          let list;
          try { list = await folders(); } catch (e) {
            return fail('install_folder_query_failed',
                'query the Steam library folders: ' + message(e), 'install_folder_query_failed');
          }
          const onDrive = (fd) => !drive || text(fd.strDriveName).toLowerCase() === drive ||
              text(fd.strFolderPath).toLowerCase().startsWith(drive);
          const mounted = list.filter((fd) => fd && fd.bIsMounted !== false);
          const chosen = mounted.find((fd) => onDrive(fd) && fd.bIsDefaultFolder) ||
              mounted.find(onDrive) ||
              (!drive ? mounted.find((fd) =>
                  Number(fd.nFolderIndex) === Number(info.iInstallFolder)) : null);
          if (!chosen) {
            return fail('install_folder_query_failed',
                'no Steam library folder on the requested drive', 'install_folder_query_failed');
          }
          const need = Number(info.nDiskSpaceRequired) || 0;
          const free = Number(chosen.lFreeSpace);
          diag.install_folder = Number(chosen.nFolderIndex);
          if (need > 0 && isFinite(free) && free < need) {
            try {
              if (typeof inst.CancelInstall === 'function') inst.CancelInstall();
            } catch (e) { /* failing anyway */ }
            return fail('insufficient_space',
                'the Steam library folder has ' + free + ' bytes free, ' + need + ' needed',
                    'insufficient_space');
          }
          folderDone = true;
          if (Number(info.iInstallFolder) !== Number(chosen.nFolderIndex) &&
              typeof inst.SetInstallFolder === 'function') {
            inst.SetInstallFolder(Number(chosen.nFolderIndex));
            continue;
          }
        }
        inst.ContinueInstall();
        continue;
      }
      if (st === 8) {
        const apps = sc.Apps;
        if (apps && typeof apps.LoadEula === 'function' &&
            typeof apps.MarkEulaAccepted === 'function') {
          const eulas = await apps.LoadEula(appId);
          for (const e of Array.isArray(eulas) ? eulas : []) {
            if (e && e.id !== undefined) apps.MarkEulaAccepted(appId, e.id, e.version);
          }
        }
        diag.eula_accepted = true;
        inst.ContinueInstall();
        continue;
      }
      if (st === 3) { inst.ContinueInstall(); continue; }
      // Setup, licence and app-info waits, creating apps, reading media: the wizard moves on.
    }
  } catch (e) {
    if (e instanceof OutOfTime) return fail('operation_timeout',
        'the Steam install ran out of time', 'script_deadline');
    return fail('open_install_failed', message(e), 'exception');
  } finally {
    regs.forEach(undo);
  }
})()
