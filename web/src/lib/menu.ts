// The keys of a menu (role=menu): the arrows move between its items and wrap, Home and End go
// to the first and last, a letter to the next item starting with it; Escape closes it and gives
// the focus back to the button that opened it, Tab closes it too and the focus moves on from
// that button.
function items(menu: HTMLElement): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>('[role=menuitem]')].filter(
    (x) => x.getClientRects().length > 0 && !x.hasAttribute('disabled'),
  );
}

export function focusMenuItem(menu: HTMLElement | undefined, which: 'first' | 'last' = 'first'): void {
  if (!menu) return;
  const all = items(menu);
  all[which === 'first' ? 0 : all.length - 1]?.focus();
}

/** Handles a key pressed in the menu; close(true) is to give the focus back to the opener. */
export function menuKey(e: KeyboardEvent, menu: HTMLElement, close: (refocus: boolean) => void): void {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const all = items(menu);
  const at = all.indexOf(document.activeElement as HTMLElement);
  let next = -1;
  switch (e.key) {
    case 'ArrowDown':
      next = (at + 1) % all.length;
      break;
    case 'ArrowUp':
      next = at <= 0 ? all.length - 1 : at - 1;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = all.length - 1;
      break;
    case 'Escape':
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    case 'Tab':
      close(true);
      return;
    default:
      if (e.key.length === 1 && e.key !== ' ') {
        const key = e.key.toLocaleLowerCase();
        for (let i = 1; i <= all.length; i++) {
          const c = all[(at + i) % all.length]!;
          if ((c.textContent ?? '').trim().toLocaleLowerCase().startsWith(key)) {
            next = (at + i) % all.length;
            break;
          }
        }
        // A letter in a menu is the menu's, not a page shortcut.
        e.preventDefault();
      }
  }
  if (next >= 0 && all[next]) {
    e.preventDefault();
    all[next]!.focus();
  }
}
