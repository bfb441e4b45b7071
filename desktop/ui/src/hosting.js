// The Models board's reading of a models view: how far a hosted model has
// come, what this computer can take and what others serve.
import { gbFromBytes } from './sizes.js';

const busyStates = new Set(['downloading', 'verifying', 'starting']);

const list = (v) => (Array.isArray(v) ? v : []);
const filled = (text) => typeof text === 'string' && text !== '';
const given = (n) => typeof n === 'number' && n !== 0;

export function hostingStateText(entry) {
  switch (entry.state) {
    case 'downloading':
      if (given(entry.total_bytes)) {
        const done = typeof entry.done_bytes === 'number' ? entry.done_bytes : 0;
        return `Downloading… ${Math.floor((done / entry.total_bytes) * 100)}%`;
      }
      return 'Downloading…';
    case 'verifying':
      return 'Checking the file…';
    case 'starting':
      return 'Starting…';
    case 'ready':
      return 'Ready';
    case 'failed':
      return filled(entry.detail) ? `Failed: ${entry.detail}` : 'Failed';
    default:
      return String(entry.state);
  }
}

export const hostingOf = (view) => list(view?.this?.hosting);

export const busyHosting = (view) => hostingOf(view).some((h) => busyStates.has(h.state));

export const entryFor = (view, name) => hostingOf(view).find((h) => h.name === name);

// Graphics memory that is known and too little for the model.
export function tooSmall(here, model) {
  return !!here && given(here.vram_total_mb) && here.vram_total_mb < model.min_vram_mb;
}

// "name (a, b); other (c)" for the models served by other computers and not
// ready here; empty when there are none.
export function servedElsewhere(view) {
  const ready = new Set(hostingOf(view).filter((h) => h.state === 'ready').map((h) => h.name));
  return list(view?.served)
    .filter((s) => !ready.has(s.name))
    .map((s) => `${s.name} (${list(s.machines).join(', ')})`)
    .join('; ');
}

// The model's line of facts, the parts that are given joined with " · ".
export function modelFacts(model) {
  const parts = [];
  if (filled(model.parameters)) parts.push(`${model.parameters} parameters`);
  parts.push(gbFromBytes(model.size_bytes));
  parts.push(`needs ${(Number(model.min_vram_mb) / 1024).toFixed(1)} GB graphics memory`);
  if (filled(model.licence)) parts.push(model.licence);
  return parts.join(' · ');
}
