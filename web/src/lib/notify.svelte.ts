// Notifications inside the page, and the browser's own for downloads added, finished and failed
// when the user allowed them, each as general.notifications asks. They are also announced to
// screen readers.
import { errorText } from './errors';

export interface Toast {
  id: number;
  level: 'info' | 'success' | 'error';
  text: string;
  detail: string;
}

class Notifier {
  toasts = $state.raw<Toast[]>([]);
  /** The live region's text; changing it is what screen readers announce. */
  announcement = $state('');
  permission = $state<NotificationPermission | 'unsupported'>(
    'Notification' in window ? Notification.permission : 'unsupported',
  );
  private seq = 0;

  push(level: Toast['level'], text: string, detail = ''): void {
    const toast = { id: ++this.seq, level, text, detail };
    this.toasts = [...this.toasts.slice(-4), toast];
    if (level !== 'error') {
      // Errors stay until dismissed; the rest leave by themselves.
      window.setTimeout(() => this.dismiss(toast.id), 8000);
    }
  }

  dismiss(id: number): void {
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }

  error(e: unknown): void {
    const { sentence, detail } = errorText(e);
    this.push('error', sentence, detail);
  }

  announce(text: string): void {
    // The same text twice in a row must be heard twice.
    this.announcement = this.announcement === text ? text + '\u00a0' : text;
  }

  async ask(): Promise<void> {
    if (this.permission === 'unsupported') return;
    this.permission = await Notification.requestPermission();
  }
}

export const notify = new Notifier();
