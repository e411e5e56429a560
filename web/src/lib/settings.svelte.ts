// The daemon's settings as this tab last saw them, kept current by `settings.updated`
// events. The `ui` member holds the interface's own preferences (table layouts, postponed
// prompts); they are written as merge patches, so two tabs changing different keys never
// overwrite each other.
import { api, type Settings } from './api';
import { setLang, resolveLang } from './i18n.svelte';

type Theme = 'light' | 'dark' | 'system';

/** The members of `general` the interface reads; the daemon fills in every one. */
export interface General {
  language?: string;
  theme?: string;
  confirmDelete?: boolean;
  firstRunDone?: boolean;
  notifications?: { onComplete?: boolean; onError?: boolean; onAdd?: boolean; sound?: boolean };
}

class SettingsStore {
  value = $state.raw<Settings>({});

  get general(): General {
    return (this.value.general ?? {}) as General;
  }

  /** Whether removing asks first: anything but an explicit false asks. */
  get confirmDelete(): boolean {
    return this.general.confirmDelete !== false;
  }

  ui<T>(key: string): T | undefined {
    const ui = (this.value.ui ?? {}) as Record<string, unknown>;
    return ui[key] as T | undefined;
  }
}
export const settings = new SettingsStore();

const dark = window.matchMedia('(prefers-color-scheme: dark)');
let theme: Theme = 'light';

function paintTheme(): void {
  const eff = theme === 'system' ? (dark.matches ? 'dark' : 'light') : theme;
  document.documentElement.dataset.theme = eff;
}
dark.addEventListener('change', paintTheme);

/** Applies general.theme and general.language, and caches them for the next first paint. */
export async function apply(s: Settings): Promise<void> {
  settings.value = s;
  const g = settings.general;
  theme = g.theme === 'dark' || g.theme === 'system' ? g.theme : 'light';
  try {
    localStorage.setItem('dovrik.theme', theme);
  } catch {
    // Only the next first paint is affected.
  }
  paintTheme();
  await setLang(resolveLang(g.language));
}

export async function loadSettings(): Promise<void> {
  await apply(await api.get('/settings'));
}

/** Writes one key of the `ui` member (a merge patch: the rest of `ui` stays). */
export async function saveUi(key: string, value: unknown): Promise<void> {
  const answer = await api.patch('/settings', {
    body: { ui: { [key]: value } },
    contentType: 'application/merge-patch+json',
  });
  settings.value = answer;
}

export async function saveGeneral(patch: Omit<General, 'notifications'>): Promise<void> {
  const answer = await api.patch('/settings', {
    body: { general: patch },
    contentType: 'application/merge-patch+json',
  });
  await apply(answer);
}
