// The working rules as the owner reads and writes them, and the pulse's
// resting pattern.
const cellCount = 48;

const two = (n) => String(n).padStart(2, '0');

export function minutesToClock(minutes) {
  return `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;
}

export function clockToMinutes(text) {
  const m = /^([0-9]{1,2}):([0-9]{2})/.exec(String(text));
  if (!m) return undefined;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour >= 24 || minute >= 60) return undefined;
  return hour * 60 + minute;
}

export function heldText(held, rules) {
  switch (held) {
    case 'by_hand':
      return 'Paused by you. It stays paused until you press Resume.';
    case 'in_use': {
      const n = rules.idle_minutes;
      return `This computer is in use. It starts again when it has not been touched for ${n} minute${n === 1 ? '' : 's'}.`;
    }
    case 'on_battery':
      return 'This computer is on battery. It starts again on mains power.';
    case 'outside_hours':
      return `It is outside the hours you set. It starts again at ${minutesToClock(rules.from_minute)}.`;
    case 'idle_unknown':
      return 'This system does not say whether the computer is in use, so "only when I am not using it" cannot be checked. It stays stopped until you turn that rule off.';
    case 'power_unknown':
      return 'This system does not say what powers the computer, so "only on mains power" cannot be checked. It stays stopped until you turn that rule off.';
    default:
      return '';
  }
}

// The resting pattern, also what is shown when motion is to be reduced.
export function pulsePattern() {
  return Array.from({ length: cellCount }, (_, n) => {
    const k = (n * 37 + 11) % 100;
    if (k < 40) return 'a';
    return k < 62 ? 'b' : '';
  });
}

// Rounds halves upwards; anything that is not a whole 1 to 240 is no value.
export function idleMinutesOf(text) {
  const n = Math.floor(Number(text) + 0.5);
  return Number.isFinite(n) && n >= 1 && n <= 240 ? n : undefined;
}

