// Keyboard shortcuts. Pages register theirs while they are shown; the shortcuts dialog lists
// every registered one. Single keys act only when no text field has the focus.
export interface Shortcut {
  /** A KeyboardEvent.key value, e.g. "?", "/", "n", "Delete". */
  key: string;
  /** Text key of what it does. */
  label: string;
  run: (e: KeyboardEvent) => void;
  /** Ctrl (or ⌘) held. */
  mod?: boolean;
}

class Shortcuts {
  list = $state.raw<Shortcut[]>([]);

  register(s: Shortcut): () => void {
    this.list = [...this.list, s];
    return () => {
      this.list = this.list.filter((x) => x !== s);
    };
  }
}
export const shortcuts = new Shortcuts();
export const registerShortcut = (s: Shortcut): (() => void) => shortcuts.register(s);

function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') {
    const type = (el as HTMLInputElement).type;
    return !['checkbox', 'radio', 'button', 'submit', 'reset'].includes(type);
  }
  return false;
}

export function handleShortcut(e: KeyboardEvent): void {
  if (e.defaultPrevented || e.altKey) return;
  const mod = e.ctrlKey || e.metaKey;
  if (!mod && typing(e.target)) return;
  // An open modal dialog keeps its keys to itself.
  if (document.querySelector('dialog[open]')) return;
  for (let i = shortcuts.list.length - 1; i >= 0; i--) {
    const s = shortcuts.list[i]!;
    if (s.key === e.key && !!s.mod === mod) {
      e.preventDefault();
      s.run(e);
      return;
    }
  }
}
