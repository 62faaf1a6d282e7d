// The function table and the calling conventions of lumora.node, loaded into
// this test process (no back end is reached here).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import { built } from './harness.mjs';

const addon = createRequire(import.meta.url)(built.addon);

const kNames = [
  'start', 'asyncStart', 'waitReady', 'legacyConfigMigration',
  'getAllWindows', 'getVisibleWindows', 'getProcessWindows', 'getProcessTreeWindows',
  'getForegroundWindowInfo', 'getWindowProcessId', 'getProcessName',
  'hideWindow', 'focusWindow', 'restoreWindow', 'getWindowState',
  'hideApplication', 'focusApplication', 'restoreApplication', 'getApplicationState',
  'canPresentDesktopNotifications', 'isNotificationWindowUnobscured', 'isElevated',
  'isProcessElevated', 'playScreenshotSound',
];

function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('expected a throw');
}

test('the module defines the 24 functions, each named as its property', () => {
  assert.deepEqual(Object.keys(addon), kNames);
  for (const name of kNames) {
    assert.equal(typeof addon[name], 'function', name);
    assert.equal(addon[name].name, name);
  }
});

test('fixed answers read their arguments and ignore extra ones', () => {
  const cases = [
    ['canPresentDesktopNotifications', [], true],
    ['canPresentDesktopNotifications', ['ignored', 1], true],
    ['isElevated', [], false],
    ['isProcessElevated', [1234], null],
    ['isProcessElevated', [-1, 'extra'], null],
    ['isProcessElevated', [1.5], null],
    ['playScreenshotSound', [true], false],
    ['playScreenshotSound', [false, 'extra'], false],
    // A rectangle without area is answered without the window list.
    ['isNotificationWindowUnobscured', ['n', 0, 0, 0, 10], null],
    ['isNotificationWindowUnobscured', ['n', -5, -5, 10, -1], null],
  ];
  for (const [name, args, want] of cases) {
    assert.equal(addon[name](...args), want, `${name}(${args.join(', ')})`);
  }
});

test('a failed conversion throws an Error with the status code and the received value', () => {
  const cases = [
    ['legacyConfigMigration', [5], 'StringExpected', 'string', 'number 5'],
    ['legacyConfigMigration', [], 'StringExpected', 'string', 'undefined'],
    ['hideWindow', [{}], 'StringExpected', 'string', 'object'],
    ['getWindowProcessId', [null], 'StringExpected', 'string', 'null'],
    ['isProcessElevated', ['12'], 'NumberExpected', 'number', 'string "12"'],
    ['isProcessElevated', [], 'NumberExpected', 'number', 'undefined'],
    // A long string is shown by its first 64 bytes, cut before a character.
    ['isProcessElevated', ['a' + '\u00e9'.repeat(40)], 'NumberExpected', 'number',
      `string "a${'\u00e9'.repeat(31)}"...`],
    ['getProcessName', [true], 'NumberExpected', 'number', 'boolean true'],
    ['playScreenshotSound', [], 'BooleanExpected', 'boolean', 'undefined'],
    ['playScreenshotSound', [1], 'BooleanExpected', 'boolean', 'number 1'],
    ['isNotificationWindowUnobscured', [1, 0, 0, 10, 10], 'StringExpected', 'string', 'number 1'],
    ['isNotificationWindowUnobscured', ['n', 0, 'y', 10, 10], 'NumberExpected', 'number',
      'string "y"'],
    ['isNotificationWindowUnobscured', ['n', 0, 0, 10], 'NumberExpected', 'number', 'undefined'],
  ];
  for (const [name, args, code, expected, received] of cases) {
    const e = thrown(() => addon[name](...args));
    assert.ok(e instanceof Error, name);
    assert.equal(e.code, code, `${name}: ${e.message}`);
    assert.ok(e.message.includes(expected) && e.message.includes(`\`${received}\``),
      `${name}: ${e.message}`);
  }
});

test('the window functions convert first; without a display they answer null or false', () => {
  delete process.env.DISPLAY;  // no display to reach
  const byArgument = {
    none: ['getAllWindows', 'getVisibleWindows', 'getForegroundWindowInfo'],
    pid: ['getProcessWindows', 'getProcessTreeWindows', 'hideApplication',
      'focusApplication', 'restoreApplication', 'getApplicationState'],
    windowId: ['getWindowProcessId', 'hideWindow', 'focusWindow', 'restoreWindow',
      'getWindowState'],
  };
  const actions = new Set(['hideWindow', 'focusWindow', 'restoreWindow', 'hideApplication',
    'focusApplication', 'restoreApplication']);
  const valid = { none: [], pid: [1], windowId: ['42'] };
  const invalid = { pid: ['1', 'NumberExpected'], windowId: [42, 'StringExpected'] };
  for (const [kind, names] of Object.entries(byArgument)) {
    for (const name of names) {
      assert.equal(addon[name](...valid[kind]), actions.has(name) ? false : null, name);
      if (invalid[kind]) {
        assert.equal(thrown(() => addon[name](invalid[kind][0])).code, invalid[kind][1], name);
      }
    }
  }
  assert.equal(addon.isNotificationWindowUnobscured('n', 0, 0, 10, 10), null);
  assert.equal(thrown(() => addon.getProcessName('1')).code, 'NumberExpected');
});
