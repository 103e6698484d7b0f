// The recording timeline, shown only while the server plays a recording back:
// its length, a seek bar and a rate choice. The server's /status (read every
// second by the health panel) and its Config replies say where playback is,
// at what rate and whether it is paused; between them the position moves on
// at that rate. Letting go of the seek bar or choosing a rate sends a Config
// that moves the playback and keeps the pause as it is. The server's Config
// reply, which tells the pause and the playback, is shown here too.

import * as fbs from 'orvane-fbs';

import { send } from './connection';
import { element } from './dom';
import { playbackRequest } from './protocol';
import { state } from './state';

export interface Playback {
  length_seconds: number;
  position_seconds: number;
  rate: number;
  paused: boolean;
}

let last: { playback: Playback; at: number } | null = null;
let dragging = false;

function clock(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${(seconds - minutes * 60).toFixed(1).padStart(4, '0')}`;
}

// Where playback is now, as last told and moved on since.
function position(): number {
  if (!last) return 0;
  const { playback, at } = last;
  const moved = playback.paused ? 0 : ((performance.now() - at) / 1000) * playback.rate;
  return Math.min(playback.length_seconds, playback.position_seconds + moved);
}

function draw(): void {
  if (!last) return;
  const seek = element<HTMLInputElement>('seek');
  if (!dragging) seek.value = String(position());
  element('playback-position').textContent =
    `${clock(dragging ? Number(seek.value) : position())} / ${clock(last.playback.length_seconds)}`;
}

export function showPaused(): void {
  const button = element<HTMLButtonElement>('pause');
  button.textContent = state.paused ? 'Resume' : 'Pause';
  button.classList.toggle('paused', state.paused);
}

// The server's Config reply: its settings, and whether replays are paused.
export function showConfig(m: fbs.Config): void {
  const config = m.unpack();
  state.paused = config.pause;
  showPaused();
  if (config.recordingLength !== null)
    showPlayback({
      length_seconds: config.recordingLength,
      position_seconds: config.recordingStart ?? 0,
      rate: config.recordingRate ?? 1,
      paused: config.pause,
    });
  element('config').textContent = JSON.stringify(config, (_k, v) => (Number.isNaN(v) ? 'NaN' : v), 2);
}

// What the server said of its playback; nothing when it plays no recording.
export function showPlayback(playback: Playback | undefined): void {
  element('timeline').hidden = !playback;
  if (!playback) {
    last = null;
    return;
  }
  last = { playback, at: performance.now() };
  element<HTMLInputElement>('seek').max = String(playback.length_seconds);
  const rate = element<HTMLSelectElement>('playback-rate');
  // A Config reply carries the rate as a 32-bit float (0.1 is 0.100000001).
  const value = String(Number(playback.rate.toPrecision(4)));
  if (!Array.from(rate.options).some((o) => o.value === value)) rate.add(new Option(`${value}×`, value));
  rate.value = value;
  if (state.paused !== playback.paused) {
    state.paused = playback.paused;
    showPaused();
  }
  draw();
}

export function setUpTimeline(): void {
  const seek = element<HTMLInputElement>('seek');
  seek.addEventListener('input', () => {
    dragging = true;
    draw();
  });
  seek.addEventListener('change', () => {
    dragging = false;
    send(playbackRequest(state.paused, Number(seek.value), null));
  });
  const rate = element<HTMLSelectElement>('playback-rate');
  rate.addEventListener('change', () => send(playbackRequest(state.paused, null, Number(rate.value))));
  setInterval(draw, 200);
}
