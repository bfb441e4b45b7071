// The sentence the owner sees for a failed command.
import { serviceSite } from './site.js';

const generic = 'Something went wrong. Nothing was changed.';

const sentences = {
  wrong_credentials: 'That email and password do not match an account.',
  network: `${serviceSite} could not be reached. Check the connection and try again.`,
  credential_store: "This computer's credential store refused to keep the sign-in. Nothing was saved.",
  invalid: 'Enter an email address and a password.',
  unauthenticated: 'You are signed out. Sign in and try again.',
  bad_name:
    'A name is letters, digits, dots, dashes or underscores, up to 40, starting with a letter or digit.',
  chat_unavailable:
    'The free chat could not answer just now. The message was not counted; try again in a moment.',
  chat_too_long: 'This conversation is too long to send. Start a new one.',
  daily_limit: "You have used today's free messages. The count starts again at midnight UTC.",
  email_taken:
    'That email address already has an account. Sign in instead, or ask for a new password.',
  bad_email: 'Enter an email address.',
  short_password: 'A password is at least 10 characters.',
  insufficient_funds: 'That is more than your settled earnings.',
  key_reused: 'That conversion was already sent with another amount. Nothing moved; try again.',
  invalid_amount: 'Enter an amount above zero.',
  account_busy:
    'The account cannot be deleted while something is live or owed. Nothing was changed.',
  bad_label: 'A name is 1 to 80 characters.',
  quorl_limit: 'An account can have 20 quorls. Delete one first.',
  not_a_host: 'Only a computer can go in a quorl, not a phone.',
  this_computer: 'This computer is removed with Unpair, on This computer.',
  not_found: `${serviceSite} no longer has that. The list was read again.`,
  no_agent: 'The agent program is missing from this installation. Install Tarnwick again.',
  enroll_failed: 'The server did not accept this computer. Nothing was changed; try again.',
  agent_silent: 'The agent on this computer did not answer. Try again in a moment.',
  no_update_key: `This copy cannot update itself, as it has no update key built in. Get the new version from ${serviceSite} and install it over this one.`,
  update_network: 'The update could not be fetched. Check the connection and try again.',
  update_list: 'The list of releases could not be read, or has no package for this computer.',
  update_signature:
    "The update's signature did not match, so it was thrown away. Nothing was installed.",
  update_failed: 'The update could not be installed. Nothing was changed.',
  no_update: 'There is no update to install. Check again.',
  settings: 'The setting could not be saved on this computer.',
  forget_failed: "This computer's identity could not be removed.",
  no_quorl: 'This computer is not in a quorl yet. Pair it first.',
  no_model: 'No computer in your quorl serves that model now.',
  offline: 'The computer that would do this is not connected right now.',
  timeout: 'The computer did not answer in time. Try again.',
  no_runtime: 'This computer has no model runtime, so it cannot serve a model.',
  no_room: 'The graphics card is too small for that model, or too full right now.',
  no_disk: 'There is not enough free disk space for that model.',
  taken: 'This computer already serves a model of that name.',
  too_many: 'A computer serves four models at most. Remove one first.',
  refused: 'This computer refused the order.',
  too_large: 'That conversation is too long to send. Start a new one.',
  broken_off: 'The answer broke off before it was finished.',
};

// "invalid" from the ask and free-chat commands means the question itself
// could not be sent, not a sign-in without its fields.
const invalidOn = {
  ask: 'That question cannot be sent: pick a model and write a question. Nothing was sent.',
  chat: 'Write a message before sending. Nothing was sent.',
};

// An update asked of a copy that Tarnwick's installer did not put there.
const notInstalled =
  "This copy of Tarnwick was not installed by Tarnwick's installer, so it is not updated in place. Nothing was downloaded or changed.";

// An update of an installation whose folder is root's.
export const systemWide =
  "A system-wide installation is not updated by the desktop (its folder is root's): install the new package as root.";

// An update with a folder in the way where it unpacks, which it did not make.
const stagingForeign =
  'The update was not installed: beside the installation is a folder of the name it unpacks into (the installation\'s own name with ".staging" after it), and the updater did not make it. Move that folder away and try again. Nothing was changed.';

// "settings" from the quorls board comes after the service made the change:
// only this computer's own note of its quorl was not saved.
const settingsOn = {
  quorls: `The change was made on ${serviceSite}. Only this computer's own note of its quorl could not be saved; This computer may show the old quorl until it is changed again.`,
};

function rateLimited(retryMs) {
  if (typeof retryMs !== 'number' || !(retryMs > 0)) return 'Too many tries. Try again later.';
  const minutes = Math.ceil(retryMs / 60000);
  return `Too many tries. Try again in ${minutes} minute${minutes === 1 ? '' : 's'}.`;
}

// `board` names the screen asking ("ask", "chat" or "quorls") where a code means
// something of its own there; any other value takes the common table.
export function errorText(error, board) {
  const code = typeof error === 'object' && error !== null ? error.code : undefined;
  if (code === 'rate_limited') return rateLimited(error.retry_ms);
  if (code === 'invalid' && Object.hasOwn(invalidOn, board)) return invalidOn[board];
  if (code === 'update_failed' && error.kind === 'not_installed') return notInstalled;
  if (code === 'update_failed' && error.kind === 'staging_foreign') return stagingForeign;
  if (code === 'update_failed' && error.kind === 'system_wide') return systemWide;
  if (code === 'settings' && Object.hasOwn(settingsOn, board)) return settingsOn[board];
  if (typeof code === 'string' && Object.hasOwn(sentences, code)) return sentences[code];
  return typeof error === 'string' ? error : generic;
}
