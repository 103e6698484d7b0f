// The health panel: the server's /status, read every second. Each stream the
// server serves gets a row with its rate, the age of its last message and
// what it lost (late frames, messages dropped for full client queues, input
// refused). A row turns amber when its stream has been quiet for over
// 1.5 s and red after 5 s, so a dead sensor shows as such, not as a broken GUI.

import { element } from './dom';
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

interface Status {
  server: { version: string; commit: string; uptime_seconds: number; clients: number; client_limit: number };
  streams: StreamStatus[];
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
    for (const text of [key, rate.toFixed(1), age === null ? 'never' : `${age.toFixed(1)} s`,
      String(s.frames_late), String(s.messages_dropped), String(refused)]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    body.append(row);
  }
}

async function poll(): Promise<void> {
  try {
    const response = await fetch('/status', { cache: 'no-store' });
    if (response.ok) show((await response.json()) as Status);
  } catch {
    element('health-server').textContent = 'the server does not answer';
  }
}

export function startHealth(): void {
  void poll();
  setInterval(() => void poll(), 1000);
}
