// The page's only way to the backend: one method per command. Values go as
// the caller gave them; answers and failures come back unchanged.
import { channel, invoke } from './bridge.js';

// Who hears of every answer: `fn(command, failure)`, with null on success.
// The views that a command makes stale read again through this.
const hearers = new Set();
export function onAnswer(fn) {
  hearers.add(fn);
  return () => hearers.delete(fn);
}
const tell = (command, failure) => {
  for (const fn of [...hearers]) fn(command, failure);
};

const call = (command, args = {}) =>
  invoke(command, args).then(
    (value) => {
      tell(command, null);
      return value;
    },
    (failure) => {
      tell(command, failure);
      throw failure;
    },
  );

export const backend = Object.freeze({
  view: () => call('session_view'),
  signIn: (email, password) => call('sign_in', { email, password }),
  signOut: () => call('sign_out'),
  about: () => call('about'),
  setStartAtLogin: (on) => call('set_start_at_login', { on }),
  computer: () => call('computer'),
  pair: (name) => call('pair', { name }),
  joinQuorl: (quorl) => call('join_quorl', { quorl }),
  setPaused: (paused) => call('set_paused', { paused }),
  setRules: (rules) => call('set_rules', { rules }),
  unpair: () => call('unpair'),
  setCrashReports: (on) => call('set_crash_reports', { on }),
  uninstall: (choices) => call('uninstall', { choices }),
  quit: () => call('quit'),
  updateCheck: () => call('update_check'),
  updateInstall: (onProgress) =>
    call('update_install', {
      progress: channel(([downloaded, total]) => onProgress(downloaded, total)),
    }),
  models: () => call('models'),
  orderModel: (model, install) => call('order_model', { model, install }),
  ask: (model, messages, onPiece, guest) =>
    call('ask', { model, messages, pieces: channel(onPiece), guest: guest ?? null }),
  publicChat: (quorlId) => call('public_chat', { quorlId }),
  publicView: () => call('public_view'),
  publicQuorls: (q) => call('public_quorls', { q }),
  publicMember: (quorlId, attach) => call('public_member', { quorlId, attach }),
  signUp: (email, password, displayName) => call('sign_up', { email, password, displayName }),
  requestReset: (email) => call('request_reset', { email }),
  wallet: () => call('wallet_view'),
  walletConvert: (amount, key) => call('wallet_convert', { amount, key }),
  chatStatus: () => call('chat_status'),
  chatAsk: (messages) => call('chat_ask', { messages }),
  identity: () => call('identity_view'),
  identityCancel: (checkId) => call('identity_cancel', { checkId }),
  deletion: () => call('deletion_view'),
  deleteAccount: () => call('delete_account', { confirm: 'delete' }),
  quorls: () => call('quorls_view'),
  quorlCreate: (name) => call('quorl_create', { name }),
  quorlRename: (quorlId, name) => call('quorl_rename', { quorlId, name }),
  quorlDelete: (quorlId) => call('quorl_delete', { quorlId }),
  quorlMember: (quorlId, deviceId, add) => call('quorl_member', { quorlId, deviceId, add }),
  devices: () => call('devices_view'),
  deviceRename: (deviceId, name) => call('device_rename', { deviceId, name }),
  deviceRemove: (deviceId) => call('device_remove', { deviceId }),
  enrollmentCodes: (count) => call('enrollment_codes', { count }),
  specs: () => call('specs'),
  retest: () => call('retest'),
  testComputer: () => call('test_computer'),
  stopAsking: () => call('stop_asking'),
});
