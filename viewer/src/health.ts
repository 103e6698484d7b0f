// The health panel: the server's /status, read every second. Each stream the
// server serves gets a row with its rate, the age of its last message and
// what it lost (late frames, messages a subscriber refused, input refused). A row turns amber when its stream has been quiet for over
// 1.5 s and red after 5 s, so a dead sensor shows as such, not as a broken GUI.
// Below it, this page's own link: what the server writes to it a second, and
// for each stream how many older messages a newer one superseded because the
// link was slower than the stream, and how long the oldest waiting one waits.
// And the pictures this page draws, stream by stream: the form they come in,
// the layer, pictures drawn and kilobytes received a second, and the median
// time from a picture's message arriving to its drawing.

import { linkLabel } from './connection';
import { element, withToken } from './dom';
import { pictureFigures } from './state';
import { Playback, showPlayback } from './timeline';

interface StreamStatus {
  kind: string;
  index: number;
  messages: number;
  frames_late: number;
  messages_dropped: number;
  seconds_since_last_message: number | null;
  refused: Record<string, number>;
}

interface LinkStream {
  kind: string;
  index: number | null;
  sent: number;
  superseded: number;
  waiting: number;
  oldest_waiting_seconds: number;
}

interface ClientLink {
  client: number;
  label: string;
  bytes_per_second: number;
  streams: LinkStream[];
}

interface Status {
  server: { version: string; commit: string; uptime_seconds: number; clients: number; client_limit: number };
  streams: StreamStatus[];
  clients?: ClientLink[];
  playback?: Playback;  // only while a recording is played back
}

export const quietAfterSeconds = 1.5;
export const silentAfterSeconds = 5;

const previous = new Map<string, { messages: number; at: number }>();

function condition(s: StreamStatus): string {
  const age = s.seconds_since_last_message;
  if (age === null) return 'idle';
  if (age > silentAfterSeconds) return 'silent';
  if (age > quietAfterSeconds) return 'quiet';
  return 'ok';
}

function cells(row: HTMLTableRowElement, texts: string[]): void {
  for (const text of texts) {
    const cell = document.createElement('td');
    cell.textContent = text;
    row.append(cell);
  }
}

function showLink(links: ClientLink[] | undefined): void {
  const own = links?.find((l) => l.label === linkLabel);
  element('link-rate').textContent = own
    ? `client ${own.client} · ${(own.bytes_per_second / 1e6).toFixed(2)} MB/s`
    : 'not connected';
  const body = element('link').querySelector('tbody')!;
  body.textContent = '';
  for (const s of own?.streams ?? []) {
    const row = document.createElement('tr');
    row.dataset.stream = `${s.kind}:${s.index ?? ''}`;
    row.className = s.oldest_waiting_seconds > 1 ? 'quiet' : 'ok';
    cells(row, [row.dataset.stream, String(s.superseded), String(s.waiting), `${(s.oldest_waiting_seconds * 1000).toFixed(0)} ms`]);
    body.append(row);
  }
}

function show(status: Status): void {
  const now = performance.now();
  showPlayback(status.playback);
  const server = status.server;
  element('health-server').textContent =
    `v${server.version} (${server.commit}) · up ${Math.round(server.uptime_seconds)} s · ` +
    `${server.clients}/${server.client_limit} clients`;
  const body = element('health').querySelector('tbody')!;
  body.textContent = '';
  for (const s of status.streams) {
    const key = `${s.kind}:${s.index}`;
    const before = previous.get(key);
    const rate = before && now > before.at ? ((s.messages - before.messages) * 1000) / (now - before.at) : 0;
    previous.set(key, { messages: s.messages, at: now });
    const refused = Object.values(s.refused).reduce((a, b) => a + b, 0);
    const age = s.seconds_since_last_message;
    const row = document.createElement('tr');
    row.dataset.stream = key;
    row.className = condition(s);
    row.title = Object.entries(s.refused).map(([reason, n]) => `${reason}: ${n}`).join('\n');
    cells(row, [key, rate.toFixed(1), age === null ? 'never' : `${age.toFixed(1)} s`,
      String(s.frames_late), String(s.messages_dropped), String(refused)]);
    body.append(row);
  }
  showLink(status.clients);
}

export function median(values: number[]): number | null {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Called once a second, with each stream's bytes received in that second.
// An H.264 stream names the layer the server sends it in (full, or low on
// a link that cannot carry the full one); JPEG and raw pictures are whole.
export function showPictureRates(bytesOf: (key: string) => number): void {
  const body = element('picture-rates').querySelector('tbody')!;
  body.textContent = '';
  for (const key of [...pictureFigures.keys()].sort()) {
    const f = pictureFigures.get(key)!;
    const row = document.createElement('tr');
    row.dataset.stream = key;
    const delay = median(f.delays.slice(-50));
    cells(row, [key, f.form, f.form === 'h264' ? f.layer : 'full', String(f.drawn), (bytesOf(key) / 1000).toFixed(1),
      delay === null ? '–' : `${delay.toFixed(0)} ms`]);
    body.append(row);
    f.drawn = 0;
  }
}

async function poll(): Promise<void> {
  try {
    const response = await fetch(withToken('/status'), { cache: 'no-store' });
    if (response.ok) show((await response.json()) as Status);
  } catch {
    element('health-server').textContent = 'the server does not answer';
  }
}

export function startHealth(): void {
  void poll();
  setInterval(() => void poll(), 1000);
}
