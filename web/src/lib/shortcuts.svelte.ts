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
  // The plain array is the truth: a page's teardown reads state as it was before the change that
  // removes the page, so filtering the reactive list there would drop what the next page added.
  #all: Shortcut[] = [];
  /** What the shortcuts dialog shows. */
  list = $state.raw<Shortcut[]>([]);

  get current(): readonly Shortcut[] {
    return this.#all;
  }

  register(s: Shortcut): () => void {
    this.#all = [...this.#all, s];
    this.list = this.#all;
    return () => {
      this.#all = this.#all.filter((x) => x !== s);
      this.list = this.#all;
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
  const list = shortcuts.current;
  for (let i = list.length - 1; i >= 0; i--) {
    const s = list[i]!;
    if (s.key === e.key && !!s.mod === mod) {
      e.preventDefault();
      s.run(e);
      return;
    }
  }
}
