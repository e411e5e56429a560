// The browser's own notice of a download and its tone: loaded when the first one is due, as a
// first visit needs neither.
import { notify } from './notify.svelte';

/** The browser's notification, only when it was allowed and the page is not in view. */
export function system(title: string, body: string, silent = true): void {
  if (notify.permission !== 'granted' || document.visibilityState === 'visible') return;
  try {
    new Notification(title, { body, icon: '/icons/icon-192.png', silent });
  } catch {
    // Some browsers allow notifications from service workers only.
  }
}

/** A short tone of our own: no sound file to fetch. */
export function chime(): void {
  try {
    const ctx = new AudioContext();
    const tone = ctx.createOscillator();
    const gain = ctx.createGain();
    tone.frequency.value = 880;
    gain.gain.value = 0.05;
    tone.connect(gain).connect(ctx.destination);
    tone.onended = () => void ctx.close();
    tone.start();
    tone.stop(ctx.currentTime + 0.15);
  } catch {
    // No audio output: the notice itself is still shown.
  }
}
