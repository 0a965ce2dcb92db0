// The toolbar's choices, kept in this browser's storage for the next session.
import { isFitMode } from './layout.js';
import type { Prefs } from './state.js';

const prefsKey = 'tovrin.view';
export const qualityModes = ['auto', 'balanced', 'text', 'motion', 'safe'];

export function loadPrefs(): Prefs {
  let saved: Record<string, unknown> = {};
  try {
    const v: unknown = JSON.parse(localStorage.getItem(prefsKey) ?? '{}');
    if (v && typeof v === 'object' && !Array.isArray(v)) saved = v as Record<string, unknown>;
  } catch {
    // unreadable: the defaults
  }
  return {
    fit: isFitMode(saved.fit) ? saved.fit : 'Fit',
    matched: saved.matched === true,
    quality:
      typeof saved.quality === 'string' && qualityModes.includes(saved.quality)
        ? saved.quality
        : 'auto',
    stats: saved.stats === true,
  };
}

export function savePrefs(prefs: Prefs): void {
  try {
    localStorage.setItem(prefsKey, JSON.stringify(prefs));
  } catch {
    // storage refused: the choice holds for this page only
  }
}
