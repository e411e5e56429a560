// Links or files pasted or dropped anywhere on the page open the add dialog with them. An
// open dialog handles its own paste and drop; text fields keep their paste.
import { openDialog, dialogs } from '../router';

function editable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.isContentEditable || el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
}

const dialogOpen = (): boolean => !!document.querySelector('dialog[open]');

function carriesAddable(dt: DataTransfer | null): boolean {
  if (!dt) return false;
  const types = [...dt.types];
  return types.includes('Files') || types.includes('text/uri-list') || types.includes('text/plain');
}

/** Installs the page-wide listeners; returns their removal. */
export function installPasteDrop(enabled: () => boolean): () => void {
  const paste = (e: ClipboardEvent): void => {
    if (!enabled() || !dialogs.has('add') || editable(e.target) || dialogOpen() || !e.clipboardData) return;
    const text = e.clipboardData.getData('text/plain');
    const files = [...e.clipboardData.files];
    if (!text.trim() && !files.length) return;
    e.preventDefault();
    openDialog('add', { text, files });
  };
  const over = (e: DragEvent): void => {
    if (!enabled() || !dialogs.has('add') || dialogOpen() || !carriesAddable(e.dataTransfer)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  };
  const drop = (e: DragEvent): void => {
    if (!enabled() || !dialogs.has('add') || dialogOpen() || !e.dataTransfer) return;
    const dt = e.dataTransfer;
    const text = dt.getData('text/uri-list') || dt.getData('text/plain');
    const files = [...dt.files];
    if (!text.trim() && !files.length) return;
    e.preventDefault();
    openDialog('add', { text, files });
  };
  document.addEventListener('paste', paste);
  document.addEventListener('dragover', over);
  document.addEventListener('drop', drop);
  return () => {
    document.removeEventListener('paste', paste);
    document.removeEventListener('dragover', over);
    document.removeEventListener('drop', drop);
  };
}
